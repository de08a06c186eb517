// The station's attempts, run as --all runs each board.
#include "cli/run/CoreRun.h"
#include "cli/run/CountingBackend.h"
#include "cli/run/DeviceFilter.h"
#include "sim/GangSimulation.h"
#include "cli/run/ImageCheck.h"
#include "cli/run/RunWaits.h"
#include "cli/report/TerminalOperator.h"
#include "cli/station/SlotRun.h"
#include "core/EventQueueLoop.h"
#include "core/Reporting.h"
#include "core/Session.h"
#include "device/Discovery.h"
#include "hid/Backends.h"
#include "hid/HidController.h"
#include "image/HexReader.h"
#include "operations/Commands.h"
#include "device/FlashRegion.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

constexpr std::uint32_t BoardSelectMs = 3000;  // the run's own walk finding its target

// Only the interfaces of one board.
class OneBoardBackend : public HidBackend {
public:
    OneBoardBackend(std::unique_ptr<HidBackend> inner, std::string key) : inner_(std::move(inner)), key_(std::move(key))
    {
    }
    std::vector<HidInterfaceInfo> Scan() override
    {
        auto interfaces = inner_->Scan();
        // Compares the device an interface belongs to, so a board with several interfaces keeps
        // all of them while the boards in other slots stay invisible to this run.
        std::erase_if(interfaces, [this](const HidInterfaceInfo& info) { return DeviceOf(info) != key_; });
        return interfaces;
    }
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override
    {
        return inner_->Open(info, error);
    }
    // Notices are passed on unfiltered: another board's arrival also calls changed, and the filter
    // in Scan keeps that board out.
    void Watch(std::function<void()> changed) override { inner_->Watch(std::move(changed)); }

private:
    std::unique_ptr<HidBackend> inner_;
    std::string key_;
};

// The terminal operator writing the attempt's log, keeping the pass under
// way and its progress for the station's screen.
class SlotOperator : public TerminalOperator {
public:
    using TerminalOperator::TerminalOperator;

    void ShowResult(std::string_view text, Colour colour, bool refresh) override
    {
        NoteStage(text, colour);
        TerminalOperator::ShowResult(text, colour, refresh);
    }
    void LogLine(std::string_view text, Colour colour, bool refresh) override
    {
        NoteStage(text, colour);
        TerminalOperator::LogLine(text, colour, refresh);
    }
    void SetProgressRange(int min, int max) override
    {
        min_ = min;
        max_ = max;
        TerminalOperator::SetProgressRange(min, max);
    }
    void SetProgressPosition(int position) override
    {
        // With a range of 100 to 300, position 150 gives 50 * 100 / 200 = 25. Positions outside
        // the range are clamped to 0 or 100, long long keeps the product from overflowing, and an
        // empty range leaves the last percentage alone instead of dividing by zero.
        if (max_ > min_)
            percent_ = static_cast<int>(std::clamp<long long>(position - min_, 0, max_ - min_) * 100 / (max_ - min_));
        TerminalOperator::SetProgressPosition(position);
    }
    // The station plays its own pass and fail sounds.
    void Tone(unsigned, unsigned) override {}

    int Percent() const { return percent_; }
    std::string Stage() const
    {
        std::lock_guard lock(mutex_);
        return stage_;
    }

private:
    // A blue line ending in three dots announces a pass: a blue "Programming..." becomes the
    // stage, while the same text in another colour, or a blue line without the dots, leaves the
    // earlier stage showing.
    void NoteStage(std::string_view text, Colour colour)
    {
        if (colour != Colour::Blue || !text.ends_with("..."))
            return;
        std::lock_guard lock(mutex_);
        stage_ = text;
    }

    // Guards stage_, which the run's thread writes while the station may be reading it. percent_
    // is atomic for the same reason.
    mutable std::mutex mutex_;
    std::string stage_;
    int min_ = 0;
    int max_ = 0;
    std::atomic<int> percent_{0};
};

class CommandLineSlotRun : public SlotRun {
public:
    CommandLineSlotRun(const SlotRunSettings& settings, const DeviceTables& tables, GangSimulation* sim,
                       SlotBoard board, std::function<void(AttemptOutcome)> done)
        : settings_(settings), tables_(tables), sim_(sim), board_(std::move(board)), done_(std::move(done)),
          ui_(Settings(), Streams())
    {
        // Started in the body, not in the initializer list: mutex_, aborted_, loop_ and session_
        // are declared below thread_ and must be set before Run uses them.
        thread_ = std::thread([this] {
            Run();
            outcome_.Log = log_.str();
            // Called on the run's own thread, so done_ must not destroy this object: the
            // destructor would then join the thread it is running on. The log is copied in
            // beforehand because the outcome is moved away here.
            done_(std::move(outcome_));
        });
    }
    ~CommandLineSlotRun() override
    {
        // Without the abort the join could hang, as Run's first wait has no time limit.
        Abort();
        thread_.join();
    }

    // May be called from another thread. Before Run has published its loop the flag alone does the
    // work; afterwards the click is posted, so that the session is touched on the run's thread.
    // Holding the mutex while posting keeps the loop alive, because Run must take the same mutex
    // to clear loop_ before the loop is destroyed.
    void Abort() override
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        if (loop_ != nullptr)
            loop_->Post([session = session_] { BitBtn1Click(*session); });
    }
    int Percent() const override { return ui_.Percent(); }
    std::string Stage() const override { return ui_.Stage(); }

