// Read, erase and verify of the flash region, end to end on simulated targets.
#include "operations/FlashCommands.h"

#include "SimRig.h"
#include "device/FlashRegion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One way of reaching the target, together with what the flash commands must show in it. Each
// FlashCommand test runs once per row of the table below.
struct ModeCase {
    const char* Name;
    // Held as a function, not a finished config, so the fixture builds a new target for each test
    // and the flash left by one test never reaches the next.
    TargetConfig (*Target)();
    int Mode;
    std::uint32_t RegionEnd;  // last address of the region
    // Packets one pass over the region takes at 57 data bytes each, the short last one included.
    int Chunks;
    // True where a successful command is followed by one CmdRestart and two more result lines.
    bool Restarts;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ModeCase;
// failures then show the row's name instead of its raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.Name; }

// Chunks follows from the region size: 0x8000 to 0xFFFF is 32768 bytes, 574 * 57 + 50, so 575
// packets; 0x8000 to 0xEFFF is 28672 bytes, 503 * 57 + 1, so 504. A changed RegionEnd needs a new
// count.
const ModeCase Modes[] = {
    {"Ext", ExtTarget, ExtDownload, 0xFFFF, 575, false},
    {"BootLoader", BootLoaderTarget, BootLoaderMode, 0xEFFF, 504, false},
    {"OnBoard", OnBoardTarget, OnBoard, 0xEFFF, 504, true},
};

// The restart lines come after the verdict, and the tests compare the whole list, so a missing,
// extra or reordered line fails them.
std::vector<std::string> ResultsOf(const char* start, const char* end, bool restart)
{
    std::vector<std::string> results{start, end};
    if (restart) {
        results.push_back("Restart Device -> Free Run...");
        results.push_back("Restart Device -> Free Run...Success.");
    }
    return results;
}

class FlashCommand : public ::testing::TestWithParam<ModeCase> {
protected:
    FlashCommand() : rig({GetParam().Target()}, GetParam().Mode)
    {
        // Firmware over the whole address space, so every byte of it shows.
        FlashBuffer pattern;
        FillTestImage(pattern);
        // Only the low byte of the address counts: 0x1234 gives 0x34 ^ 0x5A = 0x6E. The value 0xFF
        // turns up just once in 256 bytes (low byte 0xA5), so a wrongly erased stretch cannot look
        // untouched.
        for (std::uint32_t a = 0; a < 0x8000; ++a)
            pattern[a] = static_cast<std::uint8_t>(a ^ 0x5A);
        std::copy(pattern.begin(), pattern.end(), Flash().begin());
        // The snapshot has to follow the copy, because later comparisons take it as the state
        // before the command.
        before = Flash();
        rig.ClearSeen();
    }

    TargetFlash& Flash() { return rig.Target().Flash(); }
    std::uint32_t End() const { return GetParam().RegionEnd; }
    // The modes run as separate processes at the same time: one file name each.
    std::string TempFile(const std::string& name) const
    {
        return (std::filesystem::temp_directory_path() / ("qz47-" + std::string(GetParam().Name) + "-" + name)).string();
    }
    // In the modes ending at 0xEFFF, 0xF000 to 0xFFFF is outside too: a read must give 0xFF there
    // and an erase must keep the bytes.
    bool Inside(std::uint32_t a) const { return a >= 0x8000 && a <= End(); }
    // Commands after the init and its calibration, the restart left out.
    std::vector<CommandPacket> Passes()
    {
        // Restarts are dropped so that one packet count serves all modes; the tests check them
        // separately with CountCommand.
        std::vector<CommandPacket> packets;
        for (const CommandPacket& p : PassCommands(rig.Target()))
            if (p[PacketField::Command] != CmdRestart)
                packets.push_back(p);
        return packets;
    }

