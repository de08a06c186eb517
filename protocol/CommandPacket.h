#pragma once
#include <array>
#include <cstdint>

// The 64-byte report of the download protocol, the same layout both ways:
// report ID 5, command, flag or status, address (little-endian), length,
// 57 data bytes, checksum.
using CommandPacket = std::array<std::uint8_t, 64>;

inline constexpr std::uint8_t CmdInit = 0x80;
inline constexpr std::uint8_t CmdEraseBlock = 0x81;
inline constexpr std::uint8_t CmdWrite = 0x82;
inline constexpr std::uint8_t CmdRead = 0x83;
inline constexpr std::uint8_t CmdRestart = 0x84;
inline constexpr std::uint8_t CmdSlaveDone = 0xF0;  // replies only
inline constexpr std::uint8_t CmdFiller = 0xFF;

inline constexpr std::uint8_t DownloadReportID = 5;
inline constexpr int PacketDataCapacity = 57;

namespace PacketField {
inline constexpr int ReportID = 0;
inline constexpr int Command = 1;
inline constexpr int Status = 2;  // flag in a command, status in a reply
inline constexpr int AddressLow = 3;
inline constexpr int AddressHigh = 4;
inline constexpr int Length = 5;
inline constexpr int Data = 6;
inline constexpr int Checksum = 63;
}  // namespace PacketField

// Low 8 bits of the sum of bytes 0 to 62.
inline std::uint8_t PacketChecksum(const std::uint8_t* packet)
{
    std::uint8_t sum = 0;
    for (int i = 0; i < PacketField::Checksum; ++i)
        sum = static_cast<std::uint8_t>(sum + packet[i]);
    return sum;
}
inline std::uint8_t PacketChecksum(const CommandPacket& packet) { return PacketChecksum(packet.data()); }

inline std::uint16_t PacketAddress(const std::uint8_t* packet)
{
    return static_cast<std::uint16_t>(packet[PacketField::AddressLow] | (packet[PacketField::AddressHigh] << 8));
}
inline void SetPacketAddress(CommandPacket& packet, std::uint16_t address)
{
    packet[PacketField::AddressLow] = static_cast<std::uint8_t>(address & 0xFF);
    packet[PacketField::AddressHigh] = static_cast<std::uint8_t>(address >> 8);
}
