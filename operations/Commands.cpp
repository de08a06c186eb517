#include "operations/Commands.h"

#include "core/ControlGroups.h"
#include "core/Controls.h"
#include "core/Reporting.h"
#include "device/ModeEntry.h"
#include "image/ImageLoad.h"
#include "operations/CommandScope.h"
#include "operations/EraseGate.h"
#include "device/FlashRegion.h"
#include "operations/Passes.h"
#include "operations/RegionDownload.h"
#include "operations/StageClock.h"
#include "protocol/Exchange.h"
#include "protocol/Init.h"

#include <cstdint>
#include <string>

namespace {

bool Checked(const Session& session, Control control)
{
    return session.Ui.IsChecked(control);
}

// Once the application is closing no further pass is started, and the run
// it cut short never counts as a success.
bool Closing(const Session& session)
{
    return session.Loop.Terminated();
}

bool Completed(const Session& session, bool success)
{
    return success && !Closing(session);
}

bool VerifyWhole(Session& session, const FlashRegionInfo& region)
{
    return VerifyBlocks(session, region, WholeRegionPlan(region, false)).Success;
}

void RestartDevice(Session& session)
{
    session.LastStep = RunStep::Restart;
    StageClock clock(session, Stage::Restart);
    session.Ui.ShowResult("Restart Device -> Free Run...", Colour::Blue, true);
    session.Ui.LogLine("Restart...", Colour::Blue, true);
    CommandPacket packet{};
    packet[PacketField::Command] = CmdRestart;
    session.Loop.Sleep(10);
    const int result = ExchangeCommand(session, packet);
    session.Ui.LogSeparator();
    // Any reply counts, whatever its status; only no usable reply fails.
    if (result < 0) {
        session.Ui.ShowResult("Restart Device -> Free Run...Fail!", Colour::Red, false);
        session.Ui.Outcome({CommandEnd::Failed, TargetCommand::Restart});
    } else {
        session.Ui.ShowResult("Restart Device -> Free Run...Success.", Colour::Green, false);
        session.Ui.Outcome({CommandEnd::Succeeded, TargetCommand::Restart, result});
    }
}

// A Download once the image is in place: initialisation, passes, verdict,
// the On Board restart and the elapsed time.
void ProgramTarget(Session& session, bool slave)
{
    Operator& ui = session.Ui;
    RunTimer timer(session);
    ui.ShowResult("Download...", Colour::Blue, true);
    session.AbortRequested = false;
    // The device-change handling may reselect the region while we wait; the
    // run keeps the one it started with.
    const FlashRegionInfo region = session.FlashRegion;

    bool success = false;
    session.LastStep = slave ? RunStep::Slave : RunStep::Init;
    const int init = InitDevice(session, true, slave);
    // Verify Only is read once the target is initialised, as Verify is
    // after the passes: the setting that holds then decides the run.
    const bool verifyOnly = Checked(session, Control::CheckBoxVerifyOnly);
    // Verify is read once the passes that write have run.
    if (init == 0 && !slave && !verifyOnly) {
        success = PassEraseGate(session) &&
                  DownloadRegion(session, region, [&session] { return Checked(session, Control::CheckBoxVerify); });
    } else if (init == 0) {
        success = true;
        if (!slave && !StopBeforePass(session))
            success = VerifyWhole(session, region);
    }

    // Abort is looked at once more after the verify pass: a verify cut short
    // by it has not read everything back.
    const TargetCommand command = slave ? TargetCommand::SlaveUpdate : TargetCommand::Download;
    if (session.AbortRequested) {
        ui.ShowResult("F/W Update Abort.", Colour::Blue, false);
        ui.Outcome({CommandEnd::Aborted, command});
    } else if (Completed(session, success)) {
        ui.ShowResult("Download Success.", Colour::Green, false);
        ui.Outcome({CommandEnd::Succeeded, command});
        if (!slave && ui.ModeIndex() == OnBoard && !verifyOnly)
            RestartDevice(session);
    } else {
        ui.ShowResult("Download Fail!", Colour::Red, false);
        ui.Outcome({CommandEnd::Failed, command});
    }
    timer.ShowElapsed();
}

void RunDownload(Session& session, bool slave)
{
    Operator& ui = session.Ui;
    if (ui.ModeIndex() == OnBoard && session.OnBoardDeviceCount != 1) {
        WarnBoardCount(ui);
        return;
    }
    const bool loadFile = !slave && session.PreloadedTitle.empty();
    std::string path;
    if (loadFile && !ui.ChooseHexFile(path)) {
        ui.Outcome({CommandEnd::NotConfirmed, TargetCommand::Download});
        return;
    }

    DisableBusyControls(ui, true);
    ui.ClearLogForRun();
    if (!loadFile || LoadHexImage(session, path, nullptr))
        ProgramTarget(session, slave);
    RestoreControlsAfterDownload(ui);
    KeepNoDeviceState(session);
}

// Every byte of the region holds the low byte of its address with bit 7
// inverted (for a region at 0x8000); everything outside holds 0xFF.
void FillTestPattern(Session& session, const FlashRegionInfo& region)
{
    session.FlashImage.fill(0xFF);
    for (std::int32_t k = 0; k < region.Length; ++k)
        session.FlashImage[static_cast<std::uint16_t>(region.StartAddress + k)] = static_cast<std::uint8_t>(0x80 + k);
}

// A preloaded image is not read again by Download, so the test pattern must
// not take its place.
class PreloadedImageKeeper {
public:
    explicit PreloadedImageKeeper(Session& session) : session_(session), keep_(!session.PreloadedTitle.empty())
    {
        if (keep_)
            saved_ = session_.FlashImage;
    }
    ~PreloadedImageKeeper()
    {
        if (keep_)
            session_.FlashImage = saved_;
    }
    PreloadedImageKeeper(const PreloadedImageKeeper&) = delete;
    PreloadedImageKeeper& operator=(const PreloadedImageKeeper&) = delete;

private:
    Session& session_;
    const bool keep_;
    FlashBuffer saved_{};
};

void RunFlashTest(Session& session)
{
    Operator& ui = session.Ui;
    DisableBusyControls(ui, false);
    ui.ClearLogForRun();
    {
        RunTimer timer(session);
        const FlashRegionInfo region = WithCaption(session.FlashRegion, "Write...");
        PreloadedImageKeeper keeper(session);
        FillTestPattern(session, region);
        ui.ShowResult("Write...", Colour::Blue, true);
        session.AbortRequested = false;

        bool success = false;
        session.LastStep = RunStep::Init;
        if (InitDevice(session, false, false) == 0) {
            BlockPlan plan = WholeRegionPlan(region, false);
            success = Checked(session, Control::CheckBoxVerifyOnly) || EraseAndWrite(session, region, plan).Success;
        }

        // The verify pass runs whatever the Verify box says.
        if (!StopBeforePass(session) && success)
            success = VerifyWhole(session, region);

        CommandEnd end = CommandEnd::Failed;
        if (session.AbortRequested) {
            ui.ShowResult("Flash Test Abort.", Colour::Blue, false);
            end = CommandEnd::Aborted;
        } else if (Completed(session, success)) {
            ui.ShowResult("Flash Test Success.", Colour::Green, false);
            end = CommandEnd::Succeeded;
        } else {
            ui.ShowResult("Flash Test Fail!", Colour::Red, false);
        }
        ui.Outcome({end, TargetCommand::FlashTest});
        timer.ShowElapsed();
    }
    RestoreControlsAfterFlashTest(ui);
    KeepNoDeviceState(session);
}

}  // namespace

