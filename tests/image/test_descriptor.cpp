/*
 * Checks three steps on a flash image: copying the descriptor block out of it, decoding the block
 * into caption lines, and building the confirmation text. The helpers put together blocks from a
 * four-byte signature and items of tag, text and zero byte. Each step gets its own hand-made
 * input, so none of the tests depends on the result of another step.
 */
#include "image/Descriptor.h"

#include "core/Controls.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

const Bytes SignatureA = {0x80, 0x18, 0x18, 0x80};
const Bytes SignatureB = {0x80, 0x19, 0x19, 0x80};

// A block holding the given bytes from its start; the rest of the 124 bytes
// is filled with fill, and the appended byte is zero.
DescriptorBlock Block(const Bytes& head, std::uint8_t fill = 0xFF)
{
    DescriptorBlock block{};
    std::fill_n(block.begin(), DescriptorLength, fill);
    std::copy(head.begin(), head.end(), block.begin());
    return block;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Item(1, "ABC") gives 01 41 42 43 00. Behind a four-byte signature it fills offsets 4 to 8, so
// the next tag is at offset 9.
Bytes Item(std::uint8_t tag, const std::string& text)
{
    Bytes item{tag};
    item.insert(item.end(), text.begin(), text.end());
    item.push_back(0);
    return item;
}

struct DescribeCase {
    const char* Name;
    DescriptorBlock Block;
    Lines Expected;
};

TEST(DescribeImage, DecodesItemsUntilAStopRule)
{
    // Signature and tag take offsets 0 to 4, so resizing to 124 leaves 119 X, the length used in
    // the expected lines.
    Bytes toTheEnd = SignatureA + Bytes{1};
    toTheEnd.resize(DescriptorLength, 'X');  // no zero byte inside the block
    Bytes lastPosition = SignatureA + Item(1, std::string(117, 'Y'));  // next item at offset 123
    lastPosition.push_back(2);                                         // its text is the appended zero

    DescriptorBlock noFinalZero = Block(toTheEnd);
    noFinalZero[DescriptorLength] = 'Z';  // not made by CopyDescriptorBlock, still read safely

    // The signature selects the caption table: tag 1 reads "MCU" in table A but "Descriptor" in
    // table B. A tag without a caption ends the decoding, so "never" must not appear behind tag 12
    // although its own tag is valid.
    const DescribeCase cases[] = {
        {"table A, two items", Block(SignatureA + Item(1, "ABC") + Item(3, "2020") + Bytes{0}),
         {"1. MCU: ABC", "3. Date: 2020"}},
        {"table B", Block(SignatureB + Item(1, "Touch") + Item(2, "V1.2") + Bytes{0}),
         {"1. Descriptor: Touch", "2. F/W Ver: V1.2"}},
        {"tag beyond table B", Block(SignatureB + Item(3, "late")), {}},
        {"tag 0xFF", Block(SignatureA + Bytes{0xFF}), {}},
        {"no signature", Block({0xFF, 0xFF, 0xFF, 0xFF, 1, 'A', 0}), {}},
        {"half a signature", Block({0x80, 0x18, 0x19, 0x80, 1, 'A', 0}), {}},
        {"last caption of table A, then a tag beyond it",
         Block(SignatureA + Item(11, "yes") + Item(12, "no") + Item(1, "never")), {"11. 64 Calibration: yes"}},
        {"tags in any order, repeated, empty text",
         Block(SignatureA + Item(2, "b") + Item(2, "c") + Item(1, "") + Bytes{0}),
         {"2. F/W Ver: b", "2. F/W Ver: c", "1. MCU: "}},
        {"text to the end of the block ends at the appended zero", Block(toTheEnd),
         {"1. MCU: " + std::string(119, 'X')}},
        {"appended byte not zero: the text ends with the buffer", noFinalZero,
         {"1. MCU: " + std::string(119, 'X') + "Z"}},
        {"item starting at the last offset", Block(lastPosition),
         {"1. MCU: " + std::string(117, 'Y'), "2. F/W Ver: "}},
    };
    for (const auto& c : cases) {
        // The line already present shows that DescribeImage replaces the old contents instead of
        // appending to them.
        Lines lines = {"left over"};
        DescribeImage(lines, c.Block);
        EXPECT_EQ(lines, c.Expected) << c.Name;
    }
}

TEST(CopyDescriptorBlock, Copies0x8004To0x807FAndAppendsAZero)
{
    FlashBuffer image;
    // Mixing both address bytes makes a copy that is shifted by one byte or by 0x100 noticeable.
    // At 0x8004 the value is 0x04 ^ 0x80 ^ 0x5A = 0xDE, at 0x8005 it is 0xDF.
    for (std::size_t a = 0; a < image.size(); ++a)
        image[a] = static_cast<std::uint8_t>(a ^ (a >> 8) ^ 0x5A);
    // 0x8004 + 123 = 0x807F is the last byte to copy. The non-zero value at 0x8080 lets block[124]
    // prove that the zero is appended and not read from the image.
    image[0x807F] = 0x33;
    image[0x8080] = 0x44;
    const DescriptorBlock block = CopyDescriptorBlock(image);
    EXPECT_EQ(block[0], image[0x8004]);
    EXPECT_EQ(block[1], image[0x8005]);
    EXPECT_EQ(block[123], 0x33);
    EXPECT_EQ(block[124], 0x00);
}

struct MessageCase {
    const char* Name;
    Lines DescriptorLines;
    std::uint32_t Checksum;
    std::uint16_t Highest;
    int Mode;
    std::string Text;
    bool Warning;
};

TEST(ConfirmationMessage, LayoutAndModeWarnings)
{
    // Each descriptor line brings its own line end, so an empty list leaves three line ends in a
    // row.
    const std::string plain = "File: C:/fw/a.hex\n\n\nChecksum: 00FF-0000";
    const std::string withLines = "File: C:/fw/a.hex\n\n1. MCU: ABC\n3. Date: 2020\n\nChecksum: 00FE-FF01";
    const std::string vector = "\n\nInterrupt Vector no value!!";
    const std::string boot = "\n\nAddress Overwrite BootLoader!!";
    const Lines two = {"1. MCU: ABC", "3. Date: 2020"};
    // The addresses lie on both sides of each limit: ExtDownload warns below 0xFFC0, the other
    // modes from 0xF000 up. So 0xFFBF gives the vector warning in ExtDownload but the boot-loader
    // warning in NoMode.
    const MessageCase cases[] = {
        {"EXT, record in the vectors", {}, 0x00FF0000, 0xFFC0, ExtDownload, plain, false},
        {"EXT, highest 0xFFFF", {}, 0x00FF0000, 0xFFFF, ExtDownload, plain, false},
        {"EXT, highest just below the vectors", {}, 0x00FF0000, 0xFFBF, ExtDownload, plain + vector, true},
        {"EXT, empty image", {}, 0x00FF0000, 0x0000, ExtDownload, plain + vector, true},
        {"BootLoader, below the boot loader", two, 0x00FEFF01, 0xEFFF, BootLoaderMode, withLines, false},
        {"BootLoader, in the boot loader", two, 0x00FEFF01, 0xF000, BootLoaderMode, withLines + boot, true},
        {"On Board, in the boot loader", {}, 0x00FF0000, 0xF000, OnBoard, plain + boot, true},
        {"On Board, below", {}, 0x00FF0000, 0xEFF0, OnBoard, plain, false},
        {"no mode: the boot-loader check", {}, 0x00FF0000, 0xFFBF, NoMode, plain + boot, true},
        {"no mode, low image: no warning", {}, 0x00FF0000, 0x8000, NoMode, plain, false},
    };
    for (const auto& c : cases) {
        const ConfirmationText message = ConfirmationMessage("C:/fw/a.hex", c.DescriptorLines, c.Checksum,
                                                             c.Highest, c.Mode);
        EXPECT_EQ(message.Text, c.Text) << c.Name;
        EXPECT_EQ(message.Warning, c.Warning) << c.Name;
    }
}

}  // namespace