    SimRig rig;
    TargetFlash before{};
};

TEST_P(FlashCommand, ReadGivesTheRegionAndErasedBytesElsewhereWithReadsOnly)
{
    const ModeCase& c = GetParam();
    FlashBuffer read;
    // Starting from 0x00 shows that the 0xFF expected outside the region was written by the
    // command and not left over.
    read.fill(0x00);
    ReadFlashCommand(rig.S(), read);

    EXPECT_EQ(rig.Ui.Results, ResultsOf("Read Flash...", "Read Flash Success.", c.Restarts));
    // The counter is 32 bits wide because a 16-bit one would wrap at 0xFFFF and never end the
    // loop.
    for (std::uint32_t a = 0; a < 0x10000; ++a)
        ASSERT_EQ(read[a], Inside(a) ? Flash()[a] : 0xFF) << std::hex << "address " << a;
    const auto packets = Passes();
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(c.Chunks));
    for (const CommandPacket& p : packets) {
        ASSERT_EQ(p[PacketField::Command], CmdRead);
        // Address plus length less one is the last byte read: in Ext the last packet gives 0xFFCE
        // + 50 - 1 = 0xFFFF, exactly the region end.
        EXPECT_LE(PacketAddress(p.data()) + p[PacketField::Length] - 1u, End());
    }
    EXPECT_EQ(rig.Target().Flash(), before);
    EXPECT_EQ(CountCommand(rig.Target(), CmdRestart), c.Restarts ? 1 : 0);
    EXPECT_TRUE(rig.Ui.Boxes.empty());  // nothing to confirm
    EXPECT_EQ(CountLines(rig.Ui, "Read...Pass."), 1);
}

TEST_P(FlashCommand, EraseAsksThenLeavesTheRegionErasedAndTheRestAsItWas)
{
    const ModeCase& c = GetParam();
    // No answer is queued here, so the test counts on the operator confirming by default; the
    // refusal is tested below with a queued false.
    EraseFlashCommand(rig.S());

    EXPECT_EQ(rig.Ui.Results, ResultsOf("Erase Flash...", "Erase Flash Success.", c.Restarts));
    ASSERT_EQ(rig.Ui.Boxes.size(), 1u);
    EXPECT_EQ(rig.Ui.Boxes[0].Title, "Erase?");
    EXPECT_NE(rig.Ui.Boxes[0].Text.find(c.RegionEnd == 0xFFFF ? "8000 ~ FFFF" : "8000 ~ EFFF"), std::string::npos);
    for (std::uint32_t a = 0; a < 0x10000; ++a)
        ASSERT_EQ(Flash()[a], Inside(a) ? 0xFF : before[a]) << std::hex << "address " << a;
    for (const CommandPacket& p : Passes())
        ASSERT_EQ(p[PacketField::Command], CmdEraseBlock);
}

TEST_P(FlashCommand, EraseNotConfirmedSendsNothing)
{
    rig.Ui.Answers.push_back(false);
    EraseFlashCommand(rig.S());
    EXPECT_TRUE(rig.Ui.Results.empty());
    EXPECT_TRUE(rig.Target().Commands().empty());
    EXPECT_EQ(Flash(), before);
}

TEST_P(FlashCommand, VerifyOfAMatchingFileWritesNothingAndAsksNothing)
{
    const ModeCase& c = GetParam();
    const std::string file = TempFile("verify-match.hex");
    {
        // The region of the flash as a file, one record per byte run of 16.
        std::ofstream out(file);
        // Both region sizes divide by 16, so the records end exactly at the region end: 2048 of
        // them in Ext, 1792 in the others. The file is closed at the end of this block, before the
        // command opens it.
        for (std::uint32_t a = 0x8000; a <= End(); a += 16) {
            char line[64];
            std::snprintf(line, sizeof line, ":10%04X00", a);
            out << line;
            for (int k = 0; k < 16; ++k) {
                std::snprintf(line, sizeof line, "%02X", Flash()[a + k]);
                out << line;
            }
            out << "00\n";  // record checksums are not tested by the reader
        }
    }
    rig.Ui.Checked[Control::CheckBoxVerifyOnly] = true;
    VerifyFlashCommand(rig.S(), file);
    std::filesystem::remove(file);

    EXPECT_EQ(rig.Ui.Results, ResultsOf("Verify...", "Verify Success.", c.Restarts));
    EXPECT_TRUE(rig.Ui.Boxes.empty());
    EXPECT_EQ(Flash(), before);
    const auto packets = Passes();
    // The two counts together say that the pass sent one read per chunk and no other command
    // except a restart.
    EXPECT_EQ(packets.size(), static_cast<std::size_t>(c.Chunks));
    EXPECT_EQ(OfCommand(packets, CmdRead).size(), packets.size());
}

