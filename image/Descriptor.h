#pragma once
// The descriptor block the firmware carries at 0x8004-0x807F, and the text of
// the question asked before a download.
#include "core/Session.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t DescriptorAddress = 0x8004;
inline constexpr std::size_t DescriptorLength = 124;

// The 124 bytes of the block and one zero byte after them, so that a text
// running to the end of the block is still terminated.
using DescriptorBlock = std::array<std::uint8_t, DescriptorLength + 1>;

DescriptorBlock CopyDescriptorBlock(const FlashBuffer& image);

// Empties lines, then appends "caption text" for each item of the block: a
// 4-byte signature selects the caption table, then tagged zero-terminated
// texts follow until a tag of 0x00, 0xFF or beyond the table, or the end.
void DescribeImage(std::vector<std::string>& lines, const DescriptorBlock& block);

struct ConfirmationText {
    std::string Text;
    bool Warning = false;  // a mode warning or findings of the reader were appended
};

inline constexpr const char* InterruptVectorWarning = "Interrupt Vector no value!!";
inline constexpr const char* BootLoaderWarning = "Address Overwrite BootLoader!!";

// The warning for an image whose highest record start does not suit the
// selected download path (DownloadMode; -1 when none), or null. The external
// downloader wants a record start in the interrupt vectors (0xFFC0 or above);
// every other path, also none selected, wants none in the boot loader
// (0xF000 or above).
const char* ModeWarning(std::uint16_t highest, int modeIndex);

// The question for a download of the image just loaded, with the mode
// warning appended when one applies. The reader's findings, if any, follow
// at the very end, one line each, after an empty line.
ConfirmationText ConfirmationMessage(std::string_view path, const std::vector<std::string>& descriptorLines,
                                     std::uint32_t checksum, std::uint16_t highest, int modeIndex,
                                     const std::vector<std::string>& findings = {});
