#pragma once
#include "core/Colour.h"
#include "core/Session.h"
#include "protocol/CommandPacket.h"

// Hex dump of a chunk whose captured data differ from what was sent.
void ReportMismatches(Session& session, const CommandPacket& packet, Colour sentColour, Colour matchColour,
                      Colour differenceColour, bool write);
