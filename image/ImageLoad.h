#pragma once
// Loading a HEX file into the session's image with the operator's
// confirmation, and the preload of a file named on the command line.
#include <cstdint>
#include <string>
#include <vector>

struct Session;

// Asks the operator whether to download the image just loaded: path,
// descriptor lines, checksum and, when the image does not suit the selected
// path, a warning; the findings of the reader come last. A warning or a
// finding sounds a 1000 Hz tone first and shows the warning icon. True only
// for Yes.
bool ConfirmDownload(Session& session, const std::string& path, std::uint32_t checksum, std::uint16_t highest,
                     const std::vector<std::string>& findings = {});

// Reads path into session.FlashImage and asks for confirmation. A file that
// cannot be opened shows "File not found!" and returns false without asking.
// Either refusal is handed to the operator as the command's end (of a
// Download): the file not found, or the image not confirmed.
// The reader's findings (bytes dropped past 0xFFFF among them) are logged in
// red before the question, kept in session.ImageFindings and appended to the
// question. When checksum is given it receives the image checksum, whatever
// the answer.
bool LoadHexImage(Session& session, const std::string& path, std::uint32_t* checksum = nullptr);

// The arguments after the program's path. Exactly one: it is loaded, and
// when confirmed the caption gains the file and checksum and becomes
// session.PreloadedTitle. Otherwise nothing is loaded.
void PreloadCommandLine(Session& session, const std::vector<std::string>& args);
