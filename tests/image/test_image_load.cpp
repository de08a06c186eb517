#include "image/ImageLoad.h"

#include "core/EventQueueLoop.h"
#include "core/Session.h"
#include "device/DeviceTables.h"
#include "fakes/FakeOperator.h"
#include "fakes/NullHidBackend.h"
#include "hid/HidController.h"
#include "image/Descriptor.h"
#include "image/HexReader.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

const std::string ExtDemo = SamplePath("ext-demo.hex");
const std::string ExtDemoChecksum = "00BF-317D";

// Records the order of tones, boxes, log lines and results, and the refresh
// flag of results.
class RecordingOperator : public FakeOperator {
public:
    // One sequence across all four kinds of call. The separate lists of the fake cannot show that
    // a tone came before a box.
    std::vector<std::string> Events;
    std::vector<bool> ResultRefresh;
    std::function<void()> DuringBox;  // runs while the box is open

    void ShowResult(std::string_view text, ::Colour colour, bool refresh) override
    {
        Events.push_back("result");
        ResultRefresh.push_back(refresh);
        FakeOperator::ShowResult(text, colour, refresh);
    }
    void Tone(unsigned hz, unsigned ms) override
    {
        Events.push_back("tone");
        FakeOperator::Tone(hz, ms);
    }
    void LogLine(std::string_view text, ::Colour colour, bool refresh) override
    {
        Events.push_back("log");
        FakeOperator::LogLine(text, colour, refresh);
    }
    // The event is noted first, then the hook runs, and only then does the base class answer.
    // Whatever DuringBox changes is therefore in place when the caller goes on with the answer.
    bool AskYesNo(std::string_view text, std::string_view title, MessageIcon icon) override
    {
        Events.push_back("box");
        if (DuringBox)
            DuringBox();
        return FakeOperator::AskYesNo(text, title, icon);
    }
};

