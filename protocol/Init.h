#pragma once
#include "core/Session.h"

#include <cstdint>

// The slave-update wait, or the init command and the pacing calibration.
// (InitDevice in operations/Commands.h enters the download mode first.)
int InitTarget(Session& session, bool slaveMode);
int AwaitSlaveProgress(Session& session, std::uint8_t command);
void ConnectDevice(Session& session);
