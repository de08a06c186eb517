#pragma once
#include "core/Session.h"

#include <cstdint>
#include <vector>

// The erase blocks of a region that a download works on, and which of them
// this run has erased: only there may a blank chunk be left unwritten, since
// anywhere else the old data would survive under it.
struct BlockPlan {
    std::int32_t BlockSize = 4096;
    std::vector<std::uint8_t> Selected;  // one per block of the region
    std::vector<std::uint8_t> Erased;    // set by the erase pass, per command that succeeded
    bool SkipBlank = false;

    int Count() const { return static_cast<int>(Selected.size()); }
    int SelectedCount() const;
};

// Every block of the region selected, none erased yet.
BlockPlan WholeRegionPlan(const FlashRegionInfo& region, bool skipBlank);

// How a write or verify pass ended: Success as the passes return it;
// Mismatch when data differed; CommandFailed when a command failed (no reply,
// an error status other than the verify-error status).
struct PassResult {
    bool Success = true;
    bool Mismatch = false;
    bool CommandFailed = false;
};

// The whole region.
bool ErasePass(Session& session, const FlashRegionInfo& region);
bool WritePass(Session& session, const FlashRegionInfo& region);
bool VerifyPass(Session& session, const FlashRegionInfo& region);
// Reads the region into flash at the same addresses; the rest of flash is left alone.
bool ReadPass(Session& session, const FlashRegionInfo& region, FlashBuffer& flash);
// Reads length bytes from address as ReadPass reads, without a pass of its
// own (no caption, no progress): false when a read got no data back.
bool ReadBytes(Session& session, std::uint16_t address, int length, FlashBuffer& flash);

// The selected blocks of the plan. Chunks stop at the end of a run of
// selected blocks, so a chunk never reaches into a block left alone. The erase
// pass marks each block it erased; the write pass leaves out a chunk of all
// 0xFF when plan.SkipBlank is set and every block it touches was erased.
bool ErasePass(Session& session, const FlashRegionInfo& region, BlockPlan& plan);
PassResult WritePass(Session& session, const FlashRegionInfo& region, const BlockPlan& plan);
PassResult VerifyPass(Session& session, const FlashRegionInfo& region, const BlockPlan& plan);

// Reads each block of the region and compares it with the image, a block up
// to its first difference: plan.Selected is set for every block that differs.
// Returns false when a read failed; a stop for Abort returns true with the
// blocks not reached marked as differing.
bool ReadForUpdatePass(Session& session, const FlashRegionInfo& region, BlockPlan& plan);
