/*
 * Checks the conversion of Intel HEX text into a 64 KB flash image, together with the notes and
 * checksum that go with it. Two tables drive most of it: one pairs a text with the bytes, highest
 * start address and dropped count it must give, the other with the findings it must raise.
 * Expected images are built from short segments over a 0xFF background and compared whole, so a
 * stray write anywhere shows. The findings table is read both from memory and through a stream,
 * and both must agree. The remaining tests cover single fields, checksums, and files or streams
 * that do or do not open.
 */
#include "image/HexReader.h"

#include "core/Utf8Path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace std::string_literals;

namespace {

// Column 0 is the record mark, 1-2 the byte count, 3-6 the address, 7-8 the type; data starts at
// column 9 and the checksum follows it. The checksum brings the byte sum to zero modulo 256: 0x10
// + 0x80 + 0x78 (the sum of 00..0F) = 0x108, whose low byte 0x08 needs 0xF8. These constants carry
// no line end, so each case chooses its own.
const std::string R8000 = ":10800000000102030405060708090A0B0C0D0E0FF8";  // 00..0F at 0x8000
const std::string R0000 = ":10000000000102030405060708090A0B0C0D0E0F78";  // 00..0F at 0x0000
const std::string R9000 = ":02900000AA556F";                              // AA 55 at 0x9000
// The length matters to the cases that pad this record with 'Z' to exactly 510 or 511 characters.
const std::string R8000x4 = ":04800000AABBCCDD6E";                        // 19 characters

// Bytes expected at consecutive addresses; every other byte must stay 0xFF.
struct Segment {
    std::uint32_t Address;
    std::vector<std::uint8_t> Values;
};

// Consecutive byte values from first, wrapping after 0xFF: Sequence(0x20, 32) is 0x20..0x3F.
std::vector<std::uint8_t> Sequence(std::uint8_t first, std::size_t count)
{
    std::vector<std::uint8_t> values(count);
    for (std::size_t i = 0; i < count; ++i)
        values[i] = static_cast<std::uint8_t>(first + i);
    return values;
}

// Segments are applied in order, so a later one overwrites an earlier one just as a later record
// does in the reader. There is no bounds check: Address plus the number of values must not exceed
// 0x10000.
FlashBuffer ExpectedImage(const std::vector<Segment>& segments)
{
    FlashBuffer image;
    image.fill(0xFF);
    for (const auto& segment : segments)
        for (std::size_t i = 0; i < segment.Values.size(); ++i)
            image[segment.Address + i] = segment.Values[i];
    return image;
}

// The first address where two images differ, for a readable failure.
std::string FirstDifference(const FlashBuffer& actual, const FlashBuffer& expected)
{
    for (std::size_t a = 0; a < actual.size(); ++a)
        if (actual[a] != expected[a]) {
            std::ostringstream text;
            // The int casts are needed because a stream prints a uint8_t as a character, not as a
            // number.
            text << "first difference at 0x" << std::hex << a << ": got 0x" << int(actual[a]) << ", want 0x"
                 << int(expected[a]);
            return text.str();
        }
    // An empty text means the images are equal. Callers compare the result with "", so a failure
    // prints one address and two values instead of 65536 bytes.
    return "";
}

// One input text and the complete outcome of reading it.
struct ReaderCase {
    const char* Name;
    // A std::string and not a char pointer, because some texts contain NUL bytes in the middle.
    std::string Text;
    // The largest start address among the records read, not the address of the last byte written:
    // 32 bytes at 0xFFB0 reach 0xFFCF but give 0xFFB0.
    std::uint16_t Highest;
    // Bytes whose address lies past 0xFFFF; they are counted and must not wrap round to 0x0000.
    std::uint64_t Dropped;
    std::vector<Segment> Stored;
};

// GoogleTest finds this overload through the type's namespace and uses it to show a parameter. The
// name alone is printed, since the texts may hold NUL bytes or thousands of characters.
void PrintTo(const ReaderCase& c, std::ostream* os)
{
    *os << c.Name;
}

std::string Lower(std::string text)
{
    // The cast to unsigned char keeps tolower defined for characters that are negative as plain
    // char.
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::vector<ReaderCase> ReaderCases()
{
    const Segment data8000{0x8000, Sequence(0x00, 16)};
    const Segment data9000{0x9000, {0xAA, 0x55}};
    const Segment short8000{0x8000, {0xAA, 0xBB, 0xCC, 0xDD}};
    // Fields are cut by column, whatever they hold. In the NUL case the pairs after AA are "\0B",
    // "BC" and "CD", giving 0x00, 0xBC, 0xCD. A long line is read in pieces of 510 characters: at
    // 511 the next piece starts with "Z:04", so its count field is ":0", which reads as 0 and
    // stops the reading. In the line of 5100 F there are 10 pieces, each with count 255 at 0xFFFF:
    // one byte fits and 254 drop. That byte is 0xFF like the background, so no segment is listed.
    return {
        {"empty file", "", 0, 0, {}},
        {"end record only", ":00000001FF\n", 0, 0, {}},
        {"one data record", R8000 + "\n:00000001FF\n", 0x8000, 0, {data8000}},
        {"last line without line end", R8000 + "\n" + R9000, 0x9000, 0, {data8000, data9000}},
        {"highest is the largest start, not the last", R9000 + "\n" + R8000 + "\n", 0x9000, 0, {data8000, data9000}},
        {"blank line ends the reading", R8000 + "\n\n" + R9000 + "\n", 0x8000, 0, {data8000}},
        {"lower case digits", Lower(R8000) + "\n", 0x8000, 0, {data8000}},
        {"any record mark", "X" + R8000.substr(1) + "\n", 0x8000, 0, {data8000}},
        {"CRLF line ends", R8000 + "\r\n" + R9000 + "\r\n", 0x9000, 0, {data8000, data9000}},
        {"type 04 stored as data at its address field", ":020000040000FA\n" + R8000 + "\n", 0x8000, 0,
         {{0x0000, {0x00, 0x00}}, data8000}},
        {"end record with data counts its address and stops", R8000 + "\n:02900001AABB08\n" + R9000 + "\n",
         0x9000, 0, {data8000}},
        {"32 bytes at 0xFFB0: highest is the start address",
         ":20FFB000202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F41\n", 0xFFB0, 0,
         {{0xFFB0, Sequence(0x20, 32)}}},
        {"record running past 0xFFFF keeps its first bytes only", ":10FFF800101112131415161718191A1B1C1D1E1F81\n",
         0xFFF8, 8, {{0xFFF8, Sequence(0x10, 8)}}},
        {"later record overwrites, wrong checksum is no error", R8000 + "\n:02800200AA5500\n", 0x8002, 0,
         {data8000, {0x8002, {0xAA, 0x55}}}},
        {"data missing from a short line reads as 00", ":04800000AAB\n", 0x8000, 0,
         {{0x8000, {0xAA, 0x0B, 0x00, 0x00}}}},
        {"count beyond the line", ":FF800000\n", 0x8000, 0, {{0x8000, std::vector<std::uint8_t>(255, 0x00)}}},
        {"NUL byte stops a field", ":04800000AA\0BBCCDD\n"s, 0x8000, 0, {{0x8000, {0xAA, 0x00, 0xBC, 0xCD}}}},
        {"binary garbage", "\xFF\xFE\x00\x01\x80\x7F garbage\n"s + R8000, 0, 0, {}},
        {"line longer than a piece continues as the next line",
         R8000x4 + std::string(510 - R8000x4.size(), 'Z') + ":0490000011223344C2\n", 0x9000, 0,
         {short8000, {0x9000, {0x11, 0x22, 0x33, 0x44}}}},
        {"one character more shifts the continuation",
         R8000x4 + std::string(511 - R8000x4.size(), 'Z') + ":0490000011223344C2\n", 0x8000, 0, {short8000}},
        {"line end right after a full piece", R8000x4 + std::string(510 - R8000x4.size(), 'Z') + "\r\n" + R9000,
         0x9000, 0, {short8000, data9000}},
        {"long line of F: every piece stores at 0xFFFF and drops the rest", std::string(5100, 'F') + "\n", 0xFFFF,
         10 * 254, {}},
    };
}

class ReadHexTextCases : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReadHexTextCases, StoresExactlyTheExpectedBytes)
{
    const ReaderCase& c = GetParam();
    FlashBuffer image;
    image.fill(0x5A);  // the reader must fill with 0xFF first
    // Starts at the largest value so that the cases expecting 0, such as the empty file, prove
    // that the reader resets it.
    std::uint16_t highest = 0xFFFF;
    const HexReadResult result = ReadHexText(c.Text, image, highest);
    EXPECT_TRUE(result.Opened);
    EXPECT_EQ(highest, c.Highest);
    EXPECT_EQ(result.DroppedBytes, c.Dropped);
    EXPECT_EQ(FirstDifference(image, ExpectedImage(c.Stored)), "");
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so each other
// character becomes one underscore: "CRLF line ends" turns into "CRLF_line_ends".
INSTANTIATE_TEST_SUITE_P(HexReader, ReadHexTextCases, ::testing::ValuesIn(ReaderCases()),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param.Name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// ---- findings: what the reader notes beside the image ----

const std::string Eof = ":00000001FF\n";
// Expected whenever no well-formed data record was seen, even if lines that are not records had
// bytes stored from them.
const char* const NoData = "No data record: the file holds no firmware.";
// Not expected when the reading stopped early at a blank line or zero count with more lines behind
// it; the note about the stop takes its place.
const char* const NoEnd = "No end-of-file record: the file may be cut off.";

// A text and the exact notes it must raise, in order: notes on lines first, then the early stop,
// then the missing data and end records.
struct FindingCase {
    const char* Name;
    std::string Text;
    std::vector<std::string> Findings;
};

void PrintTo(const FindingCase& c, std::ostream* os)
{
    *os << c.Name;
}

// Replaces the last character, so the record must not be empty and must not yet have its line end.
// "6F" becomes "60"; a final '0' would become '1', so the digit differs in either case.
std::string WithWrongChecksum(std::string record)
{
    record.back() = record.back() == '0' ? '1' : '0';
    return record;
}

std::vector<FindingCase> FindingCases()
{
    // 16 bytes from 0xFFF8: eight fit up to 0xFFFF and eight are dropped, which is itself a
    // finding.
    const std::string pastEnd = ":10FFF800101112131415161718191A1B1C1D1E1F81\n";
    return {
        {"valid file", R8000 + "\n" + R9000 + "\n" + Eof, {}},
        {"valid file with CRLF, lower case and trailing blank lines", Lower(R8000) + "\r\n" + Eof + "\r\n\n", {}},
        {"start-address record is no finding", ":040000050000800077\n" + R8000 + "\n" + Eof, {}},
        {"empty file", "", {NoData, NoEnd}},
        {"end record only", Eof, {NoData}},
        {"no end record", R8000 + "\n", {NoEnd}},
        {"cut off in the middle of a record", R8000 + "\n:10801000101112", {"Line 2 is shorter or longer than its "
                                                                           "byte count says (cut off?).", NoEnd}},
        {"corrupted data byte", ":10800000000102030405060708090A0B0C0D0E1FF8\n" + Eof,
         {"Line 1 has a wrong record checksum."}},
        {"two wrong checksums", R8000 + "\n" + WithWrongChecksum(R9000) + "\n" + WithWrongChecksum(R8000) + "\n" + Eof,
         {"2 lines have a wrong record checksum (first: line 2)."}},
        {"text file", "Hello, world\nSecond line\n",
         {"2 lines are not Intel HEX records (no colon, or characters other than hex digits) (first: line 1).",
          NoData, NoEnd}},
        {"password file", "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n",
         {"Line 1 is not an Intel HEX record (no colon, or characters other than hex digits).",
          "Reading stopped at line 1 (a blank line or a byte count of 00); line 2 and those after it were not read.",
          NoData}},
        {"non-hex character in a record", ":10800000000102030405060708090A0B0C0D0E0G\n" + Eof,
         {"Line 1 is not an Intel HEX record (no colon, or characters other than hex digits).", NoData}},
        {"blank line before more records", R8000 + "\n\n" + R9000 + "\n" + Eof,
         {"Reading stopped at line 2 (a blank line or a byte count of 00); line 3 and those after it were not "
          "read."}},
        {"records after the end record", R8000 + "\n" + Eof + R9000 + "\n",
         {"Reading stopped at line 2 (a blank line or a byte count of 00); line 3 and those after it were not "
          "read."}},
        // An extended address of zero moves nothing, and the two zero bytes it
        // stores at 0x0000 lie outside every flash region: no finding. One
        // whose bytes land in the flash is one, and so is every non-zero one.
        {"zero linear address overwritten by data", ":020000040000FA\n" + R0000 + "\n" + R8000 + "\n" + Eof, {}},
        {"zero segment address overwritten by data", ":020000020000FC\n" + R0000 + "\n" + Eof, {}},
        {"zero linear address left in the image", ":020000040000FA\n" + R8000 + "\n" + Eof, {}},
        {"zero segment address left in the image", ":020000020000FC\n" + R8000 + "\n" + Eof, {}},
        {"zero linear address half overwritten", ":020000040000FA\n:01000000AA55\n" + Eof, {}},
        {"zero linear address stored just below the flash", ":027FFE0400007D\n" + R9000 + "\n" + Eof, {}},
        {"zero linear address stored in the flash", ":0280000400007A\n" + R9000 + "\n" + Eof,
         {"Line 1 is an extended-address record (type 02 or 04): the file addresses more than 64 KB; it was stored "
          "as data, with no address offset."}},
        {"zero linear address across the start of the flash", ":027FFF0400007C\n" + R9000 + "\n" + Eof,
         {"Line 1 is an extended-address record (type 02 or 04): the file addresses more than 64 KB; it was stored "
          "as data, with no address offset."}},
        {"non-zero linear address", ":020000040001F9\n" + R0000 + "\n" + Eof,
         {"Line 1 is an extended-address record (type 02 or 04): the file addresses more than 64 KB; it was stored "
          "as data, with no address offset."}},
        {"zero address after a non-zero one", R0000 + "\n:020000040001F9\n:020000040000FA\n" + Eof,
         {"Line 2 is an extended-address record (type 02 or 04): the file addresses more than 64 KB; it was stored "
          "as data, with no address offset."}},
        {"extended segment address twice", ":020000021000EC\n" + R8000 + "\n:020000022000DC\n" + Eof,
         {"2 lines are extended-address records (type 02 or 04): the file addresses more than 64 KB; they were "
          "stored as data, with no address offset (first: line 1)."}},
        {"unknown record type", R8000 + "\n:019000070662\n" + Eof,
         {"Line 2 has a record type that Intel HEX does not have; it was stored as data."}},
        {"line longer than a piece", R8000 + "\n" + R8000x4 + std::string(600, '0') + "\n" + Eof,
         {"Line 2 is longer than 510 characters; its rest was read as further records.",
          // The rest, "000...", reads as a byte count of 00.
          "Reading stopped at line 2 (a blank line or a byte count of 00); line 3 and those after it were not "
          "read."}},
        {"bytes past 0xFFFF", pastEnd + Eof, {"8 bytes beyond 0xFFFF were ignored."}},
    };
}

class HexFindings : public ::testing::TestWithParam<FindingCase> {};

TEST_P(HexFindings, AreReportedWithoutChangingTheImage)
{
    const FindingCase& c = GetParam();
    FlashBuffer image;
    std::uint16_t highest = 0;
    const HexReadResult result = ReadHexText(c.Text, image, highest);
    EXPECT_EQ(HexFindingTexts(result), c.Findings);
    // HasFindings must agree with the list of texts, including when dropped bytes are the sole
    // entry.
    EXPECT_EQ(result.HasFindings(), !c.Findings.empty());

    // The image and the highest start address are those of the reading
    // rules alone: the same text read again through a file gives the same.
    FlashBuffer again;
    std::uint16_t highestAgain = 0;
    // The second pass uses the stream entry point, so differences in how the two split lines or
    // count them would show here.
    std::istringstream in(c.Text);
    const HexReadResult fromStream = ReadHexStream(in, again, highestAgain);
    EXPECT_EQ(FirstDifference(image, again), "");
    EXPECT_EQ(highest, highestAgain);
    EXPECT_EQ(HexFindingTexts(fromStream), c.Findings);
}

INSTANTIATE_TEST_SUITE_P(HexReader, HexFindings, ::testing::ValuesIn(FindingCases()), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.Name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

TEST(HexFindings, LeaveTheImageAsTheReadingRulesMakeIt)
{
    // Findings are notes only: a wrong checksum, an extended-address record
    // and a cut-off record are stored exactly as before.
    FlashBuffer image;
    std::uint16_t highest = 0;
    const HexReadResult result =
        ReadHexText(":020000040000FA\n" + WithWrongChecksum(R9000) + "\n:10801000101112", image, highest);
    EXPECT_TRUE(result.HasFindings());
    // The cut record announces 16 bytes and supplies three, so the other 13, from 0x8013 to
    // 0x801F, are stored as 00 and not left at 0xFF.
    EXPECT_EQ(FirstDifference(image, ExpectedImage({{0x0000, {0x00, 0x00}},
                                                    {0x9000, {0xAA, 0x55}},
                                                    {0x8010, {0x10, 0x11, 0x12}},
                                                    {0x8013, std::vector<std::uint8_t>(13, 0x00)}})),
              "");
    // The cut record comes last but starts at 0x8010, below 0x9000, so it does not change the
    // highest address.
    EXPECT_EQ(highest, 0x9000);
}

// Column counts from 0, where the record mark stands; Width is the largest number of characters
// the field may take.
struct FieldCase {
    std::string Line;
    std::size_t Column;
    std::size_t Width;
    std::uint32_t Value;
};

TEST(HexField, ReadsByTheFieldRules)
{
    // A field skips leading white space, then takes hex digits until the first other character or
    // its width. Nothing is reported as an error: a field with no digits, or one beyond the line,
    // is 0. That is why a blank line reads as a byte count of 00.
    const FieldCase cases[] = {
        {":10", 1, 2, 0x10},
        {":1f", 1, 2, 0x1F},
        {":ABCD", 1, 4, 0xABCD},
        {":ABCDE", 1, 4, 0xABCD},   // no more than the width
        {":ABCDE", 1, 5, 0},        // width above 4
        {": 7", 1, 2, 7},           // leading white space
        {":\t7", 1, 2, 7},
        {":  ", 1, 2, 0},
        {":G1", 1, 2, 0},           // no digits
        {":1G", 1, 2, 1},           // stops at a non-digit
        {":-1", 1, 2, 0},           // no sign
        {":0x1F", 1, 4, 0},         // no prefix
        {":A", 1, 2, 0xA},          // field cut by the end of the line
        {":", 1, 2, 0},             // field wholly beyond the line
        {"", 0, 2, 0},
        {"\xFF\x80", 0, 2, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HexField(c.Line, c.Column, c.Width), c.Value) << '"' << c.Line << "\" column " << c.Column
                                                                 << " width " << c.Width;
}

TEST(ImageChecksum, SumsEveryByte)
{
    struct Case {
        const char* Name;
        std::vector<Segment> Stored;
        const char* Text;
    };
    // A blank image sums to 0x10000 * 0xFF = 0x00FF0000. Each stored byte replaces one 0xFF:
    // 00..0F takes away 16 * 0xFF = 0xFF0 and adds 0x78, giving 0x00FEF088. The last case covers
    // both ends of the address range.
    const Case cases[] = {
        {"0xFF throughout", {}, "00FF-0000"},
        {"one byte 0x00", {{0x1234, {0x00}}}, "00FE-FF01"},
        {"00..0F at 0x8000", {{0x8000, Sequence(0, 16)}}, "00FE-F088"},
        {"first and last byte", {{0x0000, {0x01}}, {0xFFFF, {0x02}}}, "00FE-FE05"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChecksumText(ImageChecksum(ExpectedImage(c.Stored))), c.Text) << c.Name;

    // With every byte zero the sum is 0, so no starting value or inversion is applied.
    FlashBuffer zero{};
    EXPECT_EQ(ImageChecksum(zero), 0u);
}

TEST(ChecksumText, UpperAndLowerHalvesInUpperCase)
{
    EXPECT_EQ(ChecksumText(0x00ABCDEF), "00AB-CDEF");
    EXPECT_EQ(ChecksumText(0x00FF0000), "00FF-0000");
    EXPECT_EQ(ChecksumText(0), "0000-0000");
}

TEST(ImageChecksum, ExtendedAddressRecordLowersItBy0x1FE)
{
    FlashBuffer image;
    std::uint16_t highest = 0;
    ReadHexText(R8000 + "\n", image, highest);
    const std::uint32_t without = ImageChecksum(image);
    ReadHexText(":020000040000FA\n" + R8000 + "\n", image, highest);
    // The record's two data bytes replace 0xFF by 0x00 at 0x0000 and 0x0001, and 2 * 0xFF = 0x1FE.
    EXPECT_EQ(without - ImageChecksum(image), 0x1FEu);
}

TEST(DroppedBytesText, CountsTheBytes)
{
    // The singular has its own wording, "byte" and "was".
    EXPECT_EQ(DroppedBytesText(1), "1 byte beyond 0xFFFF was ignored.");
    EXPECT_EQ(DroppedBytesText(8), "8 bytes beyond 0xFFFF were ignored.");
}

// Gives each test its own directory, named after the test, so that tests of this fixture running
// at the same time do not share files.
class ReadHexFileTest : public ::testing::Test {
protected:
    std::filesystem::path dir_ = std::filesystem::path(::testing::TempDir()) /
                                 (std::string("hex_reader_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir_); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Write(const std::string& name, const std::string& text)
    {
        const auto path = dir_ / name;
        // Binary mode keeps "\r\n" and "\n" as written on Windows too. The stream is a temporary,
        // so the file is flushed and closed before the path is returned to the reader.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
};

TEST_F(ReadHexFileTest, FileThatCannotBeOpenedLeavesAnEmptyImage)
{
    // The second path is an existing directory: on Linux opening one for reading can succeed and
    // fail only at the first read, yet it must count as not opened.
    for (const std::string& path : {(dir_ / "missing.hex").string(), dir_.string()}) {
        FlashBuffer image{};
        std::uint16_t highest = 0x1234;
        const HexReadResult result = ReadHexFile(path, image, highest);
        EXPECT_FALSE(result.Opened) << path;
        EXPECT_EQ(FirstDifference(image, ExpectedImage({})), "") << path;
        // Unlike an empty file, which sets the highest address to 0, a file that cannot be opened
        // leaves the caller's value alone, while the image is still blanked to 0xFF.
        EXPECT_EQ(highest, 0x1234) << path;
    }
}

TEST_F(ReadHexFileTest, FileReadsLikeTheSameText)
{
    // Mixes CRLF, LF and a last line without a line end, and finishes with a record that runs past
    // 0xFFFF.
    const std::string text = ":020000040000FA\r\n" + R8000 + "\r\n" + R9000 + "\n:10FFF800101112131415161718191A1B1C1D1E1F81";
    FlashBuffer fromFile, fromText;
    std::uint16_t highestFile = 0, highestText = 0;
    const HexReadResult file = ReadHexFile(Write("a.hex", text), fromFile, highestFile);
    const HexReadResult memory = ReadHexText(text, fromText, highestText);
    EXPECT_TRUE(file.Opened);
    EXPECT_EQ(file.DroppedBytes, 8u);
    EXPECT_EQ(memory.DroppedBytes, 8u);
    EXPECT_EQ(highestFile, 0xFFF8);
    EXPECT_EQ(highestText, 0xFFF8);
    EXPECT_EQ(FirstDifference(fromFile, fromText), "");
    // Two images that were both left blank would also be equal; this byte shows that data was
    // really stored.
    EXPECT_EQ(fromFile[0x9001], 0x55);
}

TEST_F(ReadHexFileTest, NamesOutsideTheSystemsCodePageOpen)
{
    // File names reach the reader as UTF-8, as the window and the command
    // line hand them over; Windows would read a narrow name in its ANSI code page.
    const std::string text = R8000 + "\n";
    FlashBuffer expected{};
    std::uint16_t expectedHighest = 0;
    ReadHexText(text, expected, expectedHighest);
    for (const std::string name : {"café.hex", "テスト.hex", "Ωμέγα 板 ☃.hex"}) {
        // The path is built from UTF-8 explicitly, because a narrow string given to a path on
        // Windows would be taken in the ANSI code page.
        const std::filesystem::path path = dir_ / PathFromUtf8(name);
        std::ofstream(path, std::ios::binary) << text;
        // Stops here if the file itself could not be created under this name, so that a later
        // failure points to the reader.
        ASSERT_TRUE(std::filesystem::exists(path)) << name;
        FlashBuffer image{};
        std::uint16_t highest = 0;
        const std::string utf8 = Utf8FromPath(path);
        EXPECT_TRUE(ReadHexFile(utf8, image, highest).Opened) << utf8;
        EXPECT_EQ(FirstDifference(image, expected), "") << utf8;
        EXPECT_EQ(highest, 0x8000) << utf8;
    }
}

TEST(ReadHexStream, FailedStreamIsNotOpened)
{
    std::istringstream in(R8000 + "\n");
    // Sets the stream to the state a failed open leaves it in, although its text is valid; the
    // reader must go by the state.
    in.setstate(std::ios::failbit);
    FlashBuffer image{};
    std::uint16_t highest = 7;
    EXPECT_FALSE(ReadHexStream(in, image, highest).Opened);
    EXPECT_EQ(FirstDifference(image, ExpectedImage({})), "");

    // The same text through a working stream, so the refusal above is shown to come from the state
    // and not from the content.
    std::istringstream good(R8000 + "\n");
    EXPECT_TRUE(ReadHexStream(good, image, highest).Opened);
    EXPECT_EQ(highest, 0x8000);
    EXPECT_EQ(image[0x800F], 0x0F);
}

}  // namespace
