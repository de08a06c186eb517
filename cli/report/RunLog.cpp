/*
 * Appends one framed block per invocation to a log file and formats the times and command lines
 * that go into it. Open starts the clock that WriteFooter reads, so it comes first; the header,
 * later lines and footer follow in that order. Without an open file the three writers do nothing,
 * so callers need not check.
 */
#include "cli/report/RunLog.h"

#include "core/Reporting.h"
#include "core/Utf8Path.h"

#include <cstdio>
#include <ctime>

namespace {

constexpr const char* Rule = "==========";

}  // namespace

bool RunLog::Open(const std::string& path)
{
    file_.open(PathFromUtf8(path), std::ios::out | std::ios::app);
    // The steady clock keeps the elapsed time right even if the system time is changed during the
    // run.
    start_ = std::chrono::steady_clock::now();
    return file_.is_open();
}

void RunLog::WriteHeader(const RunLogHeader& header)
{
    if (!IsOpen())
        return;
    file_ << Rule << " qz47flash-cli " << QZ47_VERSION << ", " << LocalTimeText(std::chrono::system_clock::now())
          << "\n";
    file_ << "Command: " << header.CommandLine << "\n";
    file_ << "Device tables: " << header.TablesSource << "\n";
    if (!header.HexFile.empty())
        file_ << "File: " << header.HexFile << "\n";
    if (!header.Checksum.empty())
        file_ << "Checksum: " << header.Checksum << "\n";
    file_ << "Mode: " << header.Mode << "\n";
    // Flushed after each block, so what was written so far reaches the file even if the process
    // ends early.
    file_.flush();
}

void RunLog::WriteLine(const std::string& text)
{
    if (!IsOpen())
        return;
    file_ << text << "\n";
    file_.flush();
}

void RunLog::WriteFooter(int exitCode)
{
    if (!IsOpen())
        return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    file_ << "Result: " << (result_.empty() ? "(none)" : result_) << "\n";
    file_ << "Exit code: " << exitCode << "\n";
    file_ << "Elapsed: " << ElapsedText(static_cast<std::uint32_t>(ms.count())) << "\n";
    file_ << Rule << "\n";
    file_.flush();
}

std::string LocalTimeText(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    // The offset from UTC worked out here: Windows' strftime gives the zone's
    // name for %z instead of +hhmm.
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    // Lets mktime decide for itself whether daylight saving time applies to these fields.
    utc.tm_isdst = -1;
    // mktime reads the UTC fields as if they were local time, so the difference from t is the
    // zone's offset. One hour east of UTC, 12:00 UTC is read as 12:00 local, which is 11:00 UTC,
    // and the result is +3600.
    const long offset = static_cast<long>(std::difftime(t, std::mktime(&utc)));
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // The sign is printed apart from the digits: -12600 seconds become 210 minutes and give "
    // -0330".
    std::snprintf(text + n, sizeof text - n, " %c%02ld%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text;
}

std::string JoinCommandLine(const std::string& program, const std::vector<std::string>& args)
{
    std::string line = program;
    for (const std::string& arg : args) {
        line += ' ';
        // An empty argument is quoted too and shows as '', otherwise it would vanish between two
        // spaces.
        if (!arg.empty() && arg.find_first_of(" \t\"'") == std::string::npos) {
            line += arg;
            continue;
        }
        line += '\'';
        // A single quote cannot stand inside single quotes in a POSIX shell, so the quoting is
        // closed, an escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
        for (const char c : arg)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}