private:
    TerminalSettings Settings() const
    {
        TerminalSettings ui;
        ui.Mode = settings_.Mode;
        ui.Verify = settings_.Verify;
        ui.I2C = settings_.I2C;
        ui.RestartDelay = settings_.RestartDelay;
        ui.AssumeYes = true;  // opening the job was the confirmation
        ui.Output = OutputLevel::Verbose;
        ui.HexFile = settings_.HexFile;
        return ui;
    }
    // Only File is set, so the operator's text collects in log_. log_ must stay declared above
    // ui_, which is built with its address.
    TerminalStreams Streams()
    {
        TerminalStreams streams;
        streams.File = &log_;
        return streams;
    }
    bool Aborted()
    {
        std::lock_guard lock(mutex_);
        return aborted_;
    }
    void Run();

    const SlotRunSettings settings_;
    // Held by reference, like sim_ by pointer, so both must outlive the attempt; the settings and
    // the board are copies.
    const DeviceTables& tables_;
    GangSimulation* sim_;
    const SlotBoard board_;
    std::function<void(AttemptOutcome)> done_;
    std::ostringstream log_;
    SlotOperator ui_;
    AttemptOutcome outcome_;
    std::thread thread_;

    std::mutex mutex_;  // guards what Abort reaches
    bool aborted_ = false;
    EventQueueLoop* loop_ = nullptr;
    Session* session_ = nullptr;
};

void CommandLineSlotRun::Run()
{
    RunRecord& record = outcome_.Record;
    record.Command = TargetCommand::Download;
    record.Mode = settings_.Mode;

    EventQueueLoop loop(EventQueueLoop::Clock::Real, sim_ != nullptr ? nullptr : MakeSystemLoopWaiter());
    std::string error;
    std::unique_ptr<HidBackend> backend =
        sim_ != nullptr ? sim_->MakeBackend(loop) : MakeHidBackend(loop, tables_, "", error);
    if (!backend) {
        record.Results.push_back("Cannot open the HID devices: " + error);
        return;
    }
    // Shared with the backend, which hid takes over, so that the count can still be read here
    // after the command.
    auto count = std::make_shared<CommandCount>();
    backend = std::make_unique<CountingBackend>(std::make_unique<OneBoardBackend>(std::move(backend), board_.Key), count);
    HidController hid(loop, std::move(backend));
    Session session(ui_, loop, hid, tables_);
    RunTally tally;
    BindRun(hid, session, tally);
    // The image each attempt loads must still be the job's.
    ui_.SetConfirmCheck([this, &session, &record] {
        ImageRules rules;
        rules.AssumeYes = true;
        rules.Force = true;  // the job was made for this file, findings and all
        rules.Checksum = settings_.Checksum;
        const auto refusal = RefuseImage(session.ImageFindings, ImageChecksum(session.FlashImage), rules);
        if (refusal)
            record.Refusal = refusal->Reason;
        return refusal ? refusal->Message : std::string();
    });
    SelectRegionForMode(session);
    {
        // From here on Abort can post to the loop. An earlier abort has only set the flag, which
        // the waits below check.
        std::lock_guard lock(mutex_);
        loop_ = &loop;
        session_ = &session;
    }
    const auto aborted = [this] { return Aborted(); };
    // The first wait has no limit and ends with the first handled device change or an abort. Only
    // then do the 3000 ms for selecting the target begin.
    PumpUntil(loop, [&tally] { return tally.Changes > 0; }, 0, aborted);
    PumpUntil(loop, [&session] { return session.DownloadDevice != nullptr; }, BoardSelectMs, aborted);
    if (const HidDevice* device = session.DownloadDevice) {
        record.HaveDevice = true;
        record.VendorID = device->VendorID();
        record.ProductID = device->ProductID();
    }
    if (!record.HaveDevice) {
        if (!hid.LastOpenError().empty())
            log_ << hid.LastOpenError() << '\n';
        record.Results.push_back("No Device.");
        record.PresentAtEnd = false;
    } else if (!Aborted()) {
        ui_.BeginRun();
        // The time covers the core command alone, not the waits for the device.
        const std::uint32_t begin = loop.TickCount();
        FlashBuffer unused{};
        RunCoreCommand(session, TargetCommand::Download, settings_.HexFile, unused);
        record.ElapsedMs = loop.TickCount() - begin;
        ui_.EndRun(false);
        RecordRun(record, ui_, session, tally, count->Sent);
        for (const std::string& box : record.Boxes)
            log_ << box << '\n';
    }
    {
        // Copying the flag and clearing the pointers under one lock leaves no gap: an Abort either
        // posted before this point and is recorded, or finds no loop and touches nothing that is
        // about to be destroyed.
        std::lock_guard lock(mutex_);
        record.Interrupted = aborted_;
        loop_ = nullptr;
        session_ = nullptr;
    }
    if (record.Elapsed.empty())
        record.Elapsed = ElapsedText(record.ElapsedMs);
    // The handlers are unhooked before the devices are released, so that closing them cannot call
    // back into a session that is being taken down.
    hid.OnDeviceChange = nullptr;
    hid.OnDeviceData = nullptr;
    ReleaseDevices(session);
}

}  // namespace

SlotRunStarter CommandLineSlotRuns(const SlotRunSettings& settings, const DeviceTables& tables, GangSimulation* sim)
{
    // The starter copies the settings but refers to tables and sim, which must outlive it and the
    // runs it starts.
    return [settings, &tables, sim](const SlotBoard& board, std::function<void(AttemptOutcome)> done) {
        return std::unique_ptr<SlotRun>(
            std::make_unique<CommandLineSlotRun>(settings, tables, sim, board, std::move(done)));
    };
}
