#pragma once
// Files that other programs read while this one may rewrite them (the window's
// result log, a station's job file) are written whole: the new content goes
// to a temporary file in the same folder, which then takes the file's place.
// A reader sees the old file or the new one, never a part; a failed write
// leaves the old file as it was.
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

enum class WholeFileMode {
    Binary,  // the bytes as given
    Text,    // '\n' written as the platform's line end ("\r\n" on Windows)
};

// Calls write with a stream on the temporary file, then renames it into
// place. False when the file cannot be written, with error saying why (the
// system's words, without the path).
bool WriteWholeFile(const std::string& utf8Path, const std::function<void(std::ostream&)>& write,
                    std::string& error, WholeFileMode mode = WholeFileMode::Binary);
bool WriteWholeFile(const std::string& utf8Path, std::string_view content, std::string& error,
                    WholeFileMode mode = WholeFileMode::Binary);
