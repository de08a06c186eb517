/*
 * Formats bytes as hex digits and milliseconds as seconds, using lookups and integer arithmetic.
 */
#include "core/Reporting.h"

#include <cstdio>

// A count of 0 or less gives an empty text.
std::string HexBytes(const std::uint8_t* bytes, int count)
{
    std::string text;
    if (count <= 0)
        return text;
    text.reserve(static_cast<std::size_t>(count) * 3);
    static constexpr char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
        text += ' ';
    }
    return text;
}

std::string ElapsedText(std::uint32_t ms)
{
    char text[32];
    // 12345 ms gives 12, 3 and 4, so "12.34 s".
    std::snprintf(text, sizeof text, "%u.%u%u s", ms / 1000, (ms % 1000) / 100, (ms % 100) / 10);
    return text;
}
