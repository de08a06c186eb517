#pragma once
#include "core/Session.h"

bool ErasePass(Session& session, const FlashRegionInfo& region);
bool WritePass(Session& session, const FlashRegionInfo& region);
bool VerifyPass(Session& session, const FlashRegionInfo& region);
