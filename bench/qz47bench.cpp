// Speed of the download protocol on real time, against a simulated target on
// a thread of its own (see ThreadedBackend.h):
//   1. host overhead: exchanges per second with a target that answers at once;
//   2. a full EXT-Download region (erase, write, verify) with a target that
//      answers every command after 1 ms: total time / (exchanges x 1 ms);
//   3. processor time of that run / its wall time;
//   4. the same region on N boards at once (N = 1, 2, 4, 8), each board its
//      own run with its own event loop on its own thread and its own target
//      on its own reading thread: time for N boards / time for one board, and
//      processor time of the tool / wall time.
//
//   qz47bench [--exchanges N] [--runs N] [--gang-runs N]
#include "BenchArgs.h"
#include "ThreadedBackend.h"

#include "core/EventQueueLoop.h"
#include "core/Operator.h"
#include "core/Session.h"
#include "hid/HidController.h"
#include "device/FlashRegion.h"
#include "operations/Passes.h"
#include "protocol/Exchange.h"
#include "protocol/ReplyHandler.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A window that shows nothing: the benchmark measures the protocol, not a log view.
class QuietOperator : public Operator {
public:
    std::size_t Lines = 0;
    // RunRegion and RunGang take any red line as a failure, even when the passes report success.
    std::size_t RedLines = 0;

    void LogLine(std::string_view, Colour colour, bool) override
    {
        ++Lines;
        RedLines += colour == Colour::Red;
    }
    std::size_t LogLength() const override { return 0; }
    void RecolourLog(std::size_t, std::size_t, Colour) override {}
    void BeginLogUpdate() override {}
    void EndLogUpdate() override {}
    void ClearLog() override {}
    void ClearLogForRun() override {}
    void ShowResult(std::string_view, Colour, bool) override {}
    void SetTimeLabel(std::string_view) override {}
    void SetProgressRange(int, int) override {}
    void SetProgressPosition(int) override {}
    int ModeIndex() const override { return ExtDownload; }
    void SetModeIndex(int) override {}
    bool IsChecked(Control) const override { return false; }
    int RestartDelaySeconds() const override { return 5; }
    void SetEnabled(Control, bool) override {}
    void SetMasterToSlaveShown(bool) override {}
    void Focus(Control) override {}
    bool FocusIfForeground(Control) override { return false; }
    std::string Caption() const override { return "qz47bench"; }
    void SetCaption(std::string_view) override {}
    // Answers yes at once, so a question can't hold up a run.
    bool AskYesNo(std::string_view, std::string_view, MessageIcon) override { return true; }
    void ShowMessage(std::string_view, std::string_view, MessageIcon) override {}
    void Tone(unsigned, unsigned) override {}
    bool ChooseHexFile(std::string&) override { return false; }
};

using WallClock = std::chrono::steady_clock;

