// Ctrl-C and Ctrl-Break on Windows: the console calls a control handler on a
// thread of its own; the first event calls onFirst (which hands the abort to
// the event loop), a second one ends the program at once with status 130.
// Closing the console (logging off, shutting down) aborts the same way: the
// system ends the process once the handler returns, or about 5 s after the
// event, so the handler holds its thread for that long while the aborted run
// ends and the program exits on its own.
#include "cli/SignalWatcher.h"

#include "cli/Console.h"
#include "cli/ConsoleControlWindows.h"

#include <mutex>
#include <utility>

namespace {

// Within the 5 s the system allows a handler of CTRL_CLOSE_EVENT.
constexpr DWORD CloseGraceMs = 4500;

std::mutex watcherLock;
SignalWatcher* activeWatcher = nullptr;  // guarded by watcherLock

bool Closing(DWORD event)
{
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

}  // namespace

BOOL WINAPI SignalWatcherConsoleHandler(DWORD event)
{
    {
        std::lock_guard guard(watcherLock);
        if (activeWatcher == nullptr)
            return FALSE;  // PrepareConsole's handler ends the program
        if (!Closing(event)) {
            activeWatcher->Deliver();
            return TRUE;
        }
        if (!activeWatcher->Interrupted())
            activeWatcher->Deliver();
    }
    // Not holding the lock: the run's end destroys the watcher.
    Sleep(CloseGraceMs);
    RestoreConsole();
    return TRUE;
}

void SignalWatcher::BlockSignals() {}

SignalWatcher::SignalWatcher(std::function<void()> onFirst) : onFirst_(std::move(onFirst))
{
    {
        std::lock_guard guard(watcherLock);
        activeWatcher = this;
    }
    SetConsoleCtrlHandler(SignalWatcherConsoleHandler, TRUE);
}

SignalWatcher::~SignalWatcher()
{
    SetConsoleCtrlHandler(SignalWatcherConsoleHandler, FALSE);
    // A handler that is running holds the lock: it ends before this returns.
    std::lock_guard guard(watcherLock);
    if (activeWatcher == this)
        activeWatcher = nullptr;
}

void SignalWatcher::Deliver()
{
    if (interrupted_.exchange(true)) {
        constexpr char text[] = "\nqz47flash-cli: interrupted twice, ending at once\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, sizeof text - 1, &written, nullptr);
        EndInterrupted();
    }
    onFirst_();
}
