#pragma once
#include "core/Session.h"

// Selects the target anew and shows Ready or No Device.
void HidCtrlDeviceChange(Session& session);
void ComboBox1Change(Session& session);
