#include "operations/Passes.h"

#include "core/Controls.h"
#include "operations/MismatchReport.h"
#include "protocol/Exchange.h"

#include <algorithm>
#include <string>

namespace {

// Status of a read reply whose data differ from the expected bytes it carried.
constexpr int VerifyErrorStatus = 3;

void BeginPass(Session& session, const FlashRegionInfo& region, PassKind kind, std::int32_t total)
{
    session.Ui.SetProgressPass(kind);
    session.Ui.SetProgressRange(0, total);
    session.Ui.SetProgressPosition(0);
    session.Ui.LogLine(region.Caption, Colour::Blue, false);
    session.Ui.LogSeparator();
}

// Abort and application shutdown end a pass after the command in hand.
bool StopRequested(const Session& session)
{
    return session.AbortRequested || session.Loop.Terminated();
}

// The verdict speaks only of data differences; failed commands show in the log.
void LogVerdict(Session& session, const FlashRegionInfo& region, bool mismatch)
{
    std::string line = region.Caption;
    line += mismatch ? "Fail!" : "Pass.";
    session.Ui.LogLine(line, mismatch ? Colour::Red : Colour::Green, false);
    session.Ui.LogSeparator();
}

bool EndPass(Session& session, std::int32_t total, bool success)
{
    if (success)
        session.Ui.SetProgressPosition(total);
    return success;
}

std::uint16_t AddressAt(const FlashRegionInfo& region, std::int32_t offset)
{
    return static_cast<std::uint16_t>((region.StartAddress + offset) & 0xFFFF);
}

// Fills the packet of one write or read chunk with the image bytes at address
// and makes the capture there unable to match them: a reply that never comes
// must show as a difference, not as the stale data of an earlier run.
void PrepareChunk(Session& session, CommandPacket& packet, std::uint8_t command, std::uint16_t address, int length,
                  FlashBuffer& capture)
{
    packet[PacketField::Command] = command;
    packet[PacketField::Status] = 0;
    SetPacketAddress(packet, address);
    packet[PacketField::Length] = static_cast<std::uint8_t>(length);
    for (int k = 0; k < length; ++k) {
        const auto at = static_cast<std::uint16_t>(address + k);
        packet[PacketField::Data + k] = session.FlashImage[at];
        capture[at] = static_cast<std::uint8_t>(~session.FlashImage[at]);
    }
}

// Whether the reply to this chunk brought its data into the capture.
bool ChunkCameBack(const ReplyStateInfo& state, const CommandPacket& packet)
{
    return state.CapturedLength != 0 && state.CapturedCommand == packet[PacketField::Command] &&
           state.CapturedAddress == PacketAddress(packet.data()) &&
           state.CapturedLength == packet[PacketField::Length];
}

bool ChunkMatches(const CommandPacket& packet, const FlashBuffer& capture)
{
    const std::uint16_t address = PacketAddress(packet.data());
    const int length = packet[PacketField::Length];
    for (int k = 0; k < length; ++k) {
        if (packet[PacketField::Data + k] != capture[static_cast<std::uint16_t>(address + k)])
            return false;
    }
    return true;
}

bool ImageMatches(const Session& session, std::uint16_t address, int length)
{
    for (int k = 0; k < length; ++k) {
        const auto at = static_cast<std::uint16_t>(address + k);
        if (session.ReadCapture[at] != session.FlashImage[at])
            return false;
    }
    return true;
}

std::int32_t BlockStart(const BlockPlan& plan, int block)
{
    return block * plan.BlockSize;
}

std::int32_t BlockEnd(const FlashRegionInfo& region, const BlockPlan& plan, int block)
{
    return std::min<std::int32_t>((block + 1) * plan.BlockSize, region.Length);
}

// The bytes of the selected blocks: the progress bar's range.
std::int32_t SelectedBytes(const FlashRegionInfo& region, const BlockPlan& plan)
{
    std::int32_t bytes = 0;
    for (int b = 0; b < plan.Count(); ++b) {
        if (plan.Selected[b])
            bytes += BlockEnd(region, plan, b) - BlockStart(plan, b);
    }
    return bytes;
}

// The chunks of the selected blocks: each run of selected blocks in chunks of
// at most one packet's data, so the whole region is one run of 57-byte chunks
// and a chunk never reaches into a block that is left alone.
class ChunkWalk {
public:
    ChunkWalk(const FlashRegionInfo& region, const BlockPlan& plan) : region_(region), plan_(plan) {}

