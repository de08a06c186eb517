#include "core/WholeFile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

#include "core/Utf8Path.h"

namespace {

constexpr int RenameAttempts = 200;
constexpr auto RenamePause = std::chrono::milliseconds(5);

// Unique among the processes and threads writing into one folder at once.
std::filesystem::path TemporaryBeside(const std::filesystem::path& path)
{
    static const unsigned processTag = std::random_device{}();
    static std::atomic<unsigned> count{0};
    std::filesystem::path name = path;
    name += PathFromUtf8("." + std::to_string(processTag) + "-" + std::to_string(count++) + ".tmp");
    return name;
}

}  // namespace

bool WriteWholeFile(const std::string& utf8Path, const std::function<void(std::ostream&)>& write,
                    std::string& error, WholeFileMode mode)
{
    const std::filesystem::path path = PathFromUtf8(utf8Path);
    const std::filesystem::path temporary = TemporaryBeside(path);
    std::ios::openmode openMode = std::ios::out | std::ios::trunc;
    if (mode == WholeFileMode::Binary)
        openMode |= std::ios::binary;
    errno = 0;
    std::ofstream file(temporary, openMode);
    if (!file) {
        error = errno != 0 ? std::generic_category().message(errno) : "cannot be created";
        return false;
    }
    errno = 0;
    write(file);
    file.close();
    std::error_code ignored;
    if (file.fail()) {
        error = errno != 0 ? std::generic_category().message(errno) : "cannot be written";
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    // Replaces an existing file, on Windows too (MoveFileEx with
    // MOVEFILE_REPLACE_EXISTING). There a reader that has the file open
    // (without sharing deletion, as most do) holds the rename off until it
    // closes it: a reader of a small file is done within milliseconds, and
    // the rename is tried again for up to a second.
    std::error_code renamed;
    for (int attempt = 0; attempt < RenameAttempts; ++attempt) {
        std::filesystem::rename(temporary, path, renamed);
        if (renamed != std::errc::permission_denied)
            break;
        std::this_thread::sleep_for(RenamePause);
    }
    if (renamed) {
        std::filesystem::remove(temporary, ignored);
        error = renamed.message();
        return false;
    }
    return true;
}

bool WriteWholeFile(const std::string& utf8Path, std::string_view content, std::string& error, WholeFileMode mode)
{
    return WriteWholeFile(
        utf8Path, [content](std::ostream& out) { out.write(content.data(), static_cast<std::streamsize>(content.size())); },
        error, mode);
}
