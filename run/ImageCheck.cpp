#include "run/ImageCheck.h"

#include "image/HexReader.h"

#include <memory>

std::optional<ImageRefusal> RefuseImage(const std::vector<std::string>& findings, std::uint32_t checksum,
                                        const ImageRules& rules)
{
    if (rules.Checksum && *rules.Checksum != checksum)
        return ImageRefusal{"checksum mismatch", "the image checksum is " + ChecksumText(checksum) +
                                                     ", not the expected " + ChecksumText(*rules.Checksum) +
                                                     "; nothing was sent"};
    if (rules.AssumeYes && !rules.Force && !findings.empty())
        return ImageRefusal{"input findings",
                            "the HEX file is not clean (see above) and --yes does not answer for that; nothing was "
                            "sent. Check the file, or give --force to download it all the same"};
    return std::nullopt;
}

std::optional<std::uint32_t> ParseChecksumText(std::string_view text)
{
    if (text.size() != 9 || text[4] != '-')
        return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 4)
            continue;
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

HexFileCheck CheckHexFile(const std::string& path)
{
    auto image = std::make_unique<FlashBuffer>();
    std::uint16_t highest = 0;
    const HexReadResult read = ReadHexFile(path, *image, highest);
    HexFileCheck check;
    check.Opened = read.Opened;
    if (!read.Opened)
        return check;
    check.Findings = HexFindingTexts(read);
    check.Checksum = ImageChecksum(*image);
    return check;
}
