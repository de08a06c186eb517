#pragma once
// Intel HEX files into the 64 KB flash image, and the image checksum.
//
// The reader takes a fixed-column subset of Intel HEX: byte count at column 1,
// 16-bit address at column 3, record type at column 7, data from column 9.
// Only type 01 is special (it ends the file); every other type is stored as
// data at its address field. Record checksums do not change what is stored. A
// field that lies beyond the end of its line has no digits and reads as 0;
// data bytes that would lie past 0xFFFF are dropped and counted.
//
// Beside the image the reader notes what a careful tool must not pass over
// (findings): they never change the image or its checksum.
#include "core/Session.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// Lines are read in pieces of at most this many characters; the rest of a
// longer line is read as if it were the next line.
inline constexpr std::size_t HexPieceLength = 510;

// What the reader noticed in a file, in the order the texts are shown.
enum class HexFinding {
    NotARecord,       // a line without the colon, or with characters that are not hex digits
    WrongLength,      // a record shorter or longer than its byte count says (a file cut off)
    WrongChecksum,    // a record whose checksum byte does not match
    ExtendedAddress,  // type 02 or 04: the file addresses more than 64 KB (not one of zero below the flash)
    UnknownType,      // a record type that Intel HEX does not have
    LongLine,         // a line longer than one piece, read on as the next line
    StoppedEarly,     // a blank line or a byte count of 00 ended the reading before the file's end
    NoDataRecord,     // no data record was read
    NoEndRecord,      // the reading did not end at an end-of-file record
    BytesDropped,     // data past 0xFFFF
};
inline constexpr std::size_t HexFindingKinds = 10;

// How often a finding came up, and where first (line numbers count from 1).
struct HexFindingTally {
    std::uint32_t Lines = 0;
    std::uint32_t FirstLine = 0;
};

struct HexReadResult {
    bool Opened = false;
    // Data bytes that would have lain past 0xFFFF; they were not stored.
    std::uint64_t DroppedBytes = 0;
    std::array<HexFindingTally, HexFindingKinds> Findings{};
    // The line at which the reading stopped, and the first line after it
    // that holds more than white space (0: none); for StoppedEarly.
    std::uint32_t StopLine = 0;
    std::uint32_t FirstUnreadLine = 0;

    const HexFindingTally& Of(HexFinding kind) const { return Findings[static_cast<std::size_t>(kind)]; }
    bool HasFindings() const;
};

// The characters of line from column, at most width of them (width <= 4), as
// a hexadecimal number: leading white space skipped, upper or lower case,
// stopping at the first non-digit or at the end of the line. No digits: 0.
// A width above 4 gives 0.
std::uint32_t HexField(std::string_view line, std::size_t column, std::size_t width);

// Each reader fills image with 0xFF first. highest becomes the largest record
// start address (0 when no record was read); it is left alone when the file
// cannot be opened. Reading stops at a record with count 0, at a type-01
// record, at the end of the input or at a read error.
HexReadResult ReadHexFile(const std::string& path, FlashBuffer& image, std::uint16_t& highest);
HexReadResult ReadHexStream(std::istream& in, FlashBuffer& image, std::uint16_t& highest);
HexReadResult ReadHexText(std::string_view text, FlashBuffer& image, std::uint16_t& highest);

// Sum of all bytes of the image; at most 65,536 x 255, so it never wraps.
std::uint32_t ImageChecksum(const FlashBuffer& image);
// "HHHH-LLLL": upper and lower 16 bits as four upper-case hex digits each.
std::string ChecksumText(std::uint32_t checksum);

// The warning shown when a load dropped bytes past the end of the image.
std::string DroppedBytesText(std::uint64_t count);

// One line of text per finding of a read, in the order of HexFinding; empty
// when the file gave no reason for doubt.
std::vector<std::string> HexFindingTexts(const HexReadResult& read);
