// Where the records live unless --db names another database: the user's data
// folder, as each system defines it.
#include "station/Records.h"

#include "core/Utf8Path.h"

#include <cstdlib>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

#ifdef _WIN32
std::filesystem::path UserDataFolder()
{
    // Read as UTF-16: a user name outside the ANSI code page survives.
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, 32768);
    if (length > 0 && length < 32768)
        return std::filesystem::path(std::wstring(buffer, length));
    return std::filesystem::path(L".");
}
#else
std::filesystem::path UserDataFolder()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/')  // relative values are to be ignored
        return PathFromUtf8(data);
    const char* home = std::getenv("HOME");
    return PathFromUtf8(home != nullptr && home[0] != '\0' ? home : ".") / ".local" / "share";
}
#endif

}  // namespace

std::string DefaultRecordsPath()
{
    return Utf8FromPath(UserDataFolder() / "qz47flash" / "records.sqlite");
}
