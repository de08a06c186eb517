/*
 * Brings a flash region to the image, either by rewriting all of it or by rewriting just the
 * blocks that differ. One BlockPlan carries the decisions from pass to pass: the read for update
 * selects blocks, the erase marks those it cleared, and the write uses both to choose its chunks.
 * The verify callback is consulted only after a successful write. An update that ends in a data
 * mismatch falls back to one full download.
 */
#include "operations/RegionDownload.h"

#include "operations/CommandScope.h"
#include "device/FlashRegion.h"
#include "operations/StageClock.h"

#include <algorithm>
#include <cstdio>

namespace {

PassResult Stopped()
{
    // All three false: not a success, yet no mismatch either, so a stop cannot set off the full
    // download in Update.
    return PassResult{false, false, false};
}

bool FullDownload(Session& session, const FlashRegionInfo& region, const std::function<bool()>& verify)
{
    BlockPlan plan = WholeRegionPlan(region, session.Download.SkipBlank);
    bool success = EraseAndWrite(session, region, plan).Success;
    if (!StopBeforePass(session) && success && verify())
        success = VerifyBlocks(session, region, plan).Success;
    return success;
}

void LogBlock(Session& session, const FlashRegionInfo& region, const BlockPlan& plan, int block)
{
    const std::int32_t start = region.StartAddress + block * plan.BlockSize;
    // The last block may be short: with start 0, length 0x2800 and 4096-byte blocks, block 2 is
    // shown as 2000-27FF.
    const std::int32_t end = std::min(start + plan.BlockSize, region.StartAddress + region.Length) - 1;
    char line[96];
    std::snprintf(line, sizeof line, "Block %04X-%04X: %s", static_cast<unsigned>(start & 0xFFFF),
                  static_cast<unsigned>(end & 0xFFFF),
                  plan.Selected[block] ? "differs from the image, rewritten." : "holds the image, kept.");
    session.Ui.LogLine(line, Colour::Gray, false);
}

// What the read for update found: plan.Selected holds the blocks to rewrite.
// False when the read failed or the run was stopped.
bool FindChangedBlocks(Session& session, const FlashRegionInfo& region, BlockPlan& plan)
{
    session.LastStep = RunStep::Read;
    bool read = false;
    {
        StageClock clock(session, Stage::ReadForUpdate);
        read = ReadForUpdatePass(session, WithCaption(region, "Read for update..."), plan);
    }
    // A stopped read returns true with the unread blocks selected, so without the second test they
    // would be logged as differing.
    if (!read || StopBeforePass(session))
        return false;
    for (int b = 0; b < plan.Count(); ++b)
        LogBlock(session, region, plan, b);
    session.Counts.BlocksKept = plan.Count() - plan.SelectedCount();
    session.Ui.LogSeparator();
    return true;
}

bool Update(Session& session, const FlashRegionInfo& region, const std::function<bool()>& verify)
{
    // Blank chunks may be left out of the blocks the update erases.
    BlockPlan plan = WholeRegionPlan(region, true);
    if (!FindChangedBlocks(session, region, plan))
        return false;
    // Nothing differs, so nothing is erased or written and the verify callback is not asked.
    if (plan.SelectedCount() == 0)
        return true;

    PassResult result = EraseAndWrite(session, region, plan);
    if (!StopBeforePass(session) && result.Success && verify())
        result = VerifyBlocks(session, region, plan);
    // Only a mismatch without a failed command or a stop goes on to the full download, for example
    // a write echo that differs although its command returned 0.
    if (result.Success || StopBeforePass(session) || result.CommandFailed || !result.Mismatch)
        return result.Success;

    // A block that read back other than written: the whole region once more,
    // as a download without update makes it; only that result counts.
    session.Counts.FullDownloadFollowed = true;
    session.Ui.LogLine("Update: the flash differs from the image after the update; a full download of the region "
                       "follows.",
                       Colour::Blue, false);
    session.Ui.LogSeparator();
    return FullDownload(session, region, verify);
}

}  // namespace

PassResult EraseAndWrite(Session& session, const FlashRegionInfo& region, BlockPlan& plan)
{
    if (StopBeforePass(session))
        return Stopped();
    session.LastStep = RunStep::Erase;
    bool erased = false;
    {
        StageClock clock(session, Stage::Erase);
        erased = ErasePass(session, region, plan);
    }
    if (!erased)
        return PassResult{false, false, true};
    // An erase stopped by an abort can return true with later blocks not erased; the write must
    // not start on those.
    if (StopBeforePass(session))
        return Stopped();
    session.LastStep = RunStep::Write;
    StageClock clock(session, Stage::Write);
    return WritePass(session, region, plan);
}

// Reads just the selected blocks; those an update kept were already compared in its first read.
PassResult VerifyBlocks(Session& session, const FlashRegionInfo& region, const BlockPlan& plan)
{
    session.LastStep = RunStep::Verify;
    StageClock clock(session, Stage::Verify);
    const PassResult result = VerifyPass(session, WithCaption(region, "Read..."), plan);
    session.Ui.LogSeparator();
    return result;
}

bool DownloadRegion(Session& session, const FlashRegionInfo& region, const std::function<bool()>& verify)
{
    return session.Download.Update ? Update(session, region, verify) : FullDownload(session, region, verify);
}