double Seconds(WallClock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// User and system time of all threads of the process, finished ones included. The simulated
// targets' work is in it, so callers subtract that.
double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Counts the calling thread alone, so both readings of a difference must come from the thread that
// runs the loop.
double ThisThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TargetConfig BenchTarget(std::uint32_t latencyMs)
{
    const DeviceTableRow& row = BuiltInDeviceTables().DeviceTable[0];
    TargetConfig config = DefaultTargetConfig(TargetMode::ExtDownload, 0, row.VendorID, row.ProductID);
    config.LatencyMs = latencyMs;
    config.PacingExtraMs = {0};
    return config;
}

// The tool as the command line runs it, on the real clock, with the target checked out.
struct Rig {
    // hid owns the backend; the raw pointer is kept to reach its counters and stamps and must not
    // be deleted. Members are built in the order of their declaration, loop and ui before hid and
    // session, which are given them, and destroyed in reverse.
    explicit Rig(std::uint32_t latencyMs, bool spinningTarget = true)
        : backend(new ThreadedBackend(BenchTarget(latencyMs), BuiltInDeviceTables())),
          hid(loop, std::unique_ptr<HidBackend>(backend)),
          session(ui, loop, hid, BuiltInDeviceTables())
    {
        // Set before the check-out opens the target, since the reading thread reads this flag
        // without a lock.
        backend->SetSpinning(spinningTarget);
        // Stands in front of HidCtrlDeviceData to stamp the moment first. The handler's own work
        // therefore counts towards the span up to the next command.
        hid.OnDeviceData = [this](HidDevice& d, std::uint8_t id, const std::uint8_t* data, std::uint16_t size) {
            backend->Stamp(ThreadedBackend::Handled);
            HidCtrlDeviceData(session, d, id, data, size);
        };
        if (!hid.CheckOutByIndex(session.DownloadDevice, 0)) {
            std::fprintf(stderr, "qz47bench: cannot open the simulated target\n");
            std::exit(1);
        }
        loop.ProcessMessages();  // the controller's first device-change notice
    }

    EventQueueLoop loop{EventQueueLoop::Clock::Real};
    QuietOperator ui;
    ThreadedBackend* backend;
    HidController hid;
    Session session;
};

void MeasureHostOverhead(int exchanges)
{
    // With latency 0 the target adds no delay of its own, so what remains is mostly the cost of
    // the host and its thread switches.
    Rig rig(0);
    CommandPacket packet{};
    const auto readOnce = [&] {
        // Rebuilt for each exchange, so that nothing left in the packet by the last one is sent.
        packet.fill(0);
        packet[PacketField::Command] = CmdRead;
        SetPacketAddress(packet, 0x8000);
        packet[PacketField::Length] = PacketDataCapacity;
        return ExchangeCommand(rig.session, packet);
    };
    // Untimed rounds, so that first-use costs such as cold caches don't count.
    for (int i = 0; i < 200; ++i)
        readOnce();

    int failed = 0;
    const auto start = WallClock::now();
    // Failures are noted in the printed line but don't end the run. 20000 exchanges in 0.5 s print
    // as 40000 exchanges/s and 25.0 us each.
    for (int i = 0; i < exchanges; ++i)
        failed += readOnce() != 0;
    const double wall = Seconds(WallClock::now() - start);
    std::printf("1. host overhead: %d exchanges of a 57-byte read in %.3f s: %.0f exchanges/s, %.1f us each%s\n",
                exchanges, wall, exchanges / wall, wall / exchanges * 1e6, failed ? " (SOME FAILED)" : "");
}

// Where the time of one exchange goes, in microseconds: mean / median / 99th percentile.
void PrintBreakdown(const ThreadedBackend& b, double targetMs)
{
    using T = ThreadedBackend;
    const auto line = [](const char* what, T::Spread s, double offUs = 0) {
        std::printf("      %-46s %7.1f %7.1f %7.1f\n", what, s.Mean - offUs, s.Median - offUs, s.P99 - offUs);
    };
    std::printf("      %-46s %7s %7s %7s\n", "per exchange, us", "mean", "median", "p99");
    line("reply due -> reading thread hands it over", b.Span(T::Due, T::Read));
    line("reading thread -> reply handler runs", b.Span(T::Read, T::Handled));
    line("reply handler -> next command written", b.Span(T::Handled, T::Written, true));
    // From one write to the next, less the target's delay: for 1 ms, 1000 us come off, so a mean
    // of 1030 us prints as 30.0.
    line("whole exchange beyond the target's time", b.Span(T::Written, T::Written, true), targetMs * 1e3);
}

struct RegionRun {
    // Wall time over the ideal of 1 ms for each exchange; 1.0 would mean that the host adds
    // nothing.
    double Ratio = 0;
    // Processor time of the loop thread and the host's part of the reading thread, over wall time.
    double HostCpuShare = 0;
    double ProcessCpuShare = 0;
};

void FillImage(Session& session)
{
    // i * 7 alone repeats every 256 bytes; adding i >> 8 shifts each page by one, so byte 0 is 0
    // and byte 256 is 1. Data that landed one page off would then fail the verify.
    for (std::size_t i = 0; i < session.FlashImage.size(); ++i)
        session.FlashImage[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
}

// Erase, write and verify over the EXT-Download region.
bool ProgramRegion(Session& session)
{
    const FlashRegionInfo region = RegionForMode(ExtDownload);
    FlashRegionInfo readBack = region;
    readBack.Caption = "Read...";
    // The order matters: a pass runs only when the one before it succeeded, so nothing is written
    // after a failed erase.
    return ErasePass(session, region) && WritePass(session, region) && VerifyPass(session, readBack);
}

RegionRun RunRegion()
{
    Rig rig(1);
    Session& session = rig.session;
    FillImage(session);

    // Readings are taken before and after, because setting up the rig may already have used
    // commands and processor time. The wall clock starts last and stops first, so taking the other
    // readings stays outside it.
    const std::uint64_t before = rig.backend->CommandsWritten();
    const double processCpu0 = ProcessCpuSeconds();
    const double loopCpu0 = ThisThreadCpuSeconds();
    const double readerCpu0 = rig.backend->ReaderCpuSeconds();
    const double targetCpu0 = rig.backend->SimulatedTargetCpuSeconds();
    const auto start = WallClock::now();

    const bool passed = ProgramRegion(session);

    const double wall = Seconds(WallClock::now() - start);
    const double loopCpu = ThisThreadCpuSeconds() - loopCpu0;
    const double readerCpu = rig.backend->ReaderCpuSeconds() - readerCpu0;
    const double targetCpu = rig.backend->SimulatedTargetCpuSeconds() - targetCpu0;
    const double processCpu = ProcessCpuSeconds() - processCpu0;
    const std::uint64_t exchanges = rig.backend->CommandsWritten() - before;
    // Each exchange should cost the target's 1 ms and nothing else: 2000 exchanges give 2.0 s, and
    // a wall time of 2.06 s then gives the ratio 1.03.
    const double ideal = static_cast<double>(exchanges) * 1e-3;

    RegionRun run;
    run.Ratio = wall / ideal;
    // readerCpu already leaves out the simulated target, while processCpu still holds it. A loop
    // thread at 60 ms and a reader at 40 ms over 2 s make 0.05.
    run.HostCpuShare = (loopCpu + readerCpu) / wall;
    run.ProcessCpuShare = (processCpu - targetCpu) / wall;
    std::printf("   %s: %llu exchanges (%llu erase, %llu write, %llu read) in %.1f ms, ideal %.1f ms: ratio %.3f\n",
                passed ? "passed" : "FAILED", static_cast<unsigned long long>(exchanges),
                static_cast<unsigned long long>(rig.backend->CommandsWritten(CmdEraseBlock)),
                static_cast<unsigned long long>(rig.backend->CommandsWritten(CmdWrite)),
                static_cast<unsigned long long>(rig.backend->CommandsWritten(CmdRead)), wall * 1e3, ideal * 1e3,
                run.Ratio);
    std::printf("      processor time: loop thread %.1f ms, reading thread %.1f ms: host %.3f of wall; "
                "whole process %.3f of wall without the simulated target's %.1f ms\n",
                loopCpu * 1e3, readerCpu * 1e3, run.HostCpuShare, run.ProcessCpuShare, targetCpu * 1e3);
    PrintBreakdown(*rig.backend, 1.0);
    // Checked after the figures are printed, so a failed run still shows them before the program
    // ends.
    if (!passed || rig.ui.RedLines != 0) {
        std::fprintf(stderr, "qz47bench: the region run failed (%zu red lines)\n", rig.ui.RedLines);
        std::exit(1);
    }
    return run;
}

struct GangRun {
    double WallSeconds = 0;
    double ToolCpuSeconds = 0;  // the whole process without the simulated targets' own work
    bool Passed = true;
};

// N boards at once. Each board's rig is built, used and destroyed on its own
// thread; the clock runs from the moment all of them are ready until the last
// one has finished its region.
GangRun RunGang(int boards)
{
    // The latches fence off the measured stretch: ready opens when all rigs are built, go starts
    // the boards together, finished marks the last region done, and measured keeps the rigs alive
    // until processor time was read, so tearing them down isn't counted.
    std::latch ready(boards);
    std::latch go(1);
    std::latch finished(boards);
    std::latch measured(1);
    // Sized in advance with one element for each board, so the threads write without a lock; the
    // values are read after the joins.
    std::vector<WallClock::time_point> ends(static_cast<std::size_t>(boards));
    std::vector<double> targetCpu(static_cast<std::size_t>(boards));
    std::atomic<bool> passed{true};

    std::vector<std::thread> threads;
    for (int b = 0; b < boards; ++b) {
        threads.emplace_back([&, b] {
            const auto i = static_cast<std::size_t>(b);
            // No spinning here: up to eight readers in a busy loop would take processors from the
            // boards being measured.
            Rig rig(1, false);
            FillImage(rig.session);
            const double target0 = rig.backend->SimulatedTargetCpuSeconds();
            ready.count_down();
            go.wait();
            // Threads only ever clear the flag, so one failed board fails the gang. A failed board
            // still counts down finished, or the main thread would wait for ever.
            if (!ProgramRegion(rig.session) || rig.ui.RedLines != 0)
                passed = false;
            ends[i] = WallClock::now();
            targetCpu[i] = rig.backend->SimulatedTargetCpuSeconds() - target0;
            finished.count_down();
            measured.wait();
        });
    }
    ready.wait();
    const double cpu0 = ProcessCpuSeconds();
    const auto start = WallClock::now();
    go.count_down();
    finished.wait();
    const double cpu = ProcessCpuSeconds() - cpu0;
    measured.count_down();
    for (auto& thread : threads)
        thread.join();

    GangRun run;
    run.Passed = passed;
    // Ends with the last board's own time stamp, not when this thread woke up: boards done 2.1 s
    // and 2.3 s after the start give 2.3 s.
    run.WallSeconds = Seconds(*std::max_element(ends.begin(), ends.end()) - start);
    double simulated = 0;
    for (double t : targetCpu)
        simulated += t;
    run.ToolCpuSeconds = cpu - simulated;
    return run;
}

// Goals for time(N) / time(1); none for a single board.
double GangGoal(int boards)
{
    // One and two boards get 0.0, which MeasureGangs takes as no goal and prints no verdict for.
    return boards >= 8 ? 1.30 : boards >= 4 ? 1.15 : 0.0;
}

void MeasureGangs(int runs)
{
    constexpr double CpuGoal = 0.25;
    std::printf("4. EXT-Download region with verify on N boards at once, each its own run on its own thread, "
                "targets answering after 1 ms, median of %d runs:\n", runs);
    std::printf("      %6s %10s %14s %18s\n", "boards", "time, s", "time(N)/time(1)", "processor / wall");
    double single = 0;
    // 1 has to come first, since its median is the divisor for the others. With 2.0 s for one
    // board, 2.4 s for eight is 1.20 and meets 1.30.
    for (const int boards : {1, 2, 4, 8}) {
        std::vector<double> walls, shares;
        for (int r = 0; r < runs; ++r) {
            const GangRun run = RunGang(boards);
            if (!run.Passed) {
                std::fprintf(stderr, "qz47bench: a board of the %d-board run failed\n", boards);
                std::exit(1);
            }
            walls.push_back(run.WallSeconds);
            // Adds up the work of all boards, so it can pass 1 on several processors. 0.48 s over
            // 2.4 s is 0.20 and meets the goal; exactly 0.25 does not.
            shares.push_back(run.ToolCpuSeconds / run.WallSeconds);
        }
        const double wall = Median(walls);
        const double share = Median(shares);
        if (boards == 1)
            single = wall;
        const double ratio = wall / single;
        const double goal = GangGoal(boards);
        char verdict[48] = "";
        if (goal > 0)
            std::snprintf(verdict, sizeof verdict, " (goal <= %.2f) %s", goal, ratio <= goal ? "met" : "MISSED");
        std::printf("      %6d %10.3f %14.3f%s %11.3f (goal < %.2f) %s\n", boards, wall, ratio, verdict, share, CpuGoal,
                    share < CpuGoal ? "met" : "MISSED");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Argument never returns less than 1, so the lists of results hold at least one value; Median
    // indexes without a check and must not get an empty one.
    const int exchanges = Argument(argc, argv, "--exchanges", 20000);
    const int runs = Argument(argc, argv, "--runs", 5);

    // The figures are real time: other work on the machine shows in them.
    if (std::FILE* load = std::fopen("/proc/loadavg", "r")) {
        double oneMinute = 0;
        // Where /proc/loadavg can't be opened or read, the line is left out and the benchmark goes
        // on.
        if (std::fscanf(load, "%lf", &oneMinute) == 1)
            std::printf("load average of the machine: %.2f\n", oneMinute);
        std::fclose(load);
    }
    MeasureHostOverhead(exchanges);

    std::printf("2./3. EXT-Download region, target answering after 1 ms, %d runs:\n", runs);
    std::vector<double> ratios, host, process;
    for (int i = 0; i < runs; ++i) {
        const RegionRun run = RunRegion();
        ratios.push_back(run.Ratio);
        host.push_back(run.HostCpuShare);
        process.push_back(run.ProcessCpuShare);
    }
    // For an even number of runs this is the upper of the two middle values, the third of four.
    const double ratio = Median(ratios);
    const double cpu = Median(host);
    std::printf("2. total time / ideal (median): %.3f (goal <= 1.05) %s; best run %.3f\n", ratio,
                ratio <= 1.05 ? "met" : "MISSED", *std::min_element(ratios.begin(), ratios.end()));
    std::printf("3. host processor time / wall time (median): %.3f (goal <= 0.10) %s; whole process without the "
                "simulated target %.3f\n",
                cpu, cpu <= 0.10 ? "met" : "MISSED", Median(process));

    MeasureGangs(Argument(argc, argv, "--gang-runs", 3));
    // Missed goals are only printed; status 1 comes from a failed region run or a target that
    // can't be opened.
    return 0;
}