    bool Next(std::int32_t& offset, int& length)
    {
        if (offset_ >= runEnd_ && !NextRun())
            return false;
        offset = offset_;
        length = std::min<std::int32_t>(runEnd_ - offset_, PacketDataCapacity);
        offset_ += length;
        return true;
    }

private:
    bool NextRun()
    {
        int b = block_;
        while (b < plan_.Count() && !plan_.Selected[b])
            ++b;
        if (b >= plan_.Count())
            return false;
        offset_ = BlockStart(plan_, b);
        while (b < plan_.Count() && plan_.Selected[b])
            ++b;
        block_ = b;
        runEnd_ = BlockEnd(region_, plan_, b - 1);
        return offset_ < runEnd_;
    }

    const FlashRegionInfo& region_;
    const BlockPlan& plan_;
    int block_ = 0;
    std::int32_t offset_ = 0;
    std::int32_t runEnd_ = 0;
};

// A chunk that need not be written: all 0xFF, in blocks this run has erased.
bool BlankInErasedBlocks(const Session& session, const FlashRegionInfo& region, const BlockPlan& plan,
                         std::int32_t offset, int length)
{
    for (int b = offset / plan.BlockSize; b <= (offset + length - 1) / plan.BlockSize; ++b) {
        if (!plan.Erased[b])
            return false;
    }
    for (int k = 0; k < length; ++k) {
        if (session.FlashImage[AddressAt(region, offset + k)] != 0xFF)
            return false;
    }
    return true;
}

}  // namespace

int BlockPlan::SelectedCount() const
{
    return static_cast<int>(std::count(Selected.begin(), Selected.end(), std::uint8_t{1}));
}

BlockPlan WholeRegionPlan(const FlashRegionInfo& region, bool skipBlank)
{
    BlockPlan plan;
    plan.BlockSize = region.EraseBlockSize;
    const std::int32_t blocks =
        region.Length > 0 ? (region.Length + region.EraseBlockSize - 1) / region.EraseBlockSize : 0;
    plan.Selected.assign(static_cast<std::size_t>(blocks), 1);
    plan.Erased.assign(static_cast<std::size_t>(blocks), 0);
    plan.SkipBlank = skipBlank;
    return plan;
}

bool ErasePass(Session& session, const FlashRegionInfo& region, BlockPlan& plan)
{
    BeginPass(session, region, PassKind::Erase, SelectedBytes(region, plan));
    CommandPacket packet{};
    bool success = true;
    std::int32_t progress = 0;
    for (int b = 0; b < plan.Count(); ++b) {
        if (!plan.Selected[b])
            continue;
        packet[PacketField::Command] = CmdEraseBlock;
        packet[PacketField::Status] = 0;
        SetPacketAddress(packet, AddressAt(region, BlockStart(plan, b)));
        packet[PacketField::Length] = 0;
        progress += plan.BlockSize;
        if (ExchangeCommand(session, packet) == 0) {
            plan.Erased[b] = 1;
            ++session.Counts.BlocksErased;
        } else {
            success = false;
        }
        session.Ui.SetProgressPosition(progress);
        if (StopRequested(session) || !success)
            break;
    }
    session.Ui.LogSeparator();
    return EndPass(session, SelectedBytes(region, plan), success);
}

bool ErasePass(Session& session, const FlashRegionInfo& region)
{
    BlockPlan plan = WholeRegionPlan(region, false);
    return ErasePass(session, region, plan);
}

