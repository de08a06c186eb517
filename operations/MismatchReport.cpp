#include "operations/MismatchReport.h"

#include "core/Controls.h"
#include "core/Reporting.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace {

constexpr int GroupSize = 16;
// Each byte of a hex dump is two digits and a space.
constexpr std::size_t DigitsPerByte = 2;
constexpr std::size_t CharsPerByte = 3;

using Group = std::array<std::uint8_t, GroupSize>;

// The captured bytes of one group; addresses wrap within the 64 KB space.
Group CapturedGroup(const FlashBuffer& capture, std::uint16_t address, int length)
{
    Group bytes{};
    for (int k = 0; k < length; ++k)
        bytes[k] = capture[static_cast<std::uint16_t>(address + k)];
    return bytes;
}

std::string Prefixed(const char* format, std::uint16_t address)
{
    char text[32];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(address));
    return text;
}

// Captured line of a differing group. With detail the line is in the match
// colour and only its prefix and the digits of differing bytes turn red.
void LogCapturedLine(Operator& ui, std::uint16_t address, const std::uint8_t* sent, const Group& captured,
                     int length, bool detail, Colour matchColour, Colour differenceColour)
{
    const std::string prefix = Prefixed("[R]%04X: ", address);
    const std::size_t lineStart = ui.LogLength();
    ui.LogLine(prefix + HexBytes(captured.data(), length), detail ? matchColour : differenceColour, false);
    if (!detail)
        return;
    const std::size_t firstDigit = lineStart + prefix.size();
    for (int k = 0; k < length; ++k) {
        if (captured[k] != sent[k])
            ui.RecolourLog(firstDigit + CharsPerByte * k, DigitsPerByte, differenceColour);
    }
    ui.RecolourLog(lineStart, prefix.size(), differenceColour);
}

}  // namespace

void ReportMismatches(Session& session, const CommandPacket& packet, Colour sentColour, Colour matchColour,
                      Colour differenceColour, bool write)
{
    Operator& ui = session.Ui;
    const bool detail = ui.IsChecked(Control::CheckBoxShowDetail);
    const FlashBuffer& capture = write ? session.WriteEchoCapture : session.ReadCapture;
    const std::uint16_t start = PacketAddress(packet.data());
    // The length byte never reaches past the packet's data field.
    const int count = std::min<int>(packet[PacketField::Length], PacketDataCapacity);
    const std::uint8_t* sent = packet.data() + PacketField::Data;

    ui.BeginLogUpdate();
    // Groups are counted from the chunk's first byte, not aligned to addresses.
    for (int i = 0; i < count; i += GroupSize) {
        const int length = std::min(GroupSize, count - i);
        const auto address = static_cast<std::uint16_t>(start + i);
        const Group captured = CapturedGroup(capture, address, length);
        if (std::equal(sent + i, sent + i + length, captured.begin())) {
            ui.LogLine(Prefixed(write ? "[W-R]%04X: Sucecss." : "[S-R]%04X: Sucecss.", address), matchColour, false);
            continue;
        }
        ui.LogLine(Prefixed(write ? "[W]%04X: " : "[S]%04X: ", address) + HexBytes(sent + i, length), sentColour,
                   false);
        LogCapturedLine(ui, address, sent + i, captured, length, detail, matchColour, differenceColour);
    }
    ui.EndLogUpdate();
}

void ReportNoData(Session& session, const CommandPacket& packet, Colour colour)
{
    const std::uint16_t start = PacketAddress(packet.data());
    const int count = std::min<int>(packet[PacketField::Length], PacketDataCapacity);
    char text[48];
    std::snprintf(text, sizeof text, "No data came back for %04X ~ %04X!", static_cast<unsigned>(start),
                  static_cast<unsigned>(start + count - 1));
    session.Ui.LogLine(text, colour, false);
}
