#include "image/HexReader.h"

#include "core/Controls.h"
#include "core/Utf8Path.h"
#include "device/FlashRegion.h"

#include <algorithm>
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
// input (or a read error) when nothing was read. lineEnded tells whether the
// piece ends its line; it does not when the line runs on past a full piece.
bool ReadPiece(TextSource& in, Piece& piece, std::size_t& length, bool& lineEnded)
{
    length = 0;
    lineEnded = true;
    while (length < piece.size()) {
        const auto c = in.Get();
        if (Traits::eq_int_type(c, Traits::eof()))
            return length > 0;
        if (c == '\n')
            return true;
        piece[length++] = Traits::to_char_type(c);
    }
    const auto next = in.Peek();
    if (next == '\n')
        in.Get();
    else if (!Traits::eq_int_type(next, Traits::eof()))
        lineEnded = false;
    return true;
}

bool IsBlank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), IsSpace);
}

// Watches the lines the reader takes and notes its findings. It reads the
// same pieces as the reader and never changes what the reader stores.
class LineInspector {
public:
    explicit LineInspector(HexReadResult& result) : result_(result) {}

    // One piece that the reader has just taken; stored is false when it
    // ended the reading. dropped is what the piece dropped past 0xFFFF.
    void Take(std::string_view piece, bool lineEnded, bool stored, std::uint64_t dropped)
    {
        const bool lineStart = atLineStart_;
        if (lineStart)
            ++line_;
        atLineStart_ = lineEnded;
        bool dataRecord = false;
        if (lineStart && !lineEnded)
            Note(HexFinding::LongLine);
        else if (lineStart)
            dataRecord = InspectRecord(piece);
        if (dropped > 0)
            Note(HexFinding::BytesDropped);
        if (stored && dataRecord)
            sawData_ = true;
        if (!stored) {
            result_.StopLine = line_;
            endRecord_ = HexField(piece, 7, 2) == 1;
        }
    }

    // After the reading stopped: the rest of the input, up to its first line
    // that holds more than white space.
    void LookPastTheStop(TextSource& in, Piece& piece)
    {
        std::size_t length = 0;
        bool lineEnded = true;
        while (ReadPiece(in, piece, length, lineEnded)) {
            if (atLineStart_)
                ++line_;
            atLineStart_ = lineEnded;
            if (!IsBlank(std::string_view(piece.data(), length))) {
                result_.FirstUnreadLine = line_;
                return;
            }
        }
    }

    void Finish()
    {
        if (result_.FirstUnreadLine != 0)
            Note(HexFinding::StoppedEarly, result_.StopLine);
        else if (!endRecord_)
            Note(HexFinding::NoEndRecord, result_.StopLine);
        if (!sawData_)
            Note(HexFinding::NoDataRecord, 0);
    }

private:
    void Note(HexFinding kind) { Note(kind, line_); }
    void Note(HexFinding kind, std::uint32_t line)
    {
        HexFindingTally& tally = result_.Findings[static_cast<std::size_t>(kind)];
        if (tally.Lines++ == 0)
            tally.FirstLine = line;
    }

    // A whole line, checked as the Intel HEX format has it: colon, hex digit
    // pairs, byte count, checksum, record type. True for a well-formed data
    // record with data (its checksum may still be wrong).
    bool InspectRecord(std::string_view text)
    {
        while (!text.empty() && IsSpace(text.back()))
            text.remove_suffix(1);
        if (text.empty())
            return false;  // a blank line ends the reading; nothing to check in it
        if (text.front() != ':' ||
            !std::all_of(text.begin() + 1, text.end(), [](char c) { return HexDigit(c) >= 0; })) {
            Note(HexFinding::NotARecord);
            return false;
        }
        const std::string_view digits = text.substr(1);
        const std::size_t bytes = digits.size() / 2;
        if (digits.size() % 2 != 0 || bytes < 5 || bytes != 5 + HexField(digits, 0, 2)) {
            Note(HexFinding::WrongLength);
            return false;
        }
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            sum += HexField(digits, 2 * i, 2);
        if ((sum & 0xFF) != 0)
            Note(HexFinding::WrongChecksum);
        const std::uint32_t type = HexField(digits, 6, 2);
        if ((type == 2 || type == 4) && !IsZeroAddressOutsideFlash(digits, sum))
            Note(HexFinding::ExtendedAddress);
        else if (type > 5)
            Note(HexFinding::UnknownType);
        return type == 0 && bytes > 5;
    }

