#pragma once
#include <cstdint>

// The five colours of the log and the result panel, as 0xRRGGBB.
enum class Colour : std::uint32_t {
    Black = 0x000000,  // neutral
    Blue = 0x0000FF,   // work under way, or stopped by the operator
    Green = 0x008000,  // success
    Red = 0xFF0000,    // failure
    Gray = 0x808080,   // absent, or for reference
};
