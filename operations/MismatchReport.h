#pragma once
#include "core/Colour.h"
#include "core/Session.h"
#include "protocol/CommandPacket.h"

// Hex dump of a chunk whose captured data differ from what was sent.
void ReportMismatches(Session& session, const CommandPacket& packet, Colour sentColour, Colour matchColour,
                      Colour differenceColour, bool write);

// The line for a chunk whose reply brought no data back (no reply, a reply
// for another command or range, the target gone): there is nothing to dump.
void ReportNoData(Session& session, const CommandPacket& packet, Colour colour);
