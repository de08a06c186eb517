#pragma once
// The station's lines as text, for the terminal's screen and the window's
// notices alike.
#include "run/station/Station.h"

#include <string>

// One plain line of an event: "14:03:07 slot 2 QZ47SIM0002: PASS Download Success. (1.60 s)".
std::string StationEventLine(const StationEvent& event, const std::string& time);
// One slot's line of the screen.
std::string SlotLine(const SlotView& slot);
// "Passed 7  Failed 1  Refused 0  Yield 87.5%  (attempts 9)".
std::string CountsLine(const StationCounts& counts);
