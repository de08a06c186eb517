#include "image/HexReader.h"

#include "core/Utf8Path.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <istream>
#include <numeric>
#include <streambuf>

namespace {

using Piece = std::array<char, HexPieceLength>;
using Traits = std::streambuf::traits_type;

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Characters of the input with "\r\n" read as "\n", as a text-mode read
// gives them; a lone "\r" stays. One character of look-ahead of its own, so
// any stream buffer will do.
class TextSource {
public:
    explicit TextSource(std::streambuf& in) : in_(in) {}
    // The next character, or eof at the end of the input or a read error.
    Traits::int_type Get()
    {
        const auto c = Peek();
        held_ = false;
        return c;
    }
    Traits::int_type Peek()
    {
        if (!held_) {
            next_ = Fetch();
            held_ = true;
        }
        return next_;
    }

private:
    Traits::int_type Fetch()
    {
        const auto c = in_.sbumpc();
        if (c == '\r' && in_.sgetc() == '\n')
            return in_.sbumpc();
        return c;
    }

    std::streambuf& in_;
    bool held_ = false;
    Traits::int_type next_ = Traits::eof();
};

// Reads the next piece of a line, without its line end. A line end right
// after a full piece still belongs to that line. False at the end of the
// input (or a read error) when nothing was read.
bool ReadPiece(TextSource& in, Piece& piece, std::size_t& length)
{
    length = 0;
    while (length < piece.size()) {
        const auto c = in.Get();
        if (Traits::eq_int_type(c, Traits::eof()))
            return length > 0;
        if (c == '\n')
            return true;
        piece[length++] = Traits::to_char_type(c);
    }
    if (in.Peek() == '\n')
        in.Get();
    return true;
}

// Stores one record into the image. False when the record ends the reading.
bool StoreRecord(std::string_view line, FlashBuffer& image, std::uint16_t& highest, std::uint64_t& dropped)
{
    const std::uint32_t count = HexField(line, 1, 2);
    if (count == 0)
        return false;
    const std::uint32_t address = HexField(line, 3, 4);
    if (address > highest)
        highest = static_cast<std::uint16_t>(address);
    if (HexField(line, 7, 2) == 1)
        return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t target = address + i;
        if (target >= image.size()) {
            dropped += count - i;
            break;
        }
        image[target] = static_cast<std::uint8_t>(HexField(line, 9 + 2 * i, 2));
    }
    return true;
}

HexReadResult ReadRecords(std::streambuf& buffer, FlashBuffer& image, std::uint16_t& highest)
{
    TextSource in(buffer);
    HexReadResult result;
    result.Opened = true;
    highest = 0;
    Piece piece;
    std::size_t length = 0;
    while (ReadPiece(in, piece, length)) {
        if (!StoreRecord(std::string_view(piece.data(), length), image, highest, result.DroppedBytes))
            break;
    }
    return result;
}

// Reads a text in memory without copying it.
class MemoryBuffer : public std::streambuf {
public:
    explicit MemoryBuffer(std::string_view text)
    {
        char* begin = const_cast<char*>(text.data());  // never written: get area only
        setg(begin, begin, begin + text.size());
    }
};

}  // namespace

std::uint32_t HexField(std::string_view line, std::size_t column, std::size_t width)
{
    if (width > 4 || column >= line.size())
        return 0;
    const std::string_view field = line.substr(column, width);
    std::size_t i = 0;
    while (i < field.size() && IsSpace(field[i]))
        ++i;
    std::uint32_t value = 0;
    for (; i < field.size(); ++i) {
        const int digit = HexDigit(field[i]);
        if (digit < 0)
            break;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

HexReadResult ReadHexFile(const std::string& path, FlashBuffer& image, std::uint16_t& highest)
{
    image.fill(0xFF);
    const std::filesystem::path fileName = PathFromUtf8(path);
    std::error_code error;
    if (std::filesystem::is_directory(fileName, error))
        return {};
    std::filebuf file;
    if (!file.open(fileName, std::ios::in | std::ios::binary))
        return {};
    return ReadRecords(file, image, highest);
}

HexReadResult ReadHexStream(std::istream& in, FlashBuffer& image, std::uint16_t& highest)
{
    image.fill(0xFF);
    if (!in || in.rdbuf() == nullptr)
        return {};
    return ReadRecords(*in.rdbuf(), image, highest);
}

HexReadResult ReadHexText(std::string_view text, FlashBuffer& image, std::uint16_t& highest)
{
    image.fill(0xFF);
    MemoryBuffer buffer(text);
    return ReadRecords(buffer, image, highest);
}

std::uint32_t ImageChecksum(const FlashBuffer& image)
{
    return std::accumulate(image.begin(), image.end(), std::uint32_t{0});
}

std::string ChecksumText(std::uint32_t checksum)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04X-%04X", static_cast<unsigned>(checksum >> 16),
                  static_cast<unsigned>(checksum & 0xFFFF));
    return text;
}

std::string DroppedBytesText(std::uint64_t count)
{
    if (count == 1)
        return "1 byte beyond 0xFFFF was ignored.";
    return std::to_string(count) + " bytes beyond 0xFFFF were ignored.";
}
