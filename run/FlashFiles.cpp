#include "run/FlashFiles.h"

#include "core/Utf8Path.h"
#include "image/HexWriter.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace {

bool EndsWithNoCase(const std::string& text, std::string_view tail)
{
    return text.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), text.end() - static_cast<std::ptrdiff_t>(tail.size()),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

bool WriteBinary(const std::string& path, const FlashBuffer& flash, std::uint32_t start, std::uint32_t length)
{
    std::ofstream file(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(flash.data() + start), static_cast<std::streamsize>(length));
    file.close();
    return !file.fail();
}

}  // namespace

std::string FileNotFoundText(const std::string& path)
{
    return "File not found! (" + path + ")";
}

bool WriteFlashFile(const std::string& path, const FlashBuffer& flash, const FlashRegionInfo& region,
                    std::string& error)
{
    const auto start = static_cast<std::uint32_t>(region.StartAddress & 0xFFFF);
    const auto length = std::min<std::uint32_t>(static_cast<std::uint32_t>(region.Length), 0x10000 - start);
    bool written = false;
    if (EndsWithNoCase(path, ".hex"))
        written = WriteHexFile(path, flash, start, length);
    else if (EndsWithNoCase(path, ".bin"))
        written = WriteBinary(path, flash, start, length);
    else {
        error = path + ": the name must end in .hex or .bin";
        return false;
    }
    if (!written)
        error = "Cannot write " + path;
    return written;
}
