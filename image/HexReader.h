#pragma once
// Intel HEX files into the 64 KB flash image, and the image checksum.
//
// The reader takes a fixed-column subset of Intel HEX: byte count at column 1,
// 16-bit address at column 3, record type at column 7, data from column 9.
// Only type 01 is special (it ends the file); every other type is stored as
// data at its address field. Record checksums are not tested. A field that
// lies beyond the end of its line has no digits and reads as 0; data bytes
// that would lie past 0xFFFF are dropped and counted.
#include "core/Session.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

// Lines are read in pieces of at most this many characters; the rest of a
// longer line is read as if it were the next line.
inline constexpr std::size_t HexPieceLength = 510;

struct HexReadResult {
    bool Opened = false;
    // Data bytes that would have lain past 0xFFFF; they were not stored.
    std::uint64_t DroppedBytes = 0;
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
