#include "station/UnitSerial.h"

#include "device/FlashRegion.h"
#include "image/HexReader.h"

#include <algorithm>
#include <cstdio>

namespace {

std::string Hex(std::uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(address));
    return text;
}

std::int64_t LargestOfDigits(int digits)
{
    std::int64_t largest = 1;
    for (int i = 0; i < digits; ++i)
        largest *= 10;
    return largest - 1;
}

std::int64_t LargestOf(const UnitSerialField& field)
{
    return field.Format == UnitSerialFormat::Ascii ? LargestOfDigits(field.Digits) : UnitSerialMaxU32;
}

bool Printable(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::string FormatProblem(const UnitSerialField& field)
{
    if (field.Format != UnitSerialFormat::Ascii) {
        if (field.Digits != 0 || !field.Prefix.empty())
            return "unit serial: 'digits' and 'prefix' belong to the \"ascii\" format";
        return {};
    }
    if (field.Digits < 1 || field.Digits > UnitSerialMaxDigits)
        return "unit serial: the \"ascii\" format needs 'digits' from 1 to " + std::to_string(UnitSerialMaxDigits);
    if (field.Prefix.size() > UnitSerialMaxPrefix || !Printable(field.Prefix))
        return "unit serial: 'prefix' must be at most " + std::to_string(UnitSerialMaxPrefix) +
               " printable ASCII characters";
    return {};
}

std::string RangeProblem(const UnitSerialField& field)
{
    if (field.First < 0 || field.First > field.Last)
        return "unit serial: the range " + std::to_string(field.First) + ".." + std::to_string(field.Last) +
               " is empty or negative";
    if (field.Last > LargestOf(field)) {
        if (field.Format == UnitSerialFormat::Ascii)
            return "unit serial: " + std::to_string(field.Last) + " is too long for " +
                   std::to_string(field.Digits) + " digits";
        return "unit serial: " + std::to_string(field.Last) + " does not fit a u32 field (at most " +
               std::to_string(UnitSerialMaxU32) + "; 0xFFFFFFFF is erased flash)";
    }
    if (field.Lease < 1 || field.Lease > 1000000)
        return "unit serial: 'lease' must be a whole number from 1 to 1000000";
    return {};
}

void Digits(std::int64_t number, int digits, std::uint8_t* out)
{
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>('0' + number % 10);
        number /= 10;
    }
}

}  // namespace

std::optional<UnitSerialFormat> UnitSerialFormatFromWord(std::string_view word)
{
    if (word == "u32le")
        return UnitSerialFormat::U32Le;
    if (word == "u32be")
        return UnitSerialFormat::U32Be;
    if (word == "ascii")
        return UnitSerialFormat::Ascii;
    return std::nullopt;
}

const char* UnitSerialFormatWord(UnitSerialFormat format)
{
    switch (format) {
    case UnitSerialFormat::U32Le: return "u32le";
    case UnitSerialFormat::U32Be: return "u32be";
    case UnitSerialFormat::Ascii: return "ascii";
    }
    return "";
}

std::size_t UnitSerialWidth(const UnitSerialField& field)
{
    if (field.Format == UnitSerialFormat::Ascii)
        return field.Prefix.size() + static_cast<std::size_t>(std::max(field.Digits, 0));
    return 4;
}

std::string UnitSerialFieldProblem(const UnitSerialField& field, int mode)
{
    std::string problem = FormatProblem(field);
    if (problem.empty())
        problem = RangeProblem(field);
    if (!problem.empty())
        return problem;
    const FlashRegionInfo region = RegionForMode(mode);
    const auto start = static_cast<std::uint32_t>(region.StartAddress);
    const std::uint32_t end = start + static_cast<std::uint32_t>(region.Length);
    const std::uint64_t fieldEnd = std::uint64_t{field.Address} + UnitSerialWidth(field);
    if (field.Address < start || fieldEnd > end)
        return "unit serial: the field " + Hex(field.Address) + "-" + Hex(static_cast<std::uint32_t>(fieldEnd - 1)) +
               " lies outside the flash region " + Hex(start) + "-" + Hex(end - 1) + " of this mode";
    return {};
}

std::string UnitSerialImageProblem(const UnitSerialField& field, const FlashBuffer& image)
{
    const std::size_t width = UnitSerialWidth(field);
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t at = field.Address + i;
        if (at >= image.size() || image[at] != 0xFF)
            return "unit serial: the image holds data at " + Hex(static_cast<std::uint32_t>(at)) +
                   " (the field at " + Hex(field.Address) + " must be 0xFF, space the firmware leaves for it)";
    }
    return {};
}

bool EncodeUnitSerial(const UnitSerialField& field, std::int64_t number, FlashBuffer& image)
{
    const std::size_t width = UnitSerialWidth(field);
    if (number < field.First || number > field.Last || number < 0 || number > LargestOf(field) ||
        field.Address + width > image.size() || !FormatProblem(field).empty())
        return false;
    std::uint8_t* out = image.data() + field.Address;
    const auto value = static_cast<std::uint32_t>(number);
    switch (field.Format) {
    case UnitSerialFormat::U32Le:
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<std::uint8_t>(value >> (8 * i));
        break;
    case UnitSerialFormat::U32Be:
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
        break;
    case UnitSerialFormat::Ascii:
        std::copy(field.Prefix.begin(), field.Prefix.end(), out);
        Digits(number, field.Digits, out + field.Prefix.size());
        break;
    }
    return true;
}

std::optional<std::int64_t> DecodeUnitSerial(const UnitSerialField& field, const FlashBuffer& image)
{
    const std::size_t width = UnitSerialWidth(field);
    if (field.Address + width > image.size() || !FormatProblem(field).empty())
        return std::nullopt;
    const std::uint8_t* in = image.data() + field.Address;
    std::uint32_t value = 0;
    switch (field.Format) {
    case UnitSerialFormat::U32Le:
        for (int i = 3; i >= 0; --i)
            value = value << 8 | in[i];
        break;
    case UnitSerialFormat::U32Be:
        for (int i = 0; i < 4; ++i)
            value = value << 8 | in[i];
        break;
    case UnitSerialFormat::Ascii: {
        if (!std::equal(field.Prefix.begin(), field.Prefix.end(), in))
            return std::nullopt;
        std::int64_t number = 0;
        for (std::size_t i = field.Prefix.size(); i < width; ++i) {
            if (in[i] < '0' || in[i] > '9')
                return std::nullopt;
            number = number * 10 + (in[i] - '0');
        }
        return number;
    }
    }
    if (value > UnitSerialMaxU32)
        return std::nullopt;
    return value;
}

bool MakeBoardImage(const UnitSerialField& field, std::int64_t number, const FlashBuffer& image, FlashBuffer& board,
                    std::uint32_t& checksum)
{
    board = image;
    if (!EncodeUnitSerial(field, number, board))
        return false;
    checksum = ImageChecksum(board);
    return true;
}

std::string UnitSerialText(const UnitSerialField& field, std::int64_t number)
{
    if (field.Format != UnitSerialFormat::Ascii)
        return std::to_string(number);
    char digits[UnitSerialMaxDigits + 1] = {};
    const int count = std::clamp(field.Digits, 1, UnitSerialMaxDigits);
    Digits(number, count, reinterpret_cast<std::uint8_t*>(digits));
    return field.Prefix + std::string(digits, static_cast<std::size_t>(count));
}
