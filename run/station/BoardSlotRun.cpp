// The station's attempts, run as --all runs each board.
#include "run/BoardThread.h"
#include "run/station/SlotRun.h"

namespace {

TerminalSettings SlotSettings(const SlotRunSettings& settings)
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

TargetRunOptions SlotOptions(const SlotRunSettings& settings, const SlotBoard& board)
{
    TargetRunOptions options;
    options.Command = TargetCommand::Download;
    options.Ui = SlotSettings(settings);
    options.Download = settings.Download;
    options.Image.Force = true;  // the job was made for this file, findings and all
    options.Image.Checksum = settings.Checksum;  // the image each attempt loads must still be the job's
    options.BeforeErase = board.Gate;
    return options;
}

PresentBoard BoardOf(const SlotBoard& slot)
{
    PresentBoard board;
    board.Key = slot.Key;
    board.Location = slot.Location;
    board.Serial = slot.Serial;
    return board;
}

// The station plays its own pass and fail sounds: the board's operator has no tones.
class BoardSlotRun : public SlotRun {
public:
    BoardSlotRun(const SlotRunSettings& settings, const DeviceTables& tables, DeviceSource& source,
                 const SlotBoard& board, std::function<void(AttemptOutcome)> done)
        : options_(SlotOptions(settings, board)), done_(std::move(done)),
          run_(options_, options_.Ui, tables, source, BoardOf(board), "", [this] { Finished(); })
    {
        run_.Start();
    }
    ~BoardSlotRun() override { run_.Abort(); }

    void Abort() override { run_.Abort(); }
    int Percent() const override { return run_.Percent(); }
    std::string Stage() const override { return run_.Stage(); }

private:
    // On the attempt's own thread, as it ends.
    void Finished()
    {
        AttemptOutcome outcome;
        outcome.Record = run_.Record();
        outcome.Stages = outcome.Record.Stages;
        outcome.Log = run_.Log();
        done_(std::move(outcome));
    }

    const TargetRunOptions options_;
    std::function<void(AttemptOutcome)> done_;
    BoardThread run_;  // last: its thread ends before the rest goes
};

}  // namespace

SlotRunStarter BoardSlotRuns(const SlotRunSettings& settings, const DeviceTables& tables, DeviceSource& source)
{
    return [settings, &tables, &source](const SlotBoard& board, std::function<void(AttemptOutcome)> done) {
        return std::unique_ptr<SlotRun>(std::make_unique<BoardSlotRun>(settings, tables, source, board, std::move(done)));
    };
}
