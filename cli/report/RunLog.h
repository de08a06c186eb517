#pragma once
// --log FILE: the log of every invocation appended to one file that a
// station keeps, each framed by a header (when, what, with which file and
// device) and a footer (result, exit code, elapsed time).
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

struct RunLogHeader {
    std::string CommandLine;   // the program and its arguments as given
    std::string TablesSource;  // "built-in" or the path of the tables file
    std::string HexFile;       // empty: the command takes no file
    std::string Checksum;      // of the file's image; empty: not read
    std::string Mode;          // the mode asked for, or how it is chosen
};

class RunLog {
public:
    // Opens path for appending; false when it cannot be written.
    bool Open(const std::string& path);
    bool IsOpen() const { return file_.is_open(); }
    // The stream that takes the log lines; null without --log.
    std::ostream* Stream() { return IsOpen() ? &file_ : nullptr; }

    void WriteHeader(const RunLogHeader& header);
    // A line of the header block written once it is known (the device).
    void WriteLine(const std::string& text);
    // The text the footer reports as the result (the last one given counts).
    void SetResult(const std::string& text) { result_ = text; }
    // Result, exit code and the time since Open.
    void WriteFooter(int exitCode);

private:
    std::ofstream file_;
    std::chrono::steady_clock::time_point start_;
    std::string result_;
};

// "2026-12-16 08:01:02 +0100": the local date and time with the offset from UTC.
std::string LocalTimeText(std::chrono::system_clock::time_point when);
// The arguments joined by spaces, each one that holds a space or a quote in quotes.
std::string JoinCommandLine(const std::string& program, const std::vector<std::string>& args);