void ButtonDownloadClick(Session& session, bool masterToSlave)
{
    CommandGuard guard(session);
    if (guard.Acquired())
        RunDownload(session, masterToSlave);
}

void BitBtnFlashTestClick(Session& session)
{
    CommandGuard guard(session);
    if (guard.Acquired())
        RunFlashTest(session);
}

void BitBtnRestartClick(Session& session)
{
    CommandGuard guard(session);
    if (guard.Acquired())
        RestartDevice(session);
}

void BitBtnConnectClick(Session& session)
{
    CommandGuard guard(session);
    if (!guard.Acquired())
        return;
    session.LastStep = RunStep::Init;
    StageClock clock(session, Stage::Init);
    ConnectDevice(session);
}

void ButtonClearResultClick(Session& session)
{
    session.Ui.ClearLog();
}

void BitBtn1Click(Session& session)
{
    session.AbortRequested = true;
}

// The mode entry and the init (with its calibration or the slave wait) are
// timed as stages of their own.
int InitDevice(Session& session, bool runHandshake, bool slaveMode)
{
    if (runHandshake && session.Ui.ModeIndex() == OnBoard) {
        StageClock clock(session, Stage::Entry);
        if (EnterDownloadMode(session, slaveMode) == 2)
            return 2;
    }
    StageClock clock(session, Stage::Init);
    return InitTarget(session, slaveMode);
}
