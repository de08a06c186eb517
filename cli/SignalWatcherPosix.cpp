/*
 * Blocks the watched signals and starts one thread that waits for them and passes SIGINT and
 * SIGTERM to Deliver. The destructor sets stopping_ before it sends SIGUSR1, so the woken thread
 * sees the flag and returns, and the join can finish.
 */
#include "cli/SignalWatcher.h"

#include "cli/Commands.h"

#include <csignal>
#include <cstdlib>
#include <utility>

#include <pthread.h>
#include <unistd.h>

namespace {

// SIGUSR1 only wakes the watcher when it is to stop.
sigset_t WatchedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

void SignalWatcher::BlockSignals()
{
    const sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void()> onFirst) : onFirst_(std::move(onFirst))
{
    // Has to come before the thread starts, which inherits the mask; sigwait needs the signals
    // blocked.
    BlockSignals();
    thread_ = std::thread([this] { Run(); });
}

SignalWatcher::~SignalWatcher()
{
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
}

void SignalWatcher::Run()
{
    const sigset_t set = WatchedSignals();
    while (true) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0 || stopping_)
            return;
        if (signal == SIGUSR1)
            continue;
        Deliver();
    }
}

void SignalWatcher::Deliver()
{
    if (interrupted_.exchange(true)) {
        constexpr char text[] = "\nqz47flash-cli: interrupted twice, ending at once\n";
        (void)!::write(STDERR_FILENO, text, sizeof text - 1);
        // Skips destructors and atexit handlers, which could wait for the stuck run.
        std::_Exit(ExitInterrupted);
    }
    onFirst_();
}
