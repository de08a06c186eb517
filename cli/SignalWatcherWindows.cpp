// Ctrl-C and Ctrl-Break on Windows: the console calls a control handler on a
// thread of its own; the first event calls onFirst (which hands the abort to
// the event loop), a second one ends the program at once with status 130.
#include "cli/SignalWatcher.h"

#include "cli/Commands.h"

#include <windows.h>

#include <mutex>
#include <utility>

namespace {

std::mutex watcherLock;
SignalWatcher* activeWatcher = nullptr;  // guarded by watcherLock

}  // namespace

BOOL WINAPI SignalWatcherConsoleHandler(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;  // closing the console, logging off: the system's own handling
    std::lock_guard guard(watcherLock);
    if (activeWatcher == nullptr)
        return FALSE;
    activeWatcher->Deliver();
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
        ExitProcess(ExitInterrupted);
    }
    onFirst_();
}
