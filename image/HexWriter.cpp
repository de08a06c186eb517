/*
 * Formats a stretch of the flash image as Intel HEX text, building each record in a local buffer
 * while PutByte keeps its running checksum; the file form only wraps the stream form.
 */
#include "image/HexWriter.h"

#include "core/Utf8Path.h"

#include <algorithm>
#include <fstream>
#include <ostream>

namespace {

constexpr std::uint32_t RecordBytes = 16;
constexpr char Digits[] = "0123456789ABCDEF";

void PutByte(char*& at, std::uint8_t value, std::uint8_t& sum)
{
    *at++ = Digits[value >> 4];
    *at++ = Digits[value & 0x0F];
    sum = static_cast<std::uint8_t>(sum + value);
}

}  // namespace

void WriteHexStream(std::ostream& out, const FlashBuffer& image, std::uint32_t start, std::uint32_t length)
{
    // ":" count(2) address(4) type(2) data(32) checksum(2) newline
    char line[1 + 2 + 4 + 2 + 2 * RecordBytes + 2 + 1];
    for (std::uint32_t offset = 0; offset < length; offset += RecordBytes) {
        const std::uint32_t address = start + offset;
        // The last record may be shorter: a length of 20 gives counts of 16 and 4.
        const auto count = static_cast<std::uint8_t>(std::min(RecordBytes, length - offset));
        char* at = line;
        std::uint8_t sum = 0;
        *at++ = ':';
        PutByte(at, count, sum);
        PutByte(at, static_cast<std::uint8_t>(address >> 8), sum);
        PutByte(at, static_cast<std::uint8_t>(address), sum);
        PutByte(at, 0x00, sum);
        for (std::uint32_t k = 0; k < count; ++k)
            PutByte(at, image[address + k], sum);
        std::uint8_t ignored = 0;
        // The two's complement makes all bytes of the record add up to 0 modulo 256: a sum of 0x1E
        // gives 0xE2.
        PutByte(at, static_cast<std::uint8_t>(-sum), ignored);
        *at++ = '\n';
        out.write(line, at - line);
    }
    out << ":00000001FF\n";
}

bool WriteHexFile(const std::string& path, const FlashBuffer& image, std::uint32_t start, std::uint32_t length)
{
    std::ofstream file(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
    WriteHexStream(file, image, start, length);
    // Closing flushes buffered text, so a late write error shows only in a test made afterwards.
    file.close();
    return !file.fail();
}
