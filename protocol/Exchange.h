#pragma once
#include "core/Session.h"
#include "protocol/CommandPacket.h"

// Completes the packet in place (report ID, checksum, restart delay), writes
// it with PacingCount filler reports and waits up to 3000 ms for the reply.
// Returns -1 for no usable reply, else the device's status byte (0..255).
int ExchangeCommand(Session& session, CommandPacket& packet);