TEST_P(FlashCommand, VerifyOfAMismatchingFileReportsEveryDifferenceAndFails)
{
    const std::string file = TempFile("verify-off.hex");
    {
        std::ofstream out(file);
        // A record with one data byte, ":018000001100" for example: count 01, address 8000, type
        // 00, data 11. The data switches to 22 if the flash already holds 0x11, so a difference is
        // certain.
        out << ":01800000" << (Flash()[0x8000] == 0x11 ? "22" : "11") << "00\n";
    }
    rig.Ui.Checked[Control::CheckBoxVerifyOnly] = true;
    VerifyFlashCommand(rig.S(), file);
    std::filesystem::remove(file);

    // No restart lines and no CmdRestart are expected even for OnBoard: a failed verify leaves the
    // device as it is.
    EXPECT_EQ(rig.Ui.Results, (std::vector<std::string>{"Verify...", "Verify Fail!"}));
    EXPECT_TRUE(AnyLineStartsWith(rig.Ui, "[S]8000: "));
    EXPECT_EQ(CountLines(rig.Ui, "Read...Fail!"), 1);
    // A full set of reads shows that, with verify only checked, the pass went on past the first
    // difference.
    EXPECT_EQ(OfCommand(Passes(), CmdRead).size(), static_cast<std::size_t>(GetParam().Chunks));
    EXPECT_EQ(Flash(), before);
    EXPECT_EQ(CountCommand(rig.Target(), CmdRestart), 0);
}

TEST_P(FlashCommand, VerifyOfAMissingFileSendsNothing)
{
    VerifyFlashCommand(rig.S(), "/nonexistent/qz47.hex");
    // The lone entry shows that the file is looked for before "Verify..." is reported.
    EXPECT_EQ(rig.Ui.Results, (std::vector<std::string>{"File not found!"}));
    EXPECT_TRUE(rig.Target().Commands().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, FlashCommand, ::testing::ValuesIn(Modes),
                         [](const auto& info) { return std::string(info.param.Name); });

// A target that compares what a read carries with its flash answers status 3;
// the reply still holds the flash, so the read goes on. Any other status, or
// no reply, fails it.
struct ReadFault {
    const char* Name;
    FaultKind Kind;
    std::uint8_t Status;
    bool Success;
};

class ReadReply : public ::testing::TestWithParam<ReadFault> {};

TEST_P(ReadReply, DecidesTheRead)
{
    const ReadFault& f = GetParam();
    SimRig rig({ExtTarget()}, ExtDownload);
    FillTestImage(rig.S().FlashImage);
    std::copy(rig.S().FlashImage.begin(), rig.S().FlashImage.end(), rig.Target().Flash().begin());
    rig.ClearSeen();
    // From the 50th command on: well past the calibration reads.
    rig.Target().MutableConfig().Faults.push_back({f.Kind, 50, CmdRead, f.Status, 0});
    FlashBuffer read;
    ReadFlashCommand(rig.S(), read);
    EXPECT_EQ(rig.Ui.Results.back(), f.Success ? "Read Flash Success." : "Read Flash Fail!");
    // The buffer is compared only after a success; a failed read stops part way, and this test
    // gives the buffer no start value.
    if (f.Success) {
        EXPECT_TRUE(std::equal(read.begin() + 0x8000, read.end(), rig.Target().Flash().begin() + 0x8000));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ReadReply,
                         ::testing::Values(ReadFault{"VerifyError", FaultKind::Status, 3, true},
                                           ReadFault{"ChecksumError", FaultKind::Status, 1, false},
                                           ReadFault{"NoReply", FaultKind::NoReply, 0, false},
                                           ReadFault{"WrongAddress", FaultKind::WrongAddress, 0, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(FlashCommandBoards, OnBoardWithTwoBoardsWarnsAndSendsNothing)
{
    SimRig rig({OnBoardTarget(), OnBoardTarget()}, OnBoard);
    rig.ClearSeen();
    FlashBuffer read;
    ReadFlashCommand(rig.S(), read);
    EraseFlashCommand(rig.S());
    // One box per command, read first. Results stays empty, so neither command gets as far as its
    // start line.
    ASSERT_EQ(rig.Ui.Boxes.size(), 2u);
    EXPECT_EQ(rig.Ui.Boxes[0].Text, "Find multiple devices!");
    EXPECT_TRUE(rig.Ui.Results.empty());
    EXPECT_TRUE(rig.Target(0).Commands().empty());
}

}  // namespace
