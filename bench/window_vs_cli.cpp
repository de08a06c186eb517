// The window against the command line on the same runs: the wall time of a
// Download in the window (offscreen unless QT_QPA_PLATFORM says otherwise)
// divided by the wall time of the same Download run as qz47flash-cli runs it
// (its terminal operator writing the log to a file, the board's session it
// runs every target command through, with its event loop), into the
// same simulated EXT-Download target answering each command after 1 ms:
//   1. Download with Verify of samples/ext-demo.hex;
//   2. Verify Only with Show Detail of the same file on the target's blank
//      flash: every chunk differs, so the log gets the whole mismatch report
//      (about 5,200 lines).
// Goal: window / command line at most 1.15 for both.
//
// Each case runs against two kinds of target:
//   - "own thread": the target runs on the connection's reading thread and
//     hands its replies over as the Linux back end does (ThreadedBackend.h):
//     what a board costs, the same for both programs;
//   - "simulated": the back end of QZ47_SIMULATE / --simulate, whose reply
//     delays are timers of the program's own event loop; it also measures
//     how exactly each loop keeps a 1 ms timer.
//
//   window_vs_cli [--runs N] [--target 1|2] [--case 1|2]
//
// The window's time runs from the click on Download until the click has
// returned and the window has handled the events it left (its repaints). The
// file is preloaded in the window, as when given on its command line; the
// command line reads it at the start of the run.
#include "BenchArgs.h"
#include "ThreadedBackend.h"

#include "app/QtEventLoop.h"
#include "app/Unit1.h"
#include "cli/report/TerminalOperator.h"
#include "core/Session.h"
#include "device/DeviceTables.h"
#include "hid/DeviceSource.h"
#include "protocol/ReplyHandler.h"
#include "run/BoardSession.h"
#include "sim/DeviceSources.h"
#include "TestPaths.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWindow>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string HexFile = SamplePath("ext-demo.hex");
const char* const Scenario = "ext:latency=1";

struct Case {
    const char* Name;
    bool Verify;
    bool VerifyOnly;
    bool ShowDetail;
    const char* Result;  // the result the run must end with
};

const Case Cases[] = {
    {"Download + Verify", true, false, false, "Download Success."},
    {"Verify Only + Show Detail, blank flash", false, true, true, "Download Fail!"},
};

using BackendFactory = std::function<std::unique_ptr<HidBackend>(EventLoop&)>;

struct Target {
    const char* Name;
    BackendFactory Make;
};

// A ThreadedBackend serves one connection; the device scans of the programs
// open the target again, so each opening gets a fresh target (blank flash).
class OwnThreadBackend : public HidBackend {
public:
    OwnThreadBackend()
    {
        const DeviceTableRow& row = BuiltInDeviceTables().DeviceTable[0];
        config_ = DefaultTargetConfig(TargetMode::ExtDownload, row.Variant, row.VendorID, row.ProductID);
        config_.LatencyMs = 1;
        // No reply time that depends on fillers: whether the fillers of a
        // command reach this target before it times its reply is a race
        // between two threads, which would make the figures a lottery.
        config_.PacingExtraMs = {0};
        targets_.push_back(std::make_unique<ThreadedBackend>(config_, BuiltInDeviceTables()));
    }
    std::vector<HidInterfaceInfo> Scan() override { return targets_.front()->Scan(); }
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override
    {
        targets_.push_back(std::make_unique<ThreadedBackend>(config_, BuiltInDeviceTables()));
        return targets_.back()->Open(info, error);
    }
    void Watch(std::function<void()>) override {}

private:
    TargetConfig config_;
    std::vector<std::unique_ptr<ThreadedBackend>> targets_;
};

std::unique_ptr<HidBackend> OwnThreadTarget(EventLoop&)
{
    return std::make_unique<OwnThreadBackend>();
}

std::unique_ptr<HidBackend> SimulatedTarget(EventLoop& loop)
{
    std::string error;
    auto backend = MakeHidBackend(loop, BuiltInDeviceTables(), Scenario, error);
    if (!backend) {
        std::fprintf(stderr, "window_vs_cli: %s\n", error.c_str());
        std::exit(1);
    }
    return backend;
}

const Target Targets[] = {
    {"target on its own thread", OwnThreadTarget},
    {"simulated target (ext:latency=1)", SimulatedTarget},
};

struct Run {
    double Seconds = 0;
    int Fillers = -1;  // PacingCount the calibration chose
    double CpuSeconds = 0;  // of the event-loop thread
    std::size_t Lines = 0;
    std::string Result;
};

