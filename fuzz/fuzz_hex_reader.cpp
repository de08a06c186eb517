// libFuzzer target: any bytes as a HEX file, then the descriptor of the image.
#include "image/Descriptor.h"
#include "image/HexReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FlashBuffer image;
    std::uint16_t highest = 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const HexReadResult result = ReadHexText(text, image, highest);
    if (!result.Opened)
        std::abort();  // text in memory is always readable
    // Each input character stores at most 255 bytes, so more drops mean a miscount.
    if (result.DroppedBytes > 255 * static_cast<std::uint64_t>(size))
        std::abort();

    // Findings name lines of the input, and the input has at most size + 1 lines.
    for (const HexFindingTally& tally : result.Findings)
        if (tally.FirstLine > size + 1)
            std::abort();
    const std::vector<std::string> findings = HexFindingTexts(result);

    std::vector<std::string> lines;
    DescribeImage(lines, CopyDescriptorBlock(image));
    const ConfirmationText message =
        ConfirmationMessage("fuzz.hex", lines, ImageChecksum(image), highest, -1, findings);
    if (message.Text.rfind("File: fuzz.hex\n\n", 0) != 0)
        std::abort();
    if (!findings.empty() && !message.Text.ends_with(findings.back()))
        std::abort();
    return 0;
}
