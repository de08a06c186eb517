#pragma once
#include <cstdint>
#include <string>

class Operator;

// Each of the first count bytes as two upper-case hex digits and a space.
std::string HexBytes(const std::uint8_t* bytes, int count);
// Whole seconds, a full stop, tenths and hundredths, " s" (thousandths dropped).
std::string ElapsedText(std::uint32_t ms);
