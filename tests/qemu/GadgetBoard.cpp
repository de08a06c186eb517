#include "qemu/GadgetBoard.h"

#include <algorithm>
#include <cstring>

namespace {

// The packet: report ID, command, flag or status, address (low byte first),
// length, 57 data bytes, then the low 8 bits of the sum of bytes 0 to 62.
constexpr std::uint8_t ReportId = 5;
constexpr std::uint8_t Init = 0x80, Erase = 0x81, Write = 0x82, Read = 0x83, Restart = 0x84, Filler = 0xFF;
constexpr std::size_t DataAt = 6, DataBytes = 57, SumAt = 63;
constexpr std::uint8_t StatusOk = 0, StatusRefused = 1;

std::uint8_t Sum(const std::uint8_t* packet)
{
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < SumAt; ++i)
        sum = static_cast<std::uint8_t>(sum + packet[i]);
    return sum;
}

}  // namespace

GadgetBoard::GadgetBoard(BoardKind kind, const DeviceTables& tables)
    : kind_(kind), tables_(tables), downloadMode_(kind != BoardKind::OnBoardBridged)
{
    flash_.fill(0xFF);
}

bool GadgetBoard::Command(const std::uint8_t* report, std::size_t length, std::uint8_t* reply)
{
    if (length < ReportBytes || report[0] != ReportId || report[1] == Filler)
        return false;
    if (Sum(report) != report[SumAt] || !downloadMode_)
        return false;  // a board that is not listening, or a damaged packet, says nothing
    ++commands_;
    std::memcpy(reply, report, ReportBytes);
    const std::size_t address = report[3] | (report[4] << 8);
    const std::size_t count = report[5];
    std::uint8_t status = StatusOk;
    switch (report[1]) {
    case Init:
        break;
    case Erase:
        if (address % EraseBlockBytes != 0)
            status = StatusRefused;
        else
            std::fill_n(flash_.begin() + static_cast<std::ptrdiff_t>(address), EraseBlockBytes, 0xFF);
        break;
    case Write:
        ++writes_;
        if (count == 0 || count > DataBytes || address + count > FlashBytes) {
            status = StatusRefused;
            break;
        }
        // Flash programming clears bits only; the reply echoes what was sent.
        for (std::size_t i = 0; i < count; ++i)
            flash_[address + i] &= report[DataAt + i];
        break;
    case Read:
        if (count == 0 || count > DataBytes || address + count > FlashBytes) {
            status = StatusRefused;
            break;
        }
        std::memset(reply + DataAt, 0, DataBytes);
        std::memcpy(reply + DataAt, flash_.data() + address, count);
        break;
    case Restart:
        // Off into its firmware: an On Board board needs the entry sequence again.
        downloadMode_ = kind_ != BoardKind::OnBoardBridged;
        entryStep_ = 0;
        break;
    default:
        status = StatusRefused;
        break;
    }
    reply[2] = status;
    reply[SumAt] = Sum(reply);
    return true;
}

void GadgetBoard::BridgeFeature(const std::uint8_t* report, std::size_t length)
{
    ++bridgeReports_;
    if (length < 8)
        return;
    const FeatureReport& expected =
        entryStep_ == 0 ? tables_.BridgeOpeningReport : tables_.BridgeEntrySequence[static_cast<std::size_t>(entryStep_ - 1)];
    if (!std::equal(expected.begin(), expected.end(), report)) {
        // Out of order: only an opening report starts the sequence again.
        const FeatureReport& opening = tables_.BridgeOpeningReport;
        entryStep_ = std::equal(opening.begin(), opening.end(), report) ? 1 : 0;
        return;
    }
    if (++entryStep_ > 8) {
        downloadMode_ = true;
        entryStep_ = 0;
    }
}