namespace {

// The write and verify passes: one command per chunk, each chunk compared
// with the data the reply brought into the capture. goOn decides after each
// command, from its result and the success so far, whether the pass continues.
// skipBlank: the write pass leaves out blank chunks in erased blocks.
template <typename GoOn>
PassResult ChunkPass(Session& session, const FlashRegionInfo& region, const BlockPlan& plan, std::uint8_t command,
                     FlashBuffer& capture, GoOn goOn)
{
    const bool write = command == CmdWrite;
    const std::int32_t total = SelectedBytes(region, plan);
    BeginPass(session, region, write ? PassKind::Write : PassKind::Verify, total);
    CommandPacket packet{};
    ChunkWalk walk(region, plan);
    PassResult pass;
    int chunks = 0;
    int skipped = 0;
    std::int32_t progress = 0;
    std::int32_t offset = 0;
    int length = 0;
    while (walk.Next(offset, length)) {
        ++chunks;
        progress += length;
        if (write && plan.SkipBlank && BlankInErasedBlocks(session, region, plan, offset, length)) {
            ++skipped;
            session.Ui.SetProgressPosition(progress);
            continue;
        }
        PrepareChunk(session, packet, command, AddressAt(region, offset), length, capture);
        const int result = ExchangeCommand(session, packet);
        ++(write ? session.Counts.ChunksWritten : session.Counts.ChunksRead);
        if (result != 0) {
            pass.Success = false;
            if (write || result != VerifyErrorStatus)
                pass.CommandFailed = true;
        }
        // A chunk without data back is a difference too, but there are no
        // captured bytes to show for it.
        const bool cameBack = ChunkCameBack(session.ReplyState, packet);
        if (!cameBack || !ChunkMatches(packet, capture)) {
            if (cameBack)
                ReportMismatches(session, packet, Colour::Gray, Colour::Green, Colour::Red, write);
            else
                ReportNoData(session, packet, Colour::Red);
            pass.Success = false;
            pass.Mismatch = true;
        }
        session.Ui.SetProgressPosition(progress);
        if (StopRequested(session) || !goOn(result, pass.Success))
            break;
    }
    session.Ui.LogSeparator();
    LogVerdict(session, region, pass.Mismatch);
    if (write && plan.SkipBlank) {
        session.Counts.ChunksSkipped += skipped;
        session.Ui.LogLine("Blank chunks skipped: " + std::to_string(skipped) + " of " + std::to_string(chunks) + ".",
                           Colour::Gray, false);
    }
    EndPass(session, total, pass.Success);
    return pass;
}

// A failed command or a difference ends the write pass after that chunk.
bool WriteGoesOn(int, bool success)
{
    return success;
}

// Verify Only reads the whole region and reports every difference; it stops
// only on a result other than success or the verify-error status.
auto VerifyGoesOn(const Session& session)
{
    return [&session](int result, bool success) {
        return session.Ui.IsChecked(Control::CheckBoxVerifyOnly) ? (result == 0 || result == VerifyErrorStatus)
                                                                   : success;
    };
}

}  // namespace

bool WritePass(Session& session, const FlashRegionInfo& region)
{
    return WritePass(session, region, WholeRegionPlan(region, false)).Success;
}

PassResult WritePass(Session& session, const FlashRegionInfo& region, const BlockPlan& plan)
{
    return ChunkPass(session, region, plan, CmdWrite, session.WriteEchoCapture, WriteGoesOn);
}

bool VerifyPass(Session& session, const FlashRegionInfo& region)
{
    return VerifyPass(session, region, WholeRegionPlan(region, false)).Success;
}

PassResult VerifyPass(Session& session, const FlashRegionInfo& region, const BlockPlan& plan)
{
    return ChunkPass(session, region, plan, CmdRead, session.ReadCapture, VerifyGoesOn(session));
}

namespace {

// One plain read of at most a packet's data, as ReadPass sends it; the data
// go into flash at their addresses. False when none came back.
bool ReadChunk(Session& session, CommandPacket& packet, std::uint16_t address, int length, FlashBuffer& flash)
{
    packet[PacketField::Command] = CmdRead;
    SetPacketAddress(packet, address);
    packet[PacketField::Status] = 0;
    packet[PacketField::Length] = static_cast<std::uint8_t>(length);
    std::fill(packet.begin() + PacketField::Data, packet.begin() + PacketField::Checksum, 0);
    // A target that compares what a read carries answers the verify-error
    // status when its flash is not all zero; the data are its flash all the same.
    const int result = ExchangeCommand(session, packet);
    if ((result != 0 && result != VerifyErrorStatus) || !ChunkCameBack(session.ReplyState, packet))
        return false;
    std::copy_n(session.ReadCapture.begin() + address, length, flash.begin() + address);
    return true;
}

}  // namespace

