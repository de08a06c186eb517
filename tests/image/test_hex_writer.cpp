// The HEX writer: what it writes is a file the reader takes back unchanged.
#include "image/HexReader.h"
#include "image/HexWriter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

FlashBuffer Patterned()
{
    FlashBuffer image;
    for (std::uint32_t a = 0; a < image.size(); ++a)
        image[a] = static_cast<std::uint8_t>(a * 7 + (a >> 8));
    return image;
}

std::string Written(const FlashBuffer& image, std::uint32_t start, std::uint32_t length)
{
    std::ostringstream out;
    WriteHexStream(out, image, start, length);
    return out.str();
}

TEST(HexWriter, OneRecordIsTheStandardFixedColumnLine)
{
    FlashBuffer image;
    image.fill(0xFF);
    for (int k = 0; k < 16; ++k)
        image[0x8000 + k] = static_cast<std::uint8_t>(k);
    EXPECT_EQ(Written(image, 0x8000, 16), ":10800000000102030405060708090A0B0C0D0E0FF8\n:00000001FF\n");
}

// Every record: the bytes of the line, checksum included, add up to 0 mod 256.
TEST(HexWriter, EveryRecordChecksumIsRight)
{
    std::istringstream lines(Written(Patterned(), 0x8000, 0x8000));
    std::string line;
    int records = 0;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line[0], ':');
        ASSERT_EQ(line.size() % 2, 1u) << line;
        unsigned sum = 0;
        for (std::size_t i = 1; i < line.size(); i += 2)
            sum += std::stoul(line.substr(i, 2), nullptr, 16);
        EXPECT_EQ(sum % 256, 0u) << line;
        ++records;
    }
    EXPECT_EQ(records, 0x8000 / 16 + 1);
}

struct Stretch {
    std::uint32_t Start;
    std::uint32_t Length;
    std::uint16_t Highest;  // start address of the last data record
};

class HexRoundTrip : public testing::TestWithParam<Stretch> {};

TEST_P(HexRoundTrip, ReadBackGivesTheStretchAndErasedBytesElsewhere)
{
    const Stretch& s = GetParam();
    const FlashBuffer image = Patterned();
    FlashBuffer read;
    std::uint16_t highest = 0;
    const HexReadResult result = ReadHexText(Written(image, s.Start, s.Length), read, highest);
    EXPECT_EQ(result.DroppedBytes, 0u);
    EXPECT_EQ(highest, s.Highest);
    for (std::uint32_t a = 0; a < read.size(); ++a) {
        const bool inside = a >= s.Start && a < s.Start + s.Length;
        ASSERT_EQ(read[a], inside ? image[a] : 0xFF) << "address " << a;
    }
}

INSTANTIATE_TEST_SUITE_P(Regions, HexRoundTrip,
                         testing::Values(Stretch{0x8000, 0x8000, 0xFFF0},   // EXT-Download, up to 0xFFFF
                                         Stretch{0x8000, 0x7000, 0xEFF0},   // BootLoader and On Board
                                         Stretch{0x8001, 17, 0x8011},       // a last record of one byte
                                         Stretch{0x0000, 0x10000, 0xFFF0}));

}  // namespace
