#pragma once
// Unit serials: a number of the job's range written into each board's copy of
// the image, at an address the firmware leaves blank (0xFF) for it.
//
//   [unit_serial]
//   address = 0xEF00        # in the flash region of the job's mode
//   format = "ascii"        # "u32le", "u32be" or "ascii"
//   digits = 8              # ascii: zero-padded decimal digits
//   prefix = "QZ"           # ascii, optional: printable characters before the digits
//   first = 1
//   last = 99999999
//   lease = 100             # numbers a station takes from a line database at a time
#include "core/Session.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

enum class UnitSerialFormat { U32Le, U32Be, Ascii };

struct UnitSerialField {
    std::uint32_t Address = 0;
    UnitSerialFormat Format = UnitSerialFormat::U32Le;
    int Digits = 0;                 // ascii only
    std::string Prefix;             // ascii only
    std::int64_t First = 0;
    std::int64_t Last = 0;
    int Lease = 100;

    friend bool operator==(const UnitSerialField&, const UnitSerialField&) = default;
};

// The limits of a field: ascii has up to 18 digits (every number fits a
// signed 64-bit column) and a prefix of up to 32 characters. A u32 field
// never holds 0xFFFFFFFF, the erased flash a board without a number reads.
inline constexpr int UnitSerialMaxDigits = 18;
inline constexpr std::size_t UnitSerialMaxPrefix = 32;
inline constexpr std::int64_t UnitSerialMaxU32 = 0xFFFFFFFE;

// "u32le", "u32be", "ascii"; nullopt for another word.
std::optional<UnitSerialFormat> UnitSerialFormatFromWord(std::string_view word);
const char* UnitSerialFormatWord(UnitSerialFormat format);

// The bytes the field takes in flash.
std::size_t UnitSerialWidth(const UnitSerialField& field);

// What is wrong with the field for a job of this mode, without its image: the
// format, the range, the field inside the mode's flash region. Empty when
// nothing is.
std::string UnitSerialFieldProblem(const UnitSerialField& field, int mode);
// The field's bytes in the image must be 0xFF, space the firmware reserves;
// empty when they are, else a line naming the address.
std::string UnitSerialImageProblem(const UnitSerialField& field, const FlashBuffer& image);

// Writes number into the field's bytes of image. false (image unchanged) when
// the number does not fit the format or lies outside the first..last range.
bool EncodeUnitSerial(const UnitSerialField& field, std::int64_t number, FlashBuffer& image);
// The number the field's bytes of image hold, as a board flashed before
// carries it; nullopt when they hold no number of the format (erased flash
// included). The range is not checked here.
std::optional<std::int64_t> DecodeUnitSerial(const UnitSerialField& field, const FlashBuffer& image);

// A board's copy of the image with its number in the field, and the copy's
// image checksum; false when the number does not fit (board is then the image
// as it stands, checksum unchanged).
bool MakeBoardImage(const UnitSerialField& field, std::int64_t number, const FlashBuffer& image, FlashBuffer& board,
                    std::uint32_t& checksum);

// The number as the field shows it to people: the ascii text with its prefix,
// or the decimal number of a u32 field.
std::string UnitSerialText(const UnitSerialField& field, std::int64_t number);
