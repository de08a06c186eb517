#pragma once
// File names travel through the system as UTF-8 strings (the window's QString
// paths, the command line's arguments). Files are opened through
// std::filesystem::path built from that UTF-8: on Windows a narrow string
// would be read in the ANSI code page, which cannot hold every name.
#include <filesystem>
#include <string>
#include <string_view>

inline std::filesystem::path PathFromUtf8(std::string_view utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
