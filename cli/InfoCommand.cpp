// qz47flash-cli info: what a HEX file holds and whether it suits a download path.
#include "run/Args.h"
#include "cli/Commands.h"
#include "cli/InfoCommand.h"
#include "run/FlashFiles.h"
#include "core/Controls.h"
#include "core/Utf8Path.h"
#include "image/Descriptor.h"
#include "image/HexReader.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>

namespace {

constexpr const char* InfoUsage =
    "Usage: qz47flash-cli info [--mode ext|bootloader|onboard] [--image OUT.bin] FILE.hex\n"
    "\n"
    "Reads FILE.hex into the 64 KB image and prints its checksum, the highest\n"
    "record start address, the descriptor lines and the warning that the\n"
    "confirmation before a download would show for the mode (without --mode:\n"
    "the check used while no mode is selected), then what the reader found wrong\n"
    "in the file (the lines a download asks about and --yes refuses).\n"
    "\n"
    "      --mode MODE     download path: ext, bootloader or onboard\n"
    "      --image FILE    also write the 65,536-byte image to FILE\n"
    "  -h, --help          show this text\n";

// The second field says whether an option takes a value, the third gives its short letter.
// InfoOptions hands out the same table InfoCommand parses with, so the two cannot differ.
constexpr OptionInfo InfoOptionTable[] = {
    {"--mode", true},
    {"--image", true},
    {"--help", false, 'h'},
};

std::string Hex4(std::uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

bool WriteImage(const std::string& path, const FlashBuffer& image)
{
    std::ofstream file(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // Closing flushes the buffer, so a disk that fills up only now still sets the fail state. A
    // failed open sets it too, and the write after it does nothing, so one test at the end covers
    // all three steps.
    file.close();
    return !file.fail();
}

}  // namespace

InfoCommand::InfoCommand() : Command("info", "show checksum, descriptor and mode warnings of a HEX file") {}

std::span<const OptionInfo> InfoCommand::Options() const
{
    return InfoOptionTable;
}

void InfoCommand::PrintHelp(std::ostream& out) const
{
    out << InfoUsage;
}

int InfoCommand::Run(const ParsedArgs& parsed, const std::vector<std::string>&, std::ostream& out,
                     std::ostream& err) const
{
    if (parsed.Positional.size() != 1)
        return UsageError(err, "expected one HEX file");
    int mode = NoMode;
    if (const std::string* name = parsed.Value("--mode")) {
        const auto index = ParseModeName(*name);
        if (!index) {
            err << "qz47flash-cli info: unknown mode '" << *name << "' (ext, bootloader or onboard)\n";
            return ExitUsage;
        }
        mode = *index;
    }

    const std::string& path = parsed.Positional.front();
    auto image = std::make_unique<FlashBuffer>();
    std::uint16_t highest = 0;
    const HexReadResult read = ReadHexFile(path, *image, highest);
    if (!read.Opened) {
        err << FileNotFoundText(path) << "\n";
        return ExitUsage;
    }

    out << "File: " << path << "\n";
    out << "Checksum: " << ChecksumText(ImageChecksum(*image)) << "\n";
    out << "Highest record: " << Hex4(highest) << "\n";
    std::vector<std::string> lines;
    DescribeImage(lines, CopyDescriptorBlock(*image));
    for (const auto& line : lines)
        out << line << "\n";
    // As the confirmation shows them: the mode warning, then the findings.
    if (const char* warning = ModeWarning(highest, mode))
        out << warning << "\n";
    for (const std::string& finding : HexFindingTexts(read))
        out << finding << "\n";

    if (const std::string* imagePath = parsed.Value("--image")) {
        if (!WriteImage(*imagePath, *image)) {
            err << "qz47flash-cli info: cannot write " << *imagePath << "\n";
            return ExitFailure;
        }
    }
    return ExitOk;
}
