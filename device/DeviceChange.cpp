#include "device/DeviceChange.h"

#include "core/ControlGroups.h"
#include "device/Discovery.h"
#include "device/FlashRegion.h"

namespace {

void ResetReplyState(ReplyStateInfo& reply)
{
    reply.LastReplyCommand = 0;
    reply.LastReplyStatus = -1;
    reply.ReplyVerdict = 0;
    reply.SlaveProgressMode = false;
    reply.AwaitingReply = false;
}

void EnterReady(Session& session)
{
    RefreshDevices(session, true);
    SelectRegionForMode(session);
    ResetReplyState(session.ReplyState);
    session.Ui.ShowResult("Ready.", Colour::Black, true);
    SetDeviceControls(session.Ui, true);
    session.Ui.FocusIfForeground(Control::ButtonDownload);
}

// The flash region, the reply state and the focus stay as they are.
void EnterNoDevice(Session& session)
{
    session.Ui.ShowResult("No Device.", Colour::Gray, true);
    session.Ui.Outcome({CommandEnd::BoardGone});
    SetDeviceControls(session.Ui, false);
    ReleaseDevices(session);
}

}  // namespace

void HidCtrlDeviceChange(Session& session)
{
    if (session.Loop.Terminated())
        return;
    // The probe gives back what was held (an unplugged target is destroyed
    // by its check-in); only when it finds a target is it taken again.
    if (RefreshDevices(session, false))
        EnterReady(session);
    else
        EnterNoDevice(session);
}

void ComboBox1Change(Session& session)
{
    ReleaseDevices(session);
    HidCtrlDeviceChange(session);
    // Also when no target of the new mode is present.
    SelectRegionForMode(session);
}
