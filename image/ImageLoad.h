#pragma once
// Loading a HEX file into the session's image with the operator's
// confirmation, and the preload of a file named on the command line.
#include <cstdint>
#include <string>
#include <vector>

struct Session;

// Asks the operator whether to download the image just loaded: path,
// descriptor lines, checksum and, when the image does not suit the selected
// path, a warning (after a 1000 Hz tone). True only for Yes.
bool ConfirmDownload(Session& session, const std::string& path, std::uint32_t checksum, std::uint16_t highest);

// Reads path into session.FlashImage and asks for confirmation. A file that
// cannot be opened shows "File not found!" and returns false without asking.
// Bytes past 0xFFFF are dropped with a red log line. When checksum is given
// it receives the image checksum, whatever the answer.
bool LoadHexImage(Session& session, const std::string& path, std::uint32_t* checksum = nullptr);

// The arguments after the program's path. Exactly one: it is loaded, and
// when confirmed the caption gains the file and checksum and becomes
// session.PreloadedTitle. Otherwise nothing is loaded.
void PreloadCommandLine(Session& session, const std::vector<std::string>& args);
