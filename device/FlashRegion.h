#pragma once
#include "core/Session.h"

// The region of the mode now selected in the mode selector.
FlashRegionInfo RegionForMode(int modeIndex);
// Sets the global FlashRegion from the mode selector.
void SelectRegionForMode(Session& session);
// The region under another caption, the pass's line in the log.
FlashRegionInfo WithCaption(const FlashRegionInfo& region, const char* caption);