    // An extended-address record of zero (":020000040000FA", which many tool
    // chains write at the top of every file) moves no address. Stored as data
    // it writes two zero bytes at its address field, normally 0x0000: below
    // every mode's flash region, so nothing that is flashed changes. Its bytes
    // still count in the image checksum, as the reading rule has it.
    static bool IsZeroAddressOutsideFlash(std::string_view digits, std::uint32_t sum)
    {
        const std::uint32_t address = HexField(digits, 2, 4);
        return digits.size() == 14 && HexField(digits, 0, 2) == 2 && HexField(digits, 8, 4) == 0 &&
               (sum & 0xFF) == 0 && address + 1 < LowestFlashAddress();
    }

    static std::uint32_t LowestFlashAddress()
    {
        std::uint32_t lowest = 0x10000;
        for (int mode : {ExtDownload, BootLoaderMode, OnBoard})
            lowest = std::min(lowest, static_cast<std::uint32_t>(RegionForMode(mode).StartAddress));
        return lowest;
    }

    HexReadResult& result_;
    std::uint32_t line_ = 0;
    bool atLineStart_ = true;
    bool sawData_ = false;
    bool endRecord_ = false;
};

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
    LineInspector inspector(result);
    Piece piece;
    std::size_t length = 0;
    bool lineEnded = true;
    while (ReadPiece(in, piece, length, lineEnded)) {
        const std::string_view text(piece.data(), length);
        const std::uint64_t droppedBefore = result.DroppedBytes;
        const bool stored = StoreRecord(text, image, highest, result.DroppedBytes);
        inspector.Take(text, lineEnded, stored, result.DroppedBytes - droppedBefore);
        if (!stored) {
            inspector.LookPastTheStop(in, piece);
            break;
        }
    }
    inspector.Finish();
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

bool HexReadResult::HasFindings() const
{
    return std::any_of(Findings.begin(), Findings.end(), [](const HexFindingTally& t) { return t.Lines > 0; });
}

namespace {

struct FindingWords {
    HexFinding Kind;
    const char* One;   // after "Line N "
    const char* Many;  // after "K lines "
};

constexpr FindingWords LineFindings[] = {
    {HexFinding::NotARecord, "is not an Intel HEX record (no colon, or characters other than hex digits)",
     "are not Intel HEX records (no colon, or characters other than hex digits)"},
    {HexFinding::WrongLength, "is shorter or longer than its byte count says (cut off?)",
     "are shorter or longer than their byte counts say (cut off?)"},
    {HexFinding::WrongChecksum, "has a wrong record checksum", "have a wrong record checksum"},
    {HexFinding::ExtendedAddress,
     "is an extended-address record (type 02 or 04): the file addresses more than 64 KB; it was stored as data, "
     "with no address offset",
     "are extended-address records (type 02 or 04): the file addresses more than 64 KB; they were stored as data, "
     "with no address offset"},
    {HexFinding::UnknownType, "has a record type that Intel HEX does not have; it was stored as data",
     "have record types that Intel HEX does not have; they were stored as data"},
    {HexFinding::LongLine, "is longer than 510 characters; its rest was read as further records",
     "are longer than 510 characters; their rest was read as further records"},
};

std::string CountedText(const HexFindingTally& tally, const FindingWords& words)
{
    if (tally.Lines == 1)
        return "Line " + std::to_string(tally.FirstLine) + " " + words.One + ".";
    return std::to_string(tally.Lines) + " lines " + words.Many + " (first: line " + std::to_string(tally.FirstLine) +
           ").";
}

}  // namespace

std::vector<std::string> HexFindingTexts(const HexReadResult& read)
{
    std::vector<std::string> texts;
    for (const FindingWords& words : LineFindings) {
        const HexFindingTally& tally = read.Of(words.Kind);
        if (tally.Lines > 0)
            texts.push_back(CountedText(tally, words));
    }
    if (read.Of(HexFinding::StoppedEarly).Lines > 0)
        texts.push_back("Reading stopped at line " + std::to_string(read.StopLine) +
                        " (a blank line or a byte count of 00); line " + std::to_string(read.FirstUnreadLine) +
                        " and those after it were not read.");
    if (read.Of(HexFinding::NoDataRecord).Lines > 0)
        texts.push_back("No data record: the file holds no firmware.");
    if (read.Of(HexFinding::NoEndRecord).Lines > 0)
        texts.push_back("No end-of-file record: the file may be cut off.");
    if (read.DroppedBytes > 0)
        texts.push_back(DroppedBytesText(read.DroppedBytes));
    return texts;
}
