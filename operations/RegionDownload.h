#pragma once
// The erase, write and verify passes of a download as its options ask, and
// of the flash test, each timed as a stage of the command.
#include "core/Session.h"
#include "operations/Passes.h"

#include <functional>

// The plan's blocks erased, then written when every erase succeeded. Nothing
// is started after an abort.
PassResult EraseAndWrite(Session& session, const FlashRegionInfo& region, BlockPlan& plan);
// The plan's blocks read back under the caption "Read...".
PassResult VerifyBlocks(Session& session, const FlashRegionInfo& region, const BlockPlan& plan);

// Programs the region with the image as session.Download asks: the whole
// region, or with Update only the blocks that differ, followed once by a
// full download when the update leaves a difference. With verify the region
// has been read back equal when it returns true; verify is asked once the
// passes that write have run.
bool DownloadRegion(Session& session, const FlashRegionInfo& region, const std::function<bool()>& verify);