bool ReadBytes(Session& session, std::uint16_t address, int length, FlashBuffer& flash)
{
    CommandPacket packet{};
    for (int offset = 0; offset < length;) {
        const int chunk = std::min(length - offset, PacketDataCapacity);
        const auto at = static_cast<std::uint16_t>(address + offset);
        if (at + chunk > 0x10000 || StopRequested(session) || !ReadChunk(session, packet, at, chunk, flash))
            return false;
        offset += chunk;
    }
    return true;
}

bool ReadPass(Session& session, const FlashRegionInfo& region, FlashBuffer& flash)
{
    BeginPass(session, region, PassKind::Read, region.Length);
    // Data bytes of zero, as the calibration reads: a plain read that expects nothing.
    CommandPacket packet{};
    packet[PacketField::Command] = CmdRead;
    const BlockPlan plan = WholeRegionPlan(region, false);
    ChunkWalk walk(region, plan);
    bool success = true;
    std::int32_t offset = 0;
    int length = 0;
    while (walk.Next(offset, length)) {
        const std::uint16_t address = AddressAt(region, offset);
        SetPacketAddress(packet, address);
        packet[PacketField::Status] = 0;
        packet[PacketField::Length] = static_cast<std::uint8_t>(length);
        std::fill(packet.begin() + PacketField::Data, packet.begin() + PacketField::Checksum, 0);
        // A target that compares what a read carries answers the verify-error
        // status when its flash is not all zero; the data are its flash all the same.
        const int result = ExchangeCommand(session, packet);
        if (result != 0 && result != VerifyErrorStatus)
            success = false;
        else
            std::copy_n(session.ReadCapture.begin() + address, length, flash.begin() + address);
        session.Ui.SetProgressPosition(offset + length);
        if (StopRequested(session) || !success)
            break;
    }
    session.Ui.LogSeparator();
    LogVerdict(session, region, !success);
    return EndPass(session, region.Length, success);
}

bool ReadForUpdatePass(Session& session, const FlashRegionInfo& region, BlockPlan& plan)
{
    BeginPass(session, region, PassKind::Read, region.Length);
    std::fill(plan.Selected.begin(), plan.Selected.end(), std::uint8_t{0});
    // Plain reads, with data bytes of zero as ReadPass sends them: a block
    // that differs is no error, and must not show as the target's
    // verify-error status. The data that come back decide.
    CommandPacket packet{};
    bool success = true;
    bool stopped = false;
    for (int b = 0; b < plan.Count(); ++b) {
        if (stopped || !success) {
            plan.Selected[b] = 1;  // not read: not known to hold the image
            continue;
        }
        const std::int32_t end = BlockEnd(region, plan, b);
        for (std::int32_t offset = BlockStart(plan, b); offset < end;) {
            const int length = std::min<std::int32_t>(end - offset, PacketDataCapacity);
            const std::uint16_t address = AddressAt(region, offset);
            PrepareChunk(session, packet, CmdRead, address, length, session.ReadCapture);
            std::fill(packet.begin() + PacketField::Data, packet.begin() + PacketField::Checksum, 0);
            offset += length;
            const int result = ExchangeCommand(session, packet);
            ++session.Counts.ChunksRead;
            const bool cameBack = ChunkCameBack(session.ReplyState, packet);
            if ((result != 0 && result != VerifyErrorStatus) || !cameBack) {
                success = false;
                plan.Selected[b] = 1;
            } else if (!ImageMatches(session, address, length)) {
                plan.Selected[b] = 1;  // the rest of the block is not needed
            }
            session.Ui.SetProgressPosition(plan.Selected[b] ? end : offset);
            stopped = StopRequested(session);
            if (stopped || plan.Selected[b]) {
                if (stopped && offset < end)
                    plan.Selected[b] = 1;
                break;
            }
        }
    }
    session.Ui.LogSeparator();
    LogVerdict(session, region, !success);
    return EndPass(session, region.Length, success);
}
