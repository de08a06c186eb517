/*
 * Runs the read, erase and verify commands through one shared frame, which takes a preparation
 * step and the work itself as callables. The frame holds the command guard, refuses a wrong board
 * count and lets the preparation decide whether the target is touched. Then come the init, the
 * work and a single verdict. A success in On Board mode ends in a restart, sent once the guard has
 * been released.
 */
#include "operations/FlashCommands.h"

#include "core/ControlGroups.h"
#include "image/HexReader.h"
#include "operations/CommandScope.h"
#include "device/FlashRegion.h"
#include "operations/Commands.h"
#include "operations/Passes.h"
#include "operations/StageClock.h"
#include "protocol/Init.h"

#include <cstdio>

namespace {

// What the shared frame needs to speak for one command: the tag of its outcome and the result line
// for each way it can go.
struct CommandTexts {
    TargetCommand Command;
    const char* Start;
    const char* Success;
    const char* Fail;
    const char* Abort;
};

constexpr CommandTexts ReadTexts{TargetCommand::Read, "Read Flash...", "Read Flash Success.", "Read Flash Fail!", "Read Flash Abort."};
constexpr CommandTexts EraseTexts{TargetCommand::Erase, "Erase Flash...", "Erase Flash Success.", "Erase Flash Fail!",
                                  "Erase Flash Abort."};
constexpr CommandTexts VerifyTexts{TargetCommand::Verify, "Verify...", "Verify Success.", "Verify Fail!", "Verify Abort."};

// Init (after the mode entry in On Board mode), the work, the verdict.
// Returns whether the target is to be restarted.
template <typename Work>
bool RunOnTarget(Session& session, const CommandTexts& texts, const FlashRegionInfo& region, Work work)
{
    Operator& ui = session.Ui;
    RunTimer timer(session);
    ui.ShowResult(texts.Start, Colour::Blue, true);
    // Clears an abort left from an earlier run; from here on a set flag belongs to this one.
    session.AbortRequested = false;
    session.LastStep = RunStep::Init;
    // An abort during the init or the calibration ends the run before the pass.
    const bool success = InitDevice(session, true, false) == 0 && !session.AbortRequested &&
                         !session.Loop.Terminated() && work(region);
    bool restart = false;
    CommandEnd end = CommandEnd::Failed;
    // Looked at before success, so a pass that finished although an abort came in is still
    // reported as aborted.
    if (session.AbortRequested) {
        ui.ShowResult(texts.Abort, Colour::Blue, false);
        end = CommandEnd::Aborted;
    } else if (success && !session.Loop.Terminated()) {
        ui.ShowResult(texts.Success, Colour::Green, false);
        end = CommandEnd::Succeeded;
        restart = ui.ModeIndex() == OnBoard;
    } else {
        ui.ShowResult(texts.Fail, Colour::Red, false);
    }
    ui.Outcome({end, texts.Command});
    timer.ShowElapsed();
    return restart;
}

// The frame of the three commands. prepare runs once the log is cleared and
// may end the command before anything is sent (no file, not confirmed).
template <typename Prepare, typename Work>
void RunRegionCommand(Session& session, const CommandTexts& texts, Prepare prepare, Work work)
{
    Operator& ui = session.Ui;
    // Declared outside the block because it is read after the guard has gone.
    bool restart = false;
    {
        // The block ends the guard's life before the restart below. BitBtnRestartClick takes a
        // guard of its own, and with this one still held it would only log BusyText and send
        // nothing.
        CommandGuard guard(session);
        if (!guard.Acquired())
            return;
        if (ui.ModeIndex() == OnBoard && session.OnBoardDeviceCount != 1) {
            WarnBoardCount(ui);
            return;
        }
        DisableBusyControls(ui, true);
        ui.ClearLogForRun();
        // The device-change handling may reselect the region while we wait.
        const FlashRegionInfo region = session.FlashRegion;
        // When prepare declines, restart stays false, but the controls disabled above are still
        // restored.
        if (prepare(region))
            restart = RunOnTarget(session, texts, region, work);
        RestoreControlsAfterDownload(ui);
        // Comes after the restore, so that a device lost during the command leaves its controls
        // disabled.
        KeepNoDeviceState(session);
    }
    // The restart is a command of its own, as after a download; the stage
    // times and counts stay those of the whole command.
    if (restart) {
        // Acquiring the restart's guard clears Stages and Counts, so both are saved first.
        // Afterwards only the restart's own time is merged into the saved stages.
        StageTimes stages = session.Stages;
        const DownloadCounts counts = session.Counts;
        BitBtnRestartClick(session);
        stages[Stage::Restart] = session.Stages[Stage::Restart];
        session.Stages = stages;
        session.Counts = counts;
    }
}

bool AlwaysReady(const FlashRegionInfo&)
{
    return true;
}

// The last address is inclusive: a region at 0x8000 of 0x4000 bytes is shown as 8000 ~ BFFF.
std::string EraseQuestion(const FlashRegionInfo& region)
{
    char text[96];
    const auto first = static_cast<unsigned>(region.StartAddress & 0xFFFF);
    const auto last = static_cast<unsigned>((region.StartAddress + region.Length - 1) & 0xFFFF);
    std::snprintf(text, sizeof text, "Erase Flash %04X ~ %04X?\n\nThe firmware in this region is lost.", first, last);
    return text;
}

}  // namespace

void ReadFlashCommand(Session& session, FlashBuffer& flash)
{
    // Done before the guard and the board check, so a refused command also leaves flash all 0xFF,
    // with no old contents.
    flash.fill(0xFF);
    RunRegionCommand(session, ReadTexts, AlwaysReady, [&](const FlashRegionInfo& region) {
        session.LastStep = RunStep::Read;
        return ReadPass(session, WithCaption(region, "Read..."), flash);
    });
}

void EraseFlashCommand(Session& session)
{
    RunRegionCommand(
        session, EraseTexts,
        [&](const FlashRegionInfo& region) {
            if (session.Ui.AskYesNo(EraseQuestion(region), "Erase?", MessageIcon::Warning))
                return true;
            // Reported here because the frame gives no outcome of its own when prepare returns
            // false.
            session.Ui.Outcome({CommandEnd::NotConfirmed, TargetCommand::Erase});
            return false;
        },
        [&](const FlashRegionInfo& region) {
            session.LastStep = RunStep::Erase;
            StageClock clock(session, Stage::Erase);
            return ErasePass(session, WithCaption(region, "Erase..."));
        });
}

void VerifyFlashCommand(Session& session, const std::string& path)
{
    RunRegionCommand(
        session, VerifyTexts,
        [&](const FlashRegionInfo&) {
            // Fills the session's image, which the verify pass later compares with what the target
            // sends back.
            const HexReadResult read = ReadHexFile(path, session.FlashImage, session.HighestRecordAddress);
            if (!read.Opened) {
                session.Ui.ShowResult("File not found!", Colour::Red, true);
                session.Ui.Outcome({CommandEnd::FileNotFound, TargetCommand::Verify});
                return false;
            }
            // Dropped bytes are only a warning: the command goes on and compares the region with
            // the image as loaded.
            if (read.DroppedBytes > 0)
                session.Ui.LogLine(DroppedBytesText(read.DroppedBytes), Colour::Red, true);
            return true;
        },
        [&](const FlashRegionInfo& region) {
            session.LastStep = RunStep::Verify;
            StageClock clock(session, Stage::Verify);
            const bool success = VerifyPass(session, WithCaption(region, "Read..."));
            session.Ui.LogSeparator();
            return success;
        });
}
