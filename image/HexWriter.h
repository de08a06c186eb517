#pragma once
// A stretch of the 64 KB image as an Intel HEX file in the fixed-column form
// the reader takes: 16 data bytes per type-00 record with its 16-bit address
// and checksum, upper-case digits, one record per line, and the end-of-file
// record last. Reading it back gives the same bytes over the stretch and
// 0xFF elsewhere.
#include "core/Session.h"

#include <cstdint>
#include <iosfwd>
#include <string>

// Writes image[start .. start+length-1]; the stretch must lie inside the image.
void WriteHexStream(std::ostream& out, const FlashBuffer& image, std::uint32_t start, std::uint32_t length);
// path is UTF-8. False when the file cannot be written.
bool WriteHexFile(const std::string& path, const FlashBuffer& image, std::uint32_t start, std::uint32_t length);
