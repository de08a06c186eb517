#pragma once
#include "core/Session.h"

class HidDevice;

// One walk over all HID interfaces; keep false checks everything back in.
bool RefreshDevices(Session& session, bool keep);
bool HidCtrlEnumerate(Session& session, HidDevice& hidDev, int idx);
bool HasDownloadReport(HidDevice& device);
void ReleaseDevices(Session& session);