double ThreadCpuSeconds()
{
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
        return 0.0;
    const auto seconds = [](const FILETIME& ft) {
        return static_cast<double>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
#else
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
#endif
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Pumps the window's events until done() holds or ms have passed.
bool PumpUntil(const std::function<bool()>& done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    return done();
}

Run WindowRun(const Case& c, const Target& target)
{
    QtEventLoop loop;
    // The preload's confirmation is answered Yes, as an operator would.
    QTimer answer;
    answer.setInterval(5);
    QObject::connect(&answer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->button(QMessageBox::Yes)->click();
    });
    answer.start();
    TForm1 form(nullptr, loop, target.Make(loop), BuiltInDeviceTables(), {QString::fromStdString(HexFile)});
    answer.stop();
    form.show();
    if (!PumpUntil([&] { return form.PanelResult->text() == "Ready." && form.windowHandle()->isExposed(); }, 5000)) {
        std::fprintf(stderr, "window_vs_cli: the window found no target\n");
        std::exit(1);
    }
    PumpUntil([] { return false; }, 50);  // the first paints
    form.CheckBoxVerify->setChecked(c.Verify);
    form.CheckBoxVerifyOnly->setChecked(c.VerifyOnly);
    form.CheckBoxShowDetail->setChecked(c.ShowDetail);

    const double cpu = ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    form.ButtonDownload->click();
    QCoreApplication::processEvents();
    Run run;
    run.Seconds = SecondsSince(start);
    run.CpuSeconds = ThreadCpuSeconds() - cpu;
    run.Lines = static_cast<std::size_t>(form.RichEdit1->document()->blockCount());
    run.Result = form.PanelResult->text().toStdString();
    run.Fillers = form.State().PacingCount;
    return run;
}

// The target's back end for each run that asks, as the program's device source.
class TargetSource : public DeviceSource {
public:
    explicit TargetSource(const Target& target) : target_(target) {}
    std::unique_ptr<HidBackend> MakeBackend(EventLoop& loop, std::string&) override { return target_.Make(loop); }

private:
    const Target& target_;
};

// A Download as qz47flash-cli runs it: its terminal operator writing the log
// to a file, and the board's session it runs every target command through.
Run CommandLineRun(const Case& c, const Target& target, const std::string& logPath)
{
    std::ofstream log(logPath, std::ios::trunc);
    std::ostringstream messages;
    TargetRunOptions options;
    options.Command = TargetCommand::Download;
    options.Ui.Verify = c.Verify;
    options.Ui.VerifyOnly = c.VerifyOnly;
    options.Ui.ShowDetail = c.ShowDetail;
    options.Ui.AssumeYes = true;
    options.Ui.HexFile = HexFile;
    TerminalStreams streams;
    streams.Log = &log;
    streams.Messages = &messages;
    TargetSource source(target);

    const double cpu = ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    TerminalOperator ui(options.Ui, streams);
    BoardSession board(options, BuiltInDeviceTables(), ui, source);
    std::string error;
    if (!board.Open(error)) {
        std::fprintf(stderr, "window_vs_cli: %s\n", error.c_str());
        std::exit(1);
    }
    if (!board.WaitForTarget(0)) {
        std::fprintf(stderr, "window_vs_cli: the command line found no target\n");
        std::exit(1);
    }
    board.Run("");
    Run run;
    run.Seconds = SecondsSince(start);
    run.CpuSeconds = ThreadCpuSeconds() - cpu;
    run.Fillers = board.CoreSession().PacingCount;
    log.close();

    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line);) {
        ++run.Lines;
        run.Result = line;  // the last line is the result
    }
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const int runs = Argument(argc, argv, "--runs", 3);
    const int onlyTarget = Argument(argc, argv, "--target", 0);
    const int onlyCase = Argument(argc, argv, "--case", 0);
    QApplication app(argc, argv);
    const std::string logPath =
        (std::filesystem::temp_directory_path() /
         ("window_vs_cli." + std::to_string(QCoreApplication::applicationPid()) + ".log"))
            .string();

    // The figures are real time: other work on the machine shows in them.
    if (std::FILE* load = std::fopen("/proc/loadavg", "r")) {
        double oneMinute = 0;
        if (std::fscanf(load, "%lf", &oneMinute) == 1)
            std::printf("load average of the machine: %.2f\n", oneMinute);
        std::fclose(load);
    }
    std::printf("window on the %s platform; %s; median of %d runs\n", qPrintable(QGuiApplication::platformName()),
                HexFile.c_str(), runs);
    bool met = true;
    bool failed = false;
    for (int t = 1; t <= static_cast<int>(std::size(Targets)); ++t) {
        for (int k = 1; k <= static_cast<int>(std::size(Cases)); ++k) {
            if ((onlyTarget != 0 && onlyTarget != t) || (onlyCase != 0 && onlyCase != k))
                continue;
            const Target& target = Targets[t - 1];
            const Case& c = Cases[k - 1];
            std::vector<double> window, cli, windowCpu, cliCpu;
            Run w, l;
            // Alternating, so that a change in the machine's load falls on both.
            for (int i = 0; i < runs; ++i) {
                w = WindowRun(c, target);
                l = CommandLineRun(c, target, logPath);
                window.push_back(w.Seconds);
                cli.push_back(l.Seconds);
                windowCpu.push_back(w.CpuSeconds);
                cliCpu.push_back(l.CpuSeconds);
                failed = failed || w.Result != c.Result || l.Result != c.Result;
            }
            const double ratio = Median(window) / Median(cli);
            met = met && ratio <= 1.15;
            std::printf("%s, %s:\n"
                        "  window        %.3f s, loop thread busy %.3f s (%zu log lines, \"%s\", %d fillers)\n"
                        "  command line  %.3f s, loop thread busy %.3f s (%zu output lines, \"%s\", %d fillers)\n"
                        "  window / command line %.3f (goal <= 1.15) %s\n",
                        c.Name, target.Name, Median(window), Median(windowCpu), w.Lines, w.Result.c_str(),
                        w.Fillers, Median(cli), Median(cliCpu), l.Lines, l.Result.c_str(), l.Fillers, ratio,
                        ratio <= 1.15 ? "met" : "MISSED");
            std::fflush(stdout);
        }
    }
    std::remove(logPath.c_str());
    if (failed) {
        std::fprintf(stderr, "window_vs_cli: a run did not end with the result expected\n");
        return 1;
    }
    return met ? 0 : 2;
}
