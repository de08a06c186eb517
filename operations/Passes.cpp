#include "operations/Passes.h"

#include "core/Controls.h"
#include "operations/MismatchReport.h"
#include "protocol/Exchange.h"

#include <algorithm>
#include <string>

namespace {

// Status of a read reply whose data differ from the expected bytes it carried.
constexpr int VerifyErrorStatus = 3;

void BeginPass(Session& session, const FlashRegionInfo& region, PassKind kind)
{
    session.Ui.SetProgressPass(kind);
    session.Ui.SetProgressRange(0, region.Length);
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

bool EndPass(Session& session, const FlashRegionInfo& region, bool success)
{
    if (success)
        session.Ui.SetProgressPosition(region.Length);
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

// Write and verify walk the region in chunks of at most one packet's data.
struct ChunkWalk {
    std::int32_t Offset = 0;
    std::int32_t Remaining = 0;

    int Next()
    {
        const int length = std::min<std::int32_t>(Remaining, PacketDataCapacity);
        Remaining -= length;
        Offset += length;
        return length;
    }
};

}  // namespace

bool ErasePass(Session& session, const FlashRegionInfo& region)
{
    BeginPass(session, region, PassKind::Erase);
    CommandPacket packet{};
    bool success = true;
    for (std::int32_t offset = 0; offset < region.Length;) {
        packet[PacketField::Command] = CmdEraseBlock;
        packet[PacketField::Status] = 0;
        SetPacketAddress(packet, AddressAt(region, offset));
        packet[PacketField::Length] = 0;
        offset += region.EraseBlockSize;
        if (ExchangeCommand(session, packet) != 0)
            success = false;
        session.Ui.SetProgressPosition(offset);
        if (StopRequested(session) || !success)
            break;
    }
    session.Ui.LogSeparator();
    return EndPass(session, region, success);
}

namespace {

// The write and verify passes: one command per chunk, each chunk compared
// with the data the reply brought into the capture. goOn decides after each
// command, from its result and the success so far, whether the pass continues.
template <typename GoOn>
bool ChunkPass(Session& session, const FlashRegionInfo& region, std::uint8_t command, FlashBuffer& capture,
               GoOn goOn)
{
    BeginPass(session, region, command == CmdWrite ? PassKind::Write : PassKind::Verify);
    CommandPacket packet{};
    ChunkWalk walk{0, region.Length};
    bool success = true;
    bool mismatch = false;
    while (walk.Offset < region.Length) {
        const std::uint16_t address = AddressAt(region, walk.Offset);
        PrepareChunk(session, packet, command, address, walk.Next(), capture);
        const int result = ExchangeCommand(session, packet);
        if (result != 0)
            success = false;
        // A chunk without data back is a difference too, but there are no
        // captured bytes to show for it.
        const bool cameBack = ChunkCameBack(session.ReplyState, packet);
        if (!cameBack || !ChunkMatches(packet, capture)) {
            if (cameBack)
                ReportMismatches(session, packet, Colour::Gray, Colour::Green, Colour::Red, command == CmdWrite);
            else
                ReportNoData(session, packet, Colour::Red);
            success = false;
            mismatch = true;
        }
        session.Ui.SetProgressPosition(walk.Offset);
        if (StopRequested(session) || !goOn(result, success))
            break;
    }
    session.Ui.LogSeparator();
    LogVerdict(session, region, mismatch);
    return EndPass(session, region, success);
}

}  // namespace

bool WritePass(Session& session, const FlashRegionInfo& region)
{
    // A failed command or a difference ends the pass after that chunk.
    return ChunkPass(session, region, CmdWrite, session.WriteEchoCapture,
                     [](int, bool success) { return success; });
}

bool VerifyPass(Session& session, const FlashRegionInfo& region)
{
    // Verify Only reads the whole region and reports every difference; it
    // stops only on a result other than success or the verify-error status.
    return ChunkPass(session, region, CmdRead, session.ReadCapture, [&session](int result, bool success) {
        return session.Ui.IsChecked(Control::CheckBoxVerifyOnly) ? (result == 0 || result == VerifyErrorStatus)
                                                                   : success;
    });
}

bool ReadPass(Session& session, const FlashRegionInfo& region, FlashBuffer& flash)
{
    BeginPass(session, region, PassKind::Read);
    // Data bytes of zero, as the calibration reads: a plain read that expects nothing.
    CommandPacket packet{};
    packet[PacketField::Command] = CmdRead;
    ChunkWalk walk{0, region.Length};
    bool success = true;
    while (walk.Offset < region.Length) {
        const std::uint16_t address = AddressAt(region, walk.Offset);
        const int length = walk.Next();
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
        session.Ui.SetProgressPosition(walk.Offset);
        if (StopRequested(session) || !success)
            break;
    }
    session.Ui.LogSeparator();
    LogVerdict(session, region, !success);
    return EndPass(session, region, success);
}
