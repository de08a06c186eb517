/*
 * Turns the descriptor bytes of a flash image into captioned lines and builds the download
 * question around them. CopyDescriptorBlock takes the bytes out of the image, DescribeImage parses
 * that copy, and ConfirmationMessage joins the lines with the checksum, the mode warning and the
 * reader's findings. Nothing is kept between calls: the caller carries the block and the lines
 * from step to step.
 */
#include "image/Descriptor.h"

#include "core/Controls.h"
#include "image/HexReader.h"

#include <algorithm>
#include <span>

namespace {

// A tag is the one-based index into its table, so tag 3 gives "3. Date: " here; reordering the
// entries would mislabel the texts.
const char* const TableA[] = {
    "1. MCU: ",
    "2. F/W Ver: ",
    "3. Date: ",
    "4. TP Num: ",
    "5. Direction: ",
    "6. V-ADC/SYS/REP/VAL: ",
    "7. Panel Vendor: ",
    "8. Panel Channel: ",
    "9. Panel Sensitivity: ",
    "10. Width/Height: ",
    "11. 64 Calibration: ",
};

const char* const TableB[] = {
    "1. Descriptor: ",
    "2. F/W Ver: ",
};

constexpr std::uint8_t SignatureA[] = {0x80, 0x18, 0x18, 0x80};
constexpr std::uint8_t SignatureB[] = {0x80, 0x19, 0x19, 0x80};

std::span<const char* const> CaptionsFor(const DescriptorBlock& block)
{
    if (std::equal(std::begin(SignatureA), std::end(SignatureA), block.begin()))
        return TableA;
    if (std::equal(std::begin(SignatureB), std::end(SignatureB), block.begin()))
        return TableB;
    return {};
}

}  // namespace

DescriptorBlock CopyDescriptorBlock(const FlashBuffer& image)
{
    // The zero initialisation supplies the closing zero byte, since the copy fills only 124 of the
    // 125 bytes.
    DescriptorBlock block{};
    std::copy_n(image.begin() + DescriptorAddress, DescriptorLength, block.begin());
    return block;
}

void DescribeImage(std::vector<std::string>& lines, const DescriptorBlock& block)
{
    lines.clear();
    const auto captions = CaptionsFor(block);
    if (captions.empty())
        return;
    std::size_t pos = 4;
    while (pos < DescriptorLength) {
        const std::uint8_t tag = block[pos];
        if (tag == 0x00 || tag == 0xFF || tag > captions.size())
            return;
        // The zero byte after the block ends a text that runs to its end;
        // the search stays inside the buffer even if that byte was not zero.
        const auto text = block.begin() + pos + 1;
        const auto end = std::find(text, block.end(), 0);
        lines.push_back(captions[tag - 1] + std::string(text, end));
        // Steps over the tag, the text and its zero: a three-character text tagged at 4 puts the
        // next tag at 9.
        pos += 1 + static_cast<std::size_t>(end - text) + 1;
    }
}

const char* ModeWarning(std::uint16_t highest, int modeIndex)
{
    // A highest start of 0xFFFA raises no warning for ExtDownload but does for any other index;
    // 0xF800 raises one either way.
    if (modeIndex == ExtDownload)
        return highest < 0xFFC0 ? InterruptVectorWarning : nullptr;
    return highest >= 0xF000 ? BootLoaderWarning : nullptr;
}

ConfirmationText ConfirmationMessage(std::string_view path, const std::vector<std::string>& descriptorLines,
                                     std::uint32_t checksum, std::uint16_t highest, int modeIndex,
                                     const std::vector<std::string>& findings)
{
    ConfirmationText message;
    message.Text = "File: ";
    message.Text += path;
    message.Text += "\n\n";
    for (const auto& line : descriptorLines)
        message.Text += line + "\n";
    message.Text += "\nChecksum: " + ChecksumText(checksum);

    if (const char* warning = ModeWarning(highest, modeIndex)) {
        message.Text += "\n\n";
        message.Text += warning;
        message.Warning = true;
    }
    if (!findings.empty()) {
        message.Text += "\n";
        for (const auto& finding : findings)
            message.Text += "\n" + finding;
        message.Warning = true;
    }
    return message;
}
