#include "cli/Console.h"

#include "cli/Commands.h"
#include "cli/ConsoleControlWindows.h"

#include <shellapi.h>

#include <atomic>

namespace {

HANDLE StreamHandle(int stream)
{
    switch (stream) {
    case StdIn: return GetStdHandle(STD_INPUT_HANDLE);
    case StdOut: return GetStdHandle(STD_OUTPUT_HANDLE);
    case StdErr: return GetStdHandle(STD_ERROR_HANDLE);
    }
    return INVALID_HANDLE_VALUE;
}

// Only a console has a console mode; _isatty would also say yes for NUL.
bool ConsoleMode(int stream, DWORD& mode)
{
    const HANDLE handle = StreamHandle(stream);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// The console belongs to the shell the program was started from: what the
// program changes there is put back when it ends, however it ends.
struct ConsoleState {
    UINT OutputCodePage = 0;
    UINT InputCodePage = 0;
    DWORD Modes[3] = {};
    bool HaveMode[3] = {};
};

ConsoleState saved;
std::atomic<bool> prepared{false};
std::atomic<bool> restored{false};

// Puts the console back when the program ends normally.
struct RestoreAtExit {
    ~RestoreAtExit() { RestoreConsole(); }
} restoreAtExit;

void SwitchOnEscapes(int stream)
{
    DWORD mode = 0;
    if (!ConsoleMode(stream, mode) || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0)
        return;
    saved.Modes[stream] = mode;
    saved.HaveMode[stream] = true;
    SetConsoleMode(StreamHandle(stream), mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

std::string Utf8Of(const wchar_t* text)
{
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1)
        return {};
    std::string result(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), bytes, nullptr, nullptr);
    result.resize(static_cast<std::size_t>(bytes) - 1);
    return result;
}

}  // namespace

// Ctrl-C, Ctrl-Break, closing the console, logging off or shutting down while
// no target command watches (list, info, the argument checks): the console's
// default handler would end the process with 0xC000013A and the console
// left on UTF-8.
BOOL WINAPI ConsoleEndHandler(DWORD)
{
    EndInterrupted();
}

void PrepareConsole()
{
    if (prepared.exchange(true))
        return;
    saved.OutputCodePage = GetConsoleOutputCP();
    saved.InputCodePage = GetConsoleCP();
    // Texts and file names go out as UTF-8; a console shows them as such.
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    SwitchOnEscapes(StdOut);
    SwitchOnEscapes(StdErr);
    // Registered first, so that a target command's own handler comes before it.
    SetConsoleCtrlHandler(ConsoleEndHandler, TRUE);
}

void RestoreConsole()
{
    if (!prepared || restored.exchange(true))
        return;
    for (int stream : {StdOut, StdErr})
        if (saved.HaveMode[stream])
            SetConsoleMode(StreamHandle(stream), saved.Modes[stream]);
    if (saved.OutputCodePage != 0)
        SetConsoleOutputCP(saved.OutputCodePage);
    if (saved.InputCodePage != 0)
        SetConsoleCP(saved.InputCodePage);
}

void EndInterrupted()
{
    RestoreConsole();
    ExitProcess(ExitInterrupted);
}

bool IsTerminal(int stream)
{
    DWORD mode = 0;
    return ConsoleMode(stream, mode);
}

bool TakesEscapes(int stream)
{
    DWORD mode = 0;
    return ConsoleMode(stream, mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::vector<std::string> Utf8Arguments(int argc, char** argv)
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return std::vector<std::string>(argv + 1, argv + argc);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i)
        args.push_back(Utf8Of(wide[i]));
    LocalFree(wide);
    return args;
}
