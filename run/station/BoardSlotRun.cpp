// The station's attempts, run as --all runs each board.
#include "run/BoardOperator.h"
#include "run/BoardSession.h"
#include "run/station/SlotRun.h"
#include "hid/DeviceSource.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

constexpr std::uint32_t BoardSelectMs = 3000;  // the run's own walk finding its target

// A board's operator writing the attempt's log; the station plays its own
// pass and fail sounds.
class SlotOperator : public BoardOperator {
public:
    using BoardOperator::BoardOperator;
    void Tone(unsigned, unsigned) override {}
};

class CommandLineSlotRun : public SlotRun {
public:
    CommandLineSlotRun(const SlotRunSettings& settings, const DeviceTables& tables, DeviceSource& source,
                       SlotBoard board, std::function<void(AttemptOutcome)> done)
        : tables_(tables), source_(source), board_(std::move(board)), done_(std::move(done)),
          ui_(Settings(settings), Streams())
    {
        options_.Command = TargetCommand::Download;
        options_.Ui = Settings(settings);
        options_.Download = settings.Download;
        options_.Image.Force = true;  // the job was made for this file, findings and all
        options_.Image.Checksum = settings.Checksum;  // the image each attempt loads must still be the job's
        thread_ = std::thread([this] {
            Run();
            outcome_.Log = log_.str();
            done_(std::move(outcome_));
        });
    }
    ~CommandLineSlotRun() override
    {
        Abort();
        thread_.join();
    }

    void Abort() override
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        if (session_ != nullptr)
            session_->Abort();
    }
    int Percent() const override { return ui_.Percent(); }
    std::string Stage() const override { return ui_.Stage(); }

private:
    static TerminalSettings Settings(const SlotRunSettings& settings)
    {
        TerminalSettings ui;
        ui.Mode = settings.Mode;
        ui.Verify = settings.Verify;
        ui.I2C = settings.I2C;
        ui.RestartDelay = settings.RestartDelay;
        ui.AssumeYes = true;  // opening the job was the confirmation
        ui.Output = OutputLevel::Verbose;
        ui.HexFile = settings.HexFile;
        return ui;
    }
    TerminalStreams Streams()
    {
        TerminalStreams streams;
        streams.File = &log_;
        return streams;
    }
    void Run();

    TargetRunOptions options_;
    const DeviceTables& tables_;
    DeviceSource& source_;
    const SlotBoard board_;
    std::function<void(AttemptOutcome)> done_;
    std::ostringstream log_;
    SlotOperator ui_;
    AttemptOutcome outcome_;
    std::thread thread_;

    std::mutex mutex_;  // guards what Abort reaches
    bool aborted_ = false;
    BoardSession* session_ = nullptr;
};

// On the attempt's own thread, where its BoardSession lives and dies.
void CommandLineSlotRun::Run()
{
    BoardSession session(options_, tables_, ui_, source_, board_.Key);
    std::string error;
    if (!session.Open(error)) {
        outcome_.Record.Command = TargetCommand::Download;
        outcome_.Record.Mode = options_.Ui.Mode;
        outcome_.Record.Results.push_back("Cannot open the HID devices: " + error);
        outcome_.Record.PresentAtEnd = false;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (aborted_)
            session.Abort();
        session_ = &session;
    }
    session.WaitForTarget(BoardSelectMs);
    outcome_.Record = session.Run("");
    outcome_.Stages = outcome_.Record.Stages;
    std::lock_guard lock(mutex_);
    session_ = nullptr;
}

}  // namespace

SlotRunStarter CommandLineSlotRuns(const SlotRunSettings& settings, const DeviceTables& tables, DeviceSource& source)
{
    return [settings, &tables, &source](const SlotBoard& board, std::function<void(AttemptOutcome)> done) {
        return std::unique_ptr<SlotRun>(
            std::make_unique<CommandLineSlotRun>(settings, tables, source, board, std::move(done)));
    };
}
