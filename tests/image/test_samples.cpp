// The sample HEX files must be valid Intel HEX that the reader takes as a
// whole, so that a user can download them to a simulated target.
#include "image/Descriptor.h"
#include "image/HexReader.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

struct SampleCase {
    const char* File;
    std::uint16_t Highest;
    // For the EXT sample the last record starts at 0xFFE0 and holds 32 bytes, so it ends at
    // 0xFFFF.
    std::uint32_t LastAddress;  // last byte the file covers, from 0x8000
    const char* Checksum;
    std::vector<std::string> Descriptor;
};

// Skips the colon and turns each pair of digits into a byte; ":00000001FF" gives 00 00 00 01 FF. A
// leftover single digit is ignored, so the caller checks the line length first.
std::vector<std::uint8_t> RecordBytes(const std::string& line)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i + 1 < line.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    return bytes;
}

TEST(Samples, AreValidIntelHexCoveringTheirRange)
{
    const SampleCase cases[] = {
        {"ext-demo.hex", 0xFFE0, 0xFFFF, "00BF-317D", {"1. MCU: QZ47-EXT", "2. F/W Ver: 1.00", "3. Date: 2024-05-01"}},
        {"bootloader-demo.hex", 0xEFE0, 0xEFFF, "00C7-2AC1",
         {"1. MCU: QZ47-BL", "2. F/W Ver: 1.00", "3. Date: 2024-05-01", "4. TP Num: 10"}},
        {"onboard-demo.hex", 0xEFE0, 0xEFFF, "00C7-2EF3", {"1. Descriptor: QZ47 On Board demo", "2. F/W Ver: 2.01"}},
    };
    for (const auto& c : cases) {
        const std::string path = SamplePath(c.File);
        std::ifstream in(path);
        ASSERT_TRUE(in) << path;
        std::string line, last;
        std::uint32_t next = 0x8000;
        while (std::getline(in, line)) {
            ASSERT_EQ(line.size() % 2, 1u) << c.File << ": " << line;
            ASSERT_EQ(line[0], ':') << c.File;
            const auto bytes = RecordBytes(line);
            std::uint8_t sum = 0;
            for (auto b : bytes)
                sum = static_cast<std::uint8_t>(sum + b);
            EXPECT_EQ(sum, 0) << c.File << ": record checksum of " << line;
            ASSERT_EQ(bytes.size(), bytes[0] + 5u) << c.File << ": " << line;
            if (bytes[3] == 0x00) {
                EXPECT_TRUE(bytes[0] == 16 || bytes[0] == 32) << c.File << ": " << line;
                EXPECT_EQ(bytes[1] << 8 | bytes[2], next) << c.File << ": records run in order without gaps";
                next += bytes[0];
            }
            last = line;
        }
        EXPECT_EQ(last, ":00000001FF") << c.File;
        EXPECT_EQ(next, c.LastAddress + 1) << c.File;

        FlashBuffer image;
        std::uint16_t highest = 0;
        const HexReadResult read = ReadHexFile(path, image, highest);
        EXPECT_EQ(read.DroppedBytes, 0u) << c.File;
        EXPECT_EQ(HexFindingTexts(read), std::vector<std::string>{}) << c.File;
        EXPECT_EQ(highest, c.Highest) << c.File;
        EXPECT_EQ(ChecksumText(ImageChecksum(image)), c.Checksum) << c.File;
        std::vector<std::string> lines;
        DescribeImage(lines, CopyDescriptorBlock(image));
        EXPECT_EQ(lines, c.Descriptor) << c.File;
    }
}

}  // namespace
