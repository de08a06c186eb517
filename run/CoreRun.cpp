#include "run/CoreRun.h"

#include "core/Reporting.h"
#include "core/Session.h"
#include "device/DeviceChange.h"
#include "hid/HidController.h"
#include "image/HexReader.h"
#include "operations/Commands.h"
#include "operations/FlashCommands.h"
#include "protocol/CommandPacket.h"
#include "protocol/ReplyHandler.h"
#include "run/RunOperator.h"

#include <algorithm>

void RunTally::BeginRun()
{
    Failures = 0;
    InitStatus = -1;
    RestartStatus = -1;
}

void RunTally::Into(RunRecord& record, int noResponses) const
{
    record.Failures = Failures + noResponses;
    record.InitStatus = InitStatus;
    record.RestartStatus = RestartStatus;
}

void BindRun(HidController& hid, Session& session, RunTally& tally)
{
    hid.OnDeviceChange = [&tally, &session] {
        const bool awaiting = session.ReplyState.AwaitingReply;
        HidCtrlDeviceChange(session);
        if (awaiting && session.DownloadDevice == nullptr)
            ++tally.Failures;  // the target went away under an exchange
        ++tally.Changes;
    };
    hid.OnDeviceData = [&tally, &session](HidDevice& device, std::uint8_t reportId, const std::uint8_t* data,
                                          std::uint16_t size) {
        const ReplyStateInfo& state = session.ReplyState;
        const bool judging = state.AwaitingReply && !state.SlaveProgressMode && state.ReplyVerdict == 0;
        HidCtrlDeviceData(session, device, reportId, data, size);
        if (!judging)
            return;
        if (state.ReplyVerdict < 0 || (state.ReplyVerdict > 0 && state.LastReplyStatus != 0))
            ++tally.Failures;
        if (state.ReplyVerdict > 0 && state.LastReplyCommand == CmdInit)
            tally.InitStatus = state.LastReplyStatus;
        if (state.ReplyVerdict > 0 && state.LastReplyCommand == CmdRestart)
            tally.RestartStatus = state.LastReplyStatus;
    };
}

void RunCoreCommand(Session& session, TargetCommand command, const std::string& hexFile, FlashBuffer& readBack,
                    const DownloadSettings& download)
{
    session.Download = download;
    switch (command) {
    case TargetCommand::Download: ButtonDownloadClick(session, false); break;
    case TargetCommand::SlaveUpdate: ButtonDownloadClick(session, true); break;
    case TargetCommand::FlashTest: BitBtnFlashTestClick(session); break;
    case TargetCommand::Restart: BitBtnRestartClick(session); break;
    case TargetCommand::Connect: BitBtnConnectClick(session); break;
    case TargetCommand::Read: ReadFlashCommand(session, readBack); break;
    case TargetCommand::Erase: EraseFlashCommand(session); break;
    case TargetCommand::Verify: VerifyFlashCommand(session, hexFile); break;
    }
}

void RecordRun(RunRecord& record, const RunOperator& ui, const Session& session, const RunTally& tally,
               int commands)
{
    record.Results = ui.Results();
    record.ResultColour = ui.ResultColour();
    record.Boxes = ui.Boxes();
    record.Outcomes = ui.Outcomes();
    const std::string& label = ui.TimeLabel();
    record.Elapsed = label == "---" || label == "Running..." ? ElapsedText(record.ElapsedMs) : label;
    record.Commands = commands;
    tally.Into(record, ui.NoResponses());
    record.PresentAtEnd = session.DownloadDevice != nullptr;
    record.Step = RunStepName(session.LastStep);
    record.Stages = session.Stages;
    record.Counts = session.Counts;
    if ((record.Command == TargetCommand::Download || record.Command == TargetCommand::Verify) &&
        Began(record.Outcomes, record.Command))
        record.Checksum = ChecksumText(ImageChecksum(session.FlashImage));
}
