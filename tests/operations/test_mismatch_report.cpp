/*
 * Checks how a sent chunk is compared with the bytes captured from the target and how the result
 * is logged. The fixture builds a packet and a capture that agree, a test then spoils single
 * capture bytes, and Report runs the comparison on both. The log is expected in groups of 16 bytes
 * counted from the chunk's own address: one line for a group that agrees, a sent and a captured
 * line for one that differs. Texts are checked first, then the colour of each character. The write
 * flag decides which of the two session captures is read, so a test must spoil the one that fits
 * its packet.
 */
#include "operations/MismatchReport.h"

#include "fakes/NullHidBackend.h"
#include "core/EventQueueLoop.h"
#include "device/DeviceTables.h"
#include "fakes/FakeOperator.h"
#include "hid/HidController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class MismatchReportTest : public ::testing::Test {
protected:
    MismatchReportTest() : hid(loop, std::make_unique<NullHidBackend>()), session(ui, loop, hid, tables) {}

    // A chunk of count bytes at address whose data byte k is first + k; the
    // capture first holds the same bytes.
    CommandPacket Chunk(std::uint16_t address, int count, std::uint8_t first, bool write)
    {
        CommandPacket packet{};
        packet[PacketField::Command] = write ? CmdWrite : CmdRead;
        SetPacketAddress(packet, address);
        packet[PacketField::Length] = static_cast<std::uint8_t>(count);
        FlashBuffer& capture = write ? session.WriteEchoCapture : session.ReadCapture;
        // The second bound keeps a large count from writing past the packet, while the length byte
        // above still takes the count as given.
        for (int k = 0; k < count && k < PacketDataCapacity; ++k) {
            packet[PacketField::Data + k] = static_cast<std::uint8_t>(first + k);
            // The cast keeps the index within 16 bits; the highest chunk used here, 50 bytes at
            // 0xFFCE, ends exactly at 0xFFFF.
            capture[static_cast<std::uint16_t>(address + k)] = static_cast<std::uint8_t>(first + k);
        }
        return packet;
    }

    void Report(const CommandPacket& packet, bool write)
    {
        // As the tests see it, gray is for the sent bytes, green for agreement and red for
        // differences.
        ReportMismatches(session, packet, Colour::Gray, Colour::Green, Colour::Red, write);
    }

    std::vector<Colour> Colours(std::size_t line) const { return ui.CharColours.at(line); }

    // Members are built in the order they are declared: hid takes the loop, and session takes the
    // four before it, so session has to stay last.
    EventQueueLoop loop{EventQueueLoop::Clock::Manual};
    FakeOperator ui;
    DeviceTables tables;
    HidController hid;
    Session session;
};

// Colours of a captured line with detail: red prefix and red digits of the
// differing bytes, the rest green.
std::vector<Colour> DetailColours(std::size_t length, std::vector<int> differing)
{
    std::vector<Colour> colours(length, Colour::Green);
    // Nine characters is the length of a prefix such as "[R]8010: ".
    for (int k = 0; k < 9; ++k)
        colours[k] = Colour::Red;
    for (int byte : differing) {
        // Each byte takes three characters, two digits and a space. Byte 4 has its digits at 9 +
        // 12 = 21 and 22; the space at 23 stays green.
        colours[9 + 3 * byte] = Colour::Red;
        colours[9 + 3 * byte + 1] = Colour::Red;
    }
    return colours;
}

struct OneByteCase {
    const char* Name;
    bool Write;
    const char* SentPrefix;
    const char* MatchPrefix;
    // Selects the capture that Report reads for this value of Write; spoiling the other one would
    // leave the chunk without a difference.
    FlashBuffer Session::*Capture;
};

void PrintTo(const OneByteCase& c, std::ostream* os) { *os << c.Name; }

// The fixture already is a gtest Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class OneDifferingByte : public MismatchReportTest, public ::testing::WithParamInterface<OneByteCase> {};

TEST_P(OneDifferingByte, GroupsOfSixteenFromTheChunkStartWithOnlyTheDifferingGroupDumped)
{
    const OneByteCase& c = GetParam();
    // 57 bytes make groups of 16, 16, 16 and 9. Address 0x8014 is byte 20 of the chunk, so it
    // falls in the second group as byte 4.
    const CommandPacket packet = Chunk(0x8000, 57, 0x00, c.Write);
    (session.*c.Capture)[0x8014] = 0xAA;  // sent 0x14

    Report(packet, c.Write);

    const std::string m = c.MatchPrefix;
    const std::string s = c.SentPrefix;
    ASSERT_EQ(ui.LogTexts(), (std::vector<std::string>{
                                 m + "8000: Sucecss.",
                                 s + "8010: 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F ",
                                 "[R]8010: 10 11 12 13 AA 15 16 17 18 19 1A 1B 1C 1D 1E 1F ",
                                 m + "8020: Sucecss.",
                                 m + "8030: Sucecss.",
                             }));
    EXPECT_EQ(ui.Log[0].Colour, Colour::Green);
    EXPECT_EQ(ui.Log[1].Colour, Colour::Gray);
    // Without the detail box the whole captured line is red, not just the byte that differs.
    EXPECT_EQ(Colours(2), std::vector<Colour>(ui.Log[2].Text.size(), Colour::Red));
    EXPECT_EQ(ui.Log[3].Colour, Colour::Green);
    EXPECT_EQ(ui.Log[4].Colour, Colour::Green);
    for (const LoggedLine& line : ui.Log)
        EXPECT_FALSE(line.Refresh);
}

