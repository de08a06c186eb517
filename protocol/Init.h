#pragma once
#include "core/Session.h"

#include <cstdint>

// Mode entry (On Board, when runHandshake), then either the slave-update wait
// or the init command and the pacing calibration.
int InitDevice(Session& session, bool runHandshake, bool slaveMode);
int AwaitSlaveProgress(Session& session, std::uint8_t command);
void ConnectDevice(Session& session);