class ImageLoadTest : public ::testing::Test {
protected:
    // Members are built in the order declared and destroyed in reverse. The session is constructed
    // from ui, loop, hid and tables, so it has to stay below them.
    RecordingOperator ui;
    EventQueueLoop loop{EventQueueLoop::Clock::Manual};
    HidController hid{loop, std::make_unique<NullHidBackend>()};
    DeviceTables tables;
    Session session{ui, loop, hid, tables};
    // The test's name is part of the path, so tests of this fixture that run at the same time do
    // not remove each other's files in TearDown.
    std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                (std::string("image_load_") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());

    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string Write(const std::string& text, const std::string& name = "fw.hex")
    {
        // Binary mode keeps the line ends as given. The temporary stream is closed at the end of
        // its statement, so the file is complete before the path is returned. A second call with
        // the same name replaces the earlier file, which the table tests rely on.
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    bool ImageIsBlank() const
    {
        return std::all_of(session.FlashImage.begin(), session.FlashImage.end(), [](auto b) { return b == 0xFF; });
    }
};

TEST_F(ImageLoadTest, FileThatCannotBeOpenedShowsFileNotFoundAndAsksNothing)
{
    // Starts from 0x00 so that the blank check below proves something: the load has to set the
    // image to 0xFF even though the file never opened.
    session.FlashImage.fill(0x00);
    std::uint32_t checksum = 0xDEAD;
    EXPECT_FALSE(LoadHexImage(session, (dir / "missing.hex").string(), &checksum));
    EXPECT_EQ(ui.Results, std::vector<std::string>{"File not found!"});
    EXPECT_EQ(ui.ResultColour, Colour::Red);
    EXPECT_EQ(ui.ResultRefresh, std::vector<bool>{true});
    EXPECT_TRUE(ui.Boxes.empty());
    EXPECT_TRUE(ui.Tones.empty());
    EXPECT_TRUE(ImageIsBlank());
}

struct ModeCase {
    const char* Name;
    int Mode;
    std::string Hex;
    const char* Warning;  // null: none
};

TEST_F(ImageLoadTest, ModeWarningSoundsTheToneBeforeTheBox)
{
    // The pairs sit close to each limit. For EXT, a highest record at 0xFFC0 passes and one at
    // 0xFFB0 warns. For the boot loader the start of the record counts, not its end: 32 bytes from
    // 0xEFF0 run to 0xF00F without a warning, while a record starting at 0xF000 gets one. With no
    // mode set the boot-loader check applies, so 0xFFC0, fine for EXT, warns there.
    const ModeCase cases[] = {
        {"EXT, record at 0xFFC0", ExtDownload, ":10FFC0000000000000000000000000000000000031\n", nullptr},
        {"EXT, record at 0xFFB0", ExtDownload, ":10FFB0000000000000000000000000000000000041\n",
         "Interrupt Vector no value!!"},
        {"EXT, empty file", ExtDownload, "", "Interrupt Vector no value!!"},
        {"BootLoader, 32 bytes from 0xEFF0 reach 0xF00F",
         BootLoaderMode, ":20EFF000000000000000000000000000000000000000000000000000000000000000000001\n", nullptr},
        {"BootLoader, record at 0xF000", BootLoaderMode, ":10F000000000000000000000000000000000000000\n",
         "Address Overwrite BootLoader!!"},
        {"On Board, record at 0xF000", OnBoard, ":10F000000000000000000000000000000000000000\n",
         "Address Overwrite BootLoader!!"},
        {"no mode, record at 0xFFC0", NoMode, ":10FFC0000000000000000000000000000000000031\n",
         "Address Overwrite BootLoader!!"},
    };
    for (const auto& c : cases) {
        ui.Events.clear();
        ui.Tones.clear();
        ui.Boxes.clear();
        ui.Mode = c.Mode;
        // A file of records ends with the end-of-file record; the empty one
        // also has the findings of a file without data.
        const bool empty = c.Hex.empty();
        EXPECT_TRUE(LoadHexImage(session, Write(empty ? c.Hex : c.Hex + ":00000001FF\n"))) << c.Name;
        // Stops the test here if no box was shown, because front() on an empty vector is
        // undefined.
        ASSERT_EQ(ui.Boxes.size(), 1u) << c.Name;
        const ShownBox& box = ui.Boxes.front();
        EXPECT_EQ(box.Title, "Download?") << c.Name;
        EXPECT_TRUE(box.YesNo) << c.Name;
        // Findings follow the mode warning after a blank line. The empty file has two, which is
        // also why two log events are expected for it below.
        const std::string findings =
            empty ? "\n\nNo data record: the file holds no firmware.\nNo end-of-file record: the file may be cut off."
                  : "";
        if (c.Warning != nullptr) {
            // Gives log, log, tone, box for the empty file and tone, box for the others.
            std::vector<std::string> events(empty ? 2 : 0, "log");
            events.insert(events.end(), {"tone", "box"});
            EXPECT_EQ(ui.Events, events) << c.Name;
            EXPECT_EQ(ui.Tones, (std::vector<std::pair<unsigned, unsigned>>{{1000, 100}})) << c.Name;
            EXPECT_EQ(box.Icon, MessageIcon::Warning) << c.Name;
            EXPECT_TRUE(box.Text.ends_with(std::string("\n\n") + c.Warning + findings)) << c.Name << ": " << box.Text;
        } else {
            EXPECT_EQ(ui.Events, std::vector<std::string>{"box"}) << c.Name;
            EXPECT_EQ(box.Icon, MessageIcon::Question) << c.Name;
            // Both mode warnings end in "!!", so its absence rules out either one.
            EXPECT_EQ(box.Text.find("!!"), std::string::npos) << c.Name << ": " << box.Text;
        }
    }
}

TEST_F(ImageLoadTest, BoxShowsPathDescriptorAndChecksum)
{
    ui.Mode = ExtDownload;
    std::uint32_t checksum = 0;
    EXPECT_TRUE(LoadHexImage(session, ExtDemo, &checksum));
    ASSERT_EQ(ui.Boxes.size(), 1u);
    EXPECT_EQ(ui.Boxes[0].Text, "File: " + ExtDemo +
                                    "\n\n1. MCU: QZ47-EXT\n2. F/W Ver: 1.00\n3. Date: 2024-05-01\n"
                                    "\nChecksum: " + ExtDemoChecksum);
    EXPECT_EQ(ui.Boxes[0].Icon, MessageIcon::Question);
    // The same value as in the box, where the upper and lower 16 bits are written as two groups of
    // four hex digits: 0x00BF317D becomes 00BF-317D.
    EXPECT_EQ(checksum, 0x00BF317Du);
    EXPECT_EQ(session.HighestRecordAddress, 0xFFE0);
}

TEST_F(ImageLoadTest, AnswerNoStillStoresTheChecksumAndKeepsTheImage)
{
    ui.Mode = ExtDownload;
    ui.Answers = {false};
    std::uint32_t checksum = 0;
    EXPECT_FALSE(LoadHexImage(session, ExtDemo, &checksum));
    EXPECT_EQ(checksum, 0x00BF317Du);
    // A No does not roll the image back: the bytes of the file are already in the session when the
    // question is asked.
    EXPECT_EQ(session.FlashImage[0x8004], 0x80);
    EXPECT_TRUE(ui.Results.empty());
}

TEST_F(ImageLoadTest, BytesPastTheImageAreReportedInRedBeforeTheBox)
{
    ui.Mode = ExtDownload;
    // The record starts at 0xFFF8 and has 16 bytes. The first eight, 10 to 17, fill 0xFFF8 to
    // 0xFFFF; the other eight, 18 to 1F, are dropped and must not wrap round to 0x0000.
    const std::string path = Write(":10FFF800101112131415161718191A1B1C1D1E1F81\n:00000001FF\n");
    EXPECT_TRUE(LoadHexImage(session, path));
    ASSERT_EQ(ui.Log.size(), 1u);
    EXPECT_EQ(ui.Log[0].Text, "8 bytes beyond 0xFFFF were ignored.");
    EXPECT_EQ(ui.Log[0].Colour, Colour::Red);
    // The address 0xFFF8 is high enough for EXT, so there is no mode warning here. The finding
    // alone brings the tone.
    EXPECT_EQ(ui.Events, (std::vector<std::string>{"log", "tone", "box"}));
    EXPECT_TRUE(ui.Boxes.back().Text.ends_with("\n\n8 bytes beyond 0xFFFF were ignored.")) << ui.Boxes.back().Text;
    EXPECT_EQ(session.FlashImage[0xFFFF], 0x17);
    EXPECT_EQ(session.FlashImage[0x0000], 0xFF);
}

// Bad files: each finding is a red log line before the question and a line
// at the very end of the question, after the text the tool always shows.
struct BadFileCase {
    const char* Name;
    std::string Hex;
    std::vector<std::string> Findings;
};

TEST_F(ImageLoadTest, FindingsAreLoggedInRedAndEndTheQuestion)
{
    const std::string record = ":10800000000102030405060708090A0B0C0D0E0FF8\n";
    const std::string eof = ":00000001FF\n";
    const BadFileCase cases[] = {
        {"not HEX at all", "root:x:0:0:root:/root:/bin/bash\nbin:x:2:2::/bin:/usr/sbin/nologin\n",
         {"Line 1 is not an Intel HEX record (no colon, or characters other than hex digits).",
          "Reading stopped at line 1 (a blank line or a byte count of 00); line 2 and those after it were not read.",
          "No data record: the file holds no firmware."}},
        {"truncated", record + ":10801000101112",
         {"Line 2 is shorter or longer than its byte count says (cut off?).",
          "No end-of-file record: the file may be cut off."}},
        {"wrong record checksum", ":10800000000102030405060708090A0B0C0D0E1FF8\n" + eof,
         {"Line 1 has a wrong record checksum."}},
        {"no data", eof, {"No data record: the file holds no firmware."}},
        {"no end record", record, {"No end-of-file record: the file may be cut off."}},
        {"dropped bytes", record + ":10FFF800101112131415161718191A1B1C1D1E1F81\n" + eof,
         {"8 bytes beyond 0xFFFF were ignored."}},
    };
    for (const auto& c : cases) {
        ui.Events.clear();
        ui.Tones.clear();
        ui.Boxes.clear();
        ui.ClearLog();
        ui.Mode = BootLoaderMode;  // no mode warning for these records
        const std::string path = Write(c.Hex);
        EXPECT_TRUE(LoadHexImage(session, path)) << c.Name;
        // The list is replaced by each load. Findings left from the case before would make this
        // comparison fail.
        EXPECT_EQ(session.ImageFindings, c.Findings) << c.Name;
        ASSERT_EQ(ui.Log.size(), c.Findings.size()) << c.Name;
        for (std::size_t i = 0; i < c.Findings.size(); ++i) {
            EXPECT_EQ(ui.Log[i].Text, c.Findings[i]) << c.Name;
            EXPECT_EQ(ui.Log[i].Colour, Colour::Red) << c.Name;
        }
        ASSERT_EQ(ui.Boxes.size(), 1u) << c.Name;
        std::vector<std::string> descriptor;
        DescribeImage(descriptor, CopyDescriptorBlock(session.FlashImage));
        // The expected text is built from the state the load left in the session, with the same
        // mode, so a mode warning that the highest address calls for is already part of it.
        const std::string question =
            ConfirmationMessage(path, descriptor, ImageChecksum(session.FlashImage), session.HighestRecordAddress,
                                BootLoaderMode)
                .Text;
        // Each finding brings its own line break, and the extra one added below makes the blank
        // line: two findings give the question, an empty line, then one line each.
        std::string findings;
        for (const auto& f : c.Findings)
            findings += "\n" + f;
        EXPECT_EQ(ui.Boxes[0].Text, question + "\n" + findings) << c.Name;
        EXPECT_EQ(ui.Boxes[0].Icon, MessageIcon::Warning) << c.Name;
        EXPECT_EQ(ui.Tones, (std::vector<std::pair<unsigned, unsigned>>{{1000, 100}})) << c.Name;
    }
}

TEST_F(ImageLoadTest, AModeWarningComesBeforeTheFindings)
{
    ui.Mode = ExtDownload;
    // This file has two reasons to warn, a highest record at 0x8000, too low for EXT, and no
    // end-of-file record. The tone still sounds only once.
    EXPECT_TRUE(LoadHexImage(session, Write(":10800000000102030405060708090A0B0C0D0E0FF8\n")));
    ASSERT_EQ(ui.Boxes.size(), 1u);
    EXPECT_TRUE(ui.Boxes[0].Text.ends_with("\n\nInterrupt Vector no value!!\n\nNo end-of-file record: the file may be "
                                           "cut off."))
        << ui.Boxes[0].Text;
    EXPECT_EQ(ui.Tones.size(), 1u);
}

TEST_F(ImageLoadTest, AGoodFileHasNoFindings)
{
    ui.Mode = ExtDownload;
    // A stale finding that the load has to clear, although it finds nothing itself.
    session.ImageFindings = {"left over"};
    EXPECT_TRUE(LoadHexImage(session, ExtDemo));
    EXPECT_TRUE(session.ImageFindings.empty());
    EXPECT_TRUE(ui.Log.empty());
}

struct PreloadCase {
    const char* Name;
    std::vector<std::string> Args;
    std::deque<bool> Answers;
    std::size_t Boxes;
    bool Titled;  // caption and PreloadedTitle set
};

TEST_F(ImageLoadTest, CommandLinePreload)
{
    const std::string missing = (dir / "missing.hex").string();
    // Only exactly one argument starts a load; none or two are passed over without a box or a
    // result.
    const PreloadCase cases[] = {
        {"no argument", {}, {}, 0, false},
        {"two arguments", {ExtDemo, ExtDemo}, {}, 0, false},
        {"one file, Yes", {ExtDemo}, {true}, 1, true},
        {"one file, No", {ExtDemo}, {false}, 1, false},
        {"missing file", {missing}, {}, 0, false},
    };
    for (const auto& c : cases) {
        ui.Boxes.clear();
        ui.Answers = c.Answers;
        ui.Mode = NoMode;
        ui.WindowCaption = "QZ47 Flash Download App";
        // The first device scan runs inside the box and rewrites the caption.
        ui.DuringBox = [this] { ui.WindowCaption = "QZ47 Flash Download App - 1 device"; };
        // The untitled cases expect an empty title, so the preload has to clear this value even
        // when it loads nothing.
        session.PreloadedTitle = "left over";
        session.FlashImage.fill(0x00);

        PreloadCommandLine(session, c.Args);

        EXPECT_EQ(ui.Boxes.size(), c.Boxes) << c.Name;
        if (c.Titled) {
            // Built on the caption with "1 device", which exists only once the box is open. A
            // caption read before the question would lose that part.
            const std::string title =
                "QZ47 Flash Download App - 1 device, File: " + ExtDemo + ", Checksum: " + ExtDemoChecksum;
            EXPECT_EQ(session.PreloadedTitle, title) << c.Name;
            EXPECT_EQ(ui.WindowCaption, title) << c.Name;
        } else {
            EXPECT_EQ(session.PreloadedTitle, "") << c.Name;
            EXPECT_EQ(ui.WindowCaption.find("File:"), std::string::npos) << c.Name;
        }
        // Covers the Yes and the No case: the image stays loaded after either answer.
        if (c.Boxes == 1) {
            // Nothing is selected yet: the boot-loader check applies to the 0xFFE0 record.
            EXPECT_EQ(ui.Boxes[0].Icon, MessageIcon::Warning) << c.Name;
            EXPECT_TRUE(ui.Boxes[0].Text.ends_with("Address Overwrite BootLoader!!")) << c.Name;
            EXPECT_EQ(session.FlashImage[0x8004], 0x80) << c.Name;
        }
    }
    // Results are not cleared between cases, so this single entry shows that only the missing file
    // reported one.
    EXPECT_EQ(ui.Results, std::vector<std::string>{"File not found!"});
}

}  // namespace