TEST_P(OneDifferingByte, ShowDetailRedsOnlyThePrefixAndTheDigitsOfTheDifferingByte)
{
    const OneByteCase& c = GetParam();
    ui.Checked[Control::CheckBoxShowDetail] = true;
    // Earlier lines move every position of the report.
    ui.LogLine("Erase Block 8, 8000 ~ 8FFF...Success.", Colour::Green, false);
    ui.LogSeparator();
    const CommandPacket packet = Chunk(0x8000, 57, 0x00, c.Write);
    (session.*c.Capture)[0x8014] = 0xAA;

    Report(packet, c.Write);

    ASSERT_EQ(ui.Log.size(), 7u);
    EXPECT_EQ(Colours(1), std::vector<Colour>(30, Colour::Black));
    EXPECT_EQ(Colours(3), std::vector<Colour>(ui.Log[3].Text.size(), Colour::Gray));
    EXPECT_EQ(Colours(4), DetailColours(ui.Log[4].Text.size(), {4}));
    EXPECT_EQ(Colours(5), std::vector<Colour>(ui.Log[5].Text.size(), Colour::Green));
}

INSTANTIATE_TEST_SUITE_P(
    WriteAndVerify, OneDifferingByte,
    ::testing::Values(OneByteCase{"Write", true, "[W]", "[W-R]", &Session::WriteEchoCapture},
                      OneByteCase{"Verify", false, "[S]", "[S-R]", &Session::ReadCapture}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(MismatchReportTest, OneByteChunkGetsItsPrefixRecolouredAfterTheLoop)
{
    ui.Checked[Control::CheckBoxShowDetail] = true;
    // The shortest chunk there is, like the last one of a region that ends at 0xEFFF. Its lines
    // have 9 + 3 = 12 characters.
    const CommandPacket packet = Chunk(0xEFFF, 1, 0x7F, false);
    session.ReadCapture[0xEFFF] = 0xFF;

    Report(packet, false);

    ASSERT_EQ(ui.LogTexts(), (std::vector<std::string>{"[S]EFFF: 7F ", "[R]EFFF: FF "}));
    EXPECT_EQ(Colours(0), std::vector<Colour>(12, Colour::Gray));
    EXPECT_EQ(Colours(1), DetailColours(12, {0}));
}

TEST_F(MismatchReportTest, EveryGroupGetsItsOwnLinesAndTheLastGroupIsShort)
{
    ui.Checked[Control::CheckBoxShowDetail] = true;
    // Groups of 16, 16, 16 and 2 bytes. The sent bytes run from 0x40 to 0x71, so a captured 0
    // differs at any place, and the spoiled bytes sit on the first and last places of their
    // groups.
    const CommandPacket packet = Chunk(0xFFCE, 50, 0x40, true);
    session.WriteEchoCapture[0xFFCE + 0] = 0;   // group 1, byte 0
    session.WriteEchoCapture[0xFFCE + 47] = 0;  // group 3, byte 15
    session.WriteEchoCapture[0xFFCE + 48] = 0;  // group 4 (2 bytes), byte 0
    session.WriteEchoCapture[0xFFCE + 49] = 0;  // group 4, byte 1

    Report(packet, true);

    ASSERT_EQ(ui.LogTexts(), (std::vector<std::string>{
                                 "[W]FFCE: 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F ",
                                 "[R]FFCE: 00 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F ",
                                 "[W-R]FFDE: Sucecss.",
                                 "[W]FFEE: 60 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F ",
                                 "[R]FFEE: 60 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 00 ",
                                 "[W]FFFE: 70 71 ",
                                 "[R]FFFE: 00 00 ",
                             }));
    EXPECT_EQ(Colours(1), DetailColours(57, {0}));
    EXPECT_EQ(Colours(4), DetailColours(57, {15}));
    EXPECT_EQ(Colours(6), DetailColours(15, {0, 1}));
}

TEST_F(MismatchReportTest, RunsAsOneBulkUpdateAndLeavesTheCaretAtTheEnd)
{
    // 20 bytes give two groups and three lines, yet only one bulk update may be counted.
    const CommandPacket packet = Chunk(0x8000, 20, 0x00, true);
    session.WriteEchoCapture[0x8000] = 0xEE;
    // Cleared first, so that a true value afterwards can only come from the report.
    ui.CaretAtEnd = false;

    Report(packet, true);

    EXPECT_EQ(ui.BulkUpdates, 1);
    EXPECT_TRUE(ui.CaretAtEnd);
}

TEST_F(MismatchReportTest, LengthByteBeyondThePacketIsHeldToItsDataField)
{
    CommandPacket packet = Chunk(0x8000, 57, 0x00, false);
    // Taken at its word, 200 would lead the comparison far past the end of the packet.
    packet[PacketField::Length] = 200;
    session.ReadCapture[0x8038] = 0xEE;  // byte 56, the last of the data field

    Report(packet, false);

    // Three groups that agree and one dumped group of 9 bytes, 0x30 to 0x38, give 3 + 2 lines;
    // nothing after 0x8038 may show.
    ASSERT_EQ(ui.Log.size(), 5u);
    EXPECT_EQ(ui.Log[3].Text, "[S]8030: 30 31 32 33 34 35 36 37 38 ");
    EXPECT_EQ(ui.Log[4].Text, "[R]8030: 30 31 32 33 34 35 36 37 EE ");
}

}  // namespace
