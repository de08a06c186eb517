/*
 * Checks how a unit serial number becomes bytes in a flash image and is read back, and which field
 * settings are refused. Field() builds the settings at 0xE000, and tables of cases run them
 * through encoding, decoding and validation. The last tests check that the image leaves room for
 * the number and that a board's copy carries its own number and checksum. Images start filled with
 * 0xFF, the erased state, so both a stray write and a missing one show up.
 */
#include "station/UnitSerial.h"

#include "core/Controls.h"
#include "image/HexReader.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Lease keeps its default. Zero digits and no prefix are what the u32 formats require, while an
// ascii field with zero digits is refused.
UnitSerialField Field(UnitSerialFormat format, std::int64_t first, std::int64_t last, int digits = 0,
                      std::string prefix = "")
{
    UnitSerialField field;
    field.Address = 0xE000;
    field.Format = format;
    field.Digits = digits;
    field.Prefix = std::move(prefix);
    field.First = first;
    field.Last = last;
    return field;
}

// The bytes hold no terminating zero, as the field in flash has none.
Bytes Text(const std::string& text) { return {text.begin(), text.end()}; }

struct FormatCase {
    const char* Name;
    UnitSerialField Field;
    std::int64_t Number;
    Bytes Expected;  // empty: refused
};

// Each limit is tried on both sides. The byte orders show with 0x12345678, which is stored as 78
// 56 34 12 in u32le and as 12 34 56 78 in u32be. 0xFFFFFFFF is refused even though its range
// allows it, because its four bytes could not be told from erased flash; the largest number is
// therefore 0xFFFFFFFE. Eighteen digits still fit a signed 64-bit number, whatever the digits are.
std::vector<FormatCase> FormatCases()
{
    using F = UnitSerialFormat;
    // The range ends at the largest number of 8 digits, so neither limit is tighter than the
    // other.
    const auto ascii8 = Field(F::Ascii, 0, 99999999, 8, "QZ");
    return {
        {"u32le zero", Field(F::U32Le, 0, 10), 0, {0x00, 0x00, 0x00, 0x00}},
        {"u32le low byte first", Field(F::U32Le, 0, 0x12345678), 0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {"u32le largest", Field(F::U32Le, 0, UnitSerialMaxU32), UnitSerialMaxU32, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"u32be high byte first", Field(F::U32Be, 0, 0x12345678), 0x12345678, {0x12, 0x34, 0x56, 0x78}},
        {"u32be largest", Field(F::U32Be, 0, UnitSerialMaxU32), UnitSerialMaxU32, {0xFF, 0xFF, 0xFF, 0xFE}},
        {"u32be past the range", Field(F::U32Be, 1, 100), 101, {}},
        {"u32le below the range", Field(F::U32Le, 5, 100), 4, {}},
        {"u32 erased-flash value", Field(F::U32Le, 0, 0xFFFFFFFF), 0xFFFFFFFF, {}},
        {"negative", Field(F::U32Le, -1, 5), -1, {}},
        {"ascii zero-padded", ascii8, 42, Text("QZ00000042")},
        {"ascii zero", ascii8, 0, Text("QZ00000000")},
        {"ascii every digit", ascii8, 99999999, Text("QZ99999999")},
        {"ascii one digit too many", Field(F::Ascii, 0, 999999999, 8, "QZ"), 100000000, {}},
        {"ascii without prefix", Field(F::Ascii, 1, 9, 1), 9, Text("9")},
        {"ascii 18 digits", Field(F::Ascii, 0, 999999999999999999, 18), 999999999999999999,
         Text("999999999999999999")},
        {"ascii without digits", Field(F::Ascii, 0, 9, 0), 1, {}},
    };
}

class UnitSerialFormats : public ::testing::TestWithParam<FormatCase> {};

// One test covers both outcomes: an accepted number has to give exactly the expected bytes and
// decode to itself, a refused one has to leave the image untouched.
TEST_P(UnitSerialFormats, EncodeAtTheLimitsAndDecodeBack)
{
    const FormatCase& c = GetParam();
    // The buffer is indexed by flash address, so Address serves directly as the offset.
    auto image = std::make_unique<FlashBuffer>();
    image->fill(0xFF);
    const bool encoded = EncodeUnitSerial(c.Field, c.Number, *image);
    // An assertion that ends the test, since the comparisons below mean nothing when the encoder
    // accepted or refused the wrong case.
    ASSERT_EQ(encoded, !c.Expected.empty());
    // For a refused number Expected is empty, so this range is empty too and the comparison holds
    // by itself. That nothing was written is shown by the loop below.
    const Bytes field(image->begin() + c.Field.Address, image->begin() + c.Field.Address + c.Expected.size());
    EXPECT_EQ(field, c.Expected);
    // Nothing but the field changes; a refused number changes nothing.
    std::size_t changed = 0;
    // With an empty Expected the condition on the address is true for every index, so a refused
    // number has the whole image checked, the field included.
    for (std::size_t i = 0; i < image->size(); ++i)
        if ((*image)[i] != 0xFF && (i < c.Field.Address || i >= c.Field.Address + c.Expected.size()))
            ++changed;
    EXPECT_EQ(changed, 0u);
    if (encoded) {
        // The width of an ascii field is its prefix plus its digits: "QZ" and 8 digits make 10
        // bytes.
        EXPECT_EQ(UnitSerialWidth(c.Field), c.Expected.size());
        EXPECT_EQ(DecodeUnitSerial(c.Field, *image), c.Number);
    }
}

// GoogleTest accepts only letters, digits and underscores in a test name, so "u32le zero" becomes
// "u32le_zero". Names that differ only in punctuation would become the same and be rejected as
// duplicates. The cast is needed because isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(UnitSerial, UnitSerialFormats, ::testing::ValuesIn(FormatCases()), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.Name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

TEST(UnitSerialDecode, BytesThatHoldNoNumberOfTheFormat)
{
    using F = UnitSerialFormat;
    struct Case {
        const char* Name;
        UnitSerialField Field;
        Bytes Flash;
        std::optional<std::int64_t> Expected;
    };
    // A u32 field counts as erased only when all four bytes are 0xFF: 07 FF FF FF is the number
    // 0xFFFFFF07. An ascii field needs the exact prefix and a digit in every place. The range
    // plays no part in decoding, so "SN4242" is read as 4242 although the range ends at 99.
    const Case cases[] = {
        {"u32le erased", Field(F::U32Le, 0, 9), {0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
        {"u32be erased", Field(F::U32Be, 0, 9), {0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
        {"u32le one byte written", Field(F::U32Le, 0, 9), {0x07, 0xFF, 0xFF, 0xFF}, 0xFFFFFF07},
        {"ascii erased", Field(F::Ascii, 0, 9999, 4, "SN"), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
        {"ascii other prefix", Field(F::Ascii, 0, 9999, 4, "SN"), Text("SM0042"), std::nullopt},
        {"ascii a letter among the digits", Field(F::Ascii, 0, 9999, 4, "SN"), Text("SN00A2"), std::nullopt},
        {"ascii last digit erased", Field(F::Ascii, 0, 9999, 4, "SN"), {'S', 'N', '0', '0', '4', 0xFF},
         std::nullopt},
        {"ascii beyond the range is still a number", Field(F::Ascii, 0, 99, 4, "SN"), Text("SN4242"), 4242},
    };
    for (const Case& c : cases) {
        auto image = std::make_unique<FlashBuffer>();
        image->fill(0xFF);
        std::copy(c.Flash.begin(), c.Flash.end(), image->begin() + c.Field.Address);
        EXPECT_EQ(DecodeUnitSerial(c.Field, *image), c.Expected) << c.Name;
    }
}

// Covers the settings themselves, before any number is encoded: place, range, digits, prefix and
// lease.
TEST(UnitSerialField, ProblemsOfTheTableAreRefused)
{
    using F = UnitSerialFormat;
    // The field is taken by value, so this changes and returns a copy. The same goes for the
    // lambda below.
    const auto at = [](UnitSerialField field, std::uint32_t address) {
        field.Address = address;
        return field;
    };
    const auto lease = [](UnitSerialField field, int count) {
        field.Lease = count;
        return field;
    };
    struct Case {
        const char* Name;
        UnitSerialField Field;
        int Mode;
        std::string Problem;  // empty: accepted
    };
    // The last byte decides whether a field fits, not its start. A u32 at 0xEFFC ends at 0xEFFF
    // and is accepted; at 0xEFFE it ends at 0xF001 and is refused. The ten bytes of "QZ" and 8
    // digits fit from 0xEFF6 but not from 0xEFF7. In the ext mode the region reaches 0xFFFF, and a
    // field from 0xFFFD ends at 0x10000, so the end must be computed in more than 16 bits.
    const Case cases[] = {
        {"u32 in the on-board region", at(Field(F::U32Le, 1, 100), 0xEFFC), OnBoard, ""},
        {"u32 across the end of the on-board region", at(Field(F::U32Le, 1, 100), 0xEFFE), OnBoard,
         "unit serial: the field 0xEFFE-0xF001 lies outside the flash region 0x8000-0xEFFF of this mode"},
        {"u32 in the boot loader of the ext region", at(Field(F::U32Be, 1, 100), 0xFFFC), ExtDownload, ""},
        {"u32 past 0xFFFF", at(Field(F::U32Be, 1, 100), 0xFFFD), ExtDownload,
         "unit serial: the field 0xFFFD-0x10000 lies outside the flash region 0x8000-0xFFFF of this mode"},
        {"below the region", at(Field(F::U32Le, 1, 100), 0x7FFF), BootLoaderMode,
         "unit serial: the field 0x7FFF-0x8002 lies outside the flash region 0x8000-0xEFFF of this mode"},
        {"ascii field width is prefix and digits", at(Field(F::Ascii, 1, 100, 8, "QZ"), 0xEFF6), OnBoard, ""},
        {"ascii one byte too far", at(Field(F::Ascii, 1, 100, 8, "QZ"), 0xEFF7), OnBoard,
         "unit serial: the field 0xEFF7-0xF000 lies outside the flash region 0x8000-0xEFFF of this mode"},
        {"u32 range up to 0xFFFFFFFF", Field(F::U32Le, 1, 0xFFFFFFFF), OnBoard,
         "unit serial: 4294967295 does not fit a u32 field (at most 4294967294; 0xFFFFFFFF is erased flash)"},
        {"ascii number longer than its digits", Field(F::Ascii, 1, 100000000, 8), OnBoard,
         "unit serial: 100000000 is too long for 8 digits"},
        {"ascii without digits", Field(F::Ascii, 1, 9), OnBoard,
         "unit serial: the \"ascii\" format needs 'digits' from 1 to 18"},
        {"ascii with 19 digits", Field(F::Ascii, 1, 9, 19), OnBoard,
         "unit serial: the \"ascii\" format needs 'digits' from 1 to 18"},
        {"u32 with digits", Field(F::U32Le, 1, 9, 4), OnBoard,
         "unit serial: 'digits' and 'prefix' belong to the \"ascii\" format"},
        {"prefix with a line end", Field(F::Ascii, 1, 9, 4, "S\n"), OnBoard,
         "unit serial: 'prefix' must be at most 32 printable ASCII characters"},
        {"prefix of 33 characters", Field(F::Ascii, 1, 9, 4, std::string(33, 'A')), OnBoard,
         "unit serial: 'prefix' must be at most 32 printable ASCII characters"},
        {"last before first", Field(F::U32Le, 10, 9), OnBoard, "unit serial: the range 10..9 is empty or negative"},
        {"negative first", Field(F::U32Le, -1, 9), OnBoard, "unit serial: the range -1..9 is empty or negative"},
        {"lease of none", lease(Field(F::U32Le, 1, 9), 0), OnBoard,
         "unit serial: 'lease' must be a whole number from 1 to 1000000"},
    };
    // The whole text is compared, so a change of wording in a message has to be made here as well.
    for (const Case& c : cases)
        EXPECT_EQ(UnitSerialFieldProblem(c.Field, c.Mode), c.Problem) << c.Name;
}

TEST(UnitSerialImage, TheFieldMustBeBlankInTheImage)
{
    auto image = std::make_unique<FlashBuffer>();
    image->fill(0xFF);
    // Two characters of prefix and six digits take 8 bytes, 0xE000 to 0xE007.
    const UnitSerialField field = Field(UnitSerialFormat::Ascii, 1, 100, 6, "SN");
    EXPECT_EQ(UnitSerialImageProblem(field, *image), "");
    (*image)[0xE000 + 7] = 0x00;  // the last byte of the field
    // The message names the byte that holds data as well as the start of the field.
    EXPECT_EQ(UnitSerialImageProblem(field, *image),
              "unit serial: the image holds data at 0xE007 (the field at 0xE000 must be 0xFF, space the firmware "
              "leaves for it)");
    (*image)[0xE000 + 7] = 0xFF;
    (*image)[0xE008] = 0x00;  // just past it
    EXPECT_EQ(UnitSerialImageProblem(field, *image), "");
}

TEST(UnitSerialImage, ABoardsCopyHoldsItsNumberAndItsOwnChecksum)
{
    auto image = std::make_unique<FlashBuffer>();
    image->fill(0xFF);
    for (std::size_t i = 0x8000; i < 0x8100; ++i)
        (*image)[i] = static_cast<std::uint8_t>(i);
    // Taken before the call, to show afterwards that MakeBoardImage wrote into the board's copy
    // only.
    const auto original = std::make_unique<FlashBuffer>(*image);
    const UnitSerialField field = Field(UnitSerialFormat::U32Le, 1, 1000);
    auto board = std::make_unique<FlashBuffer>();
    std::uint32_t checksum = 0;
    ASSERT_TRUE(MakeBoardImage(field, 0x0102, *image, *board, checksum));
    EXPECT_EQ(*image, *original);  // the job's image is left as it is
    EXPECT_EQ(DecodeUnitSerial(field, *board), 0x0102);
    // 4 x 0xFF become 02 01 00 00.
    EXPECT_EQ(checksum, ImageChecksum(*image) - 4 * 0xFF + 0x03);
    // The returned checksum must equal one counted afresh over the finished copy.
    EXPECT_EQ(checksum, ImageChecksum(*board));
    for (std::size_t i = 0; i < board->size(); ++i) {
        if (i < field.Address || i >= field.Address + 4) {
            ASSERT_EQ((*board)[i], (*image)[i]) << "at " << i;
        }
    }

    // 1001 is past the last number, 1000. The call fails, but the board buffer is still filled
    // with the plain job image, so the 0x0102 of the earlier call does not stay behind in it.
    EXPECT_FALSE(MakeBoardImage(field, 1001, *image, *board, checksum));
    EXPECT_EQ(*board, *image);
}

TEST(UnitSerialText, AsPeopleSeeIt)
{
    // Ascii fields show prefix and padding as they stand in flash; u32 fields show the plain
    // decimal number.
    EXPECT_EQ(UnitSerialText(Field(UnitSerialFormat::Ascii, 0, 9999, 6, "QZ-"), 42), "QZ-000042");
    EXPECT_EQ(UnitSerialText(Field(UnitSerialFormat::U32Be, 0, 9999), 42), "42");
}

}  // namespace
