#pragma once
#include "core/Session.h"

bool ErasePass(Session& session, const FlashRegionInfo& region);
bool WritePass(Session& session, const FlashRegionInfo& region);
bool VerifyPass(Session& session, const FlashRegionInfo& region);
// Reads the region into flash at the same addresses; the rest of flash is left alone.
bool ReadPass(Session& session, const FlashRegionInfo& region, FlashBuffer& flash);
