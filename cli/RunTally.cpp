/*
 * Wraps the session's handlers for device changes and incoming reports, comparing the reply state
 * before and after each call to count what failed in a run. The callbacks keep references to
 * session and tally, so both have to live as long as the controller can call them.
 */
#include "cli/RunTally.h"

#include "core/Session.h"
#include "device/DeviceChange.h"
#include "hid/HidController.h"
#include "protocol/CommandPacket.h"
#include "protocol/ReplyHandler.h"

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
        // Taken before the handler changes the state. A report that comes after the verdict is
        // therefore not counted again.
        const bool judging = state.AwaitingReply && !state.SlaveProgressMode && state.ReplyVerdict == 0;
        HidCtrlDeviceData(session, device, reportId, data, size);
        if (!judging)
            return;
        // A verdict still at 0 counts nothing; an accepted reply counts as a failure when its
        // status is not 0.
        if (state.ReplyVerdict < 0 || (state.ReplyVerdict > 0 && state.LastReplyStatus != 0))
            ++tally.Failures;
        if (state.ReplyVerdict > 0 && state.LastReplyCommand == CmdInit)
            tally.InitStatus = state.LastReplyStatus;
        if (state.ReplyVerdict > 0 && state.LastReplyCommand == CmdRestart)
            tally.RestartStatus = state.LastReplyStatus;
    };
}
