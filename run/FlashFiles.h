#pragma once
// Files of the command line: what read writes, and how a missing file is named.
#include "core/Session.h"

#include <string>

// "File not found! (fw.hex)": the window's text, then the file.
std::string FileNotFoundText(const std::string& path);

// Writes the region of flash to path (UTF-8): Intel HEX for a name ending in .hex,
// the region's bytes for .bin (any case). False with the reason otherwise.
bool WriteFlashFile(const std::string& path, const FlashBuffer& flash, const FlashRegionInfo& region,
                    std::string& error);
