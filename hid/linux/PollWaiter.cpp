#include "hid/linux/PollWaiter.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

PollWaiter::PollWaiter() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PollWaiter::~PollWaiter()
{
    if (wake_ >= 0)
        ::close(wake_);
}

bool PollWaiter::Add(std::intptr_t handle, std::function<void()> onReady)
{
    if (handle < 0 || !onReady || !Usable())
        return false;
    Remove(handle);
    watched_.push_back({static_cast<int>(handle), std::move(onReady), false});
    changed_ = true;
    return true;
}

void PollWaiter::Remove(std::intptr_t handle)
{
    for (Watched& w : watched_) {
        if (w.Fd == handle && !w.Removed) {
            w.Removed = true;
            changed_ = true;
        }
    }
}

void PollWaiter::Wake()
{
    const std::uint64_t one = 1;
    // Cannot fail short of an overflow of the counter, which a read resets.
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

// Entries are dropped only outside any handler, so a running one stays intact.
void PollWaiter::Compact()
{
    if (depth_ != 0 || !changed_)
        return;
    std::erase_if(watched_, [](const Watched& w) { return w.Removed; });
    fds_.clear();
    fds_.push_back({wake_, POLLIN, 0});
    for (const Watched& w : watched_)
        fds_.push_back({w.Fd, POLLIN, 0});
    changed_ = false;
}

void PollWaiter::Wait(int timeoutMs)
{
    Compact();
    if (depth_ == 0) {
        PollAndDispatch(fds_, timeoutMs);
        return;
    }
    // A handler pumps the loop: the outer Wait is still reading fds_.
    std::vector<pollfd> nested = fds_;
    PollAndDispatch(nested, timeoutMs);
}

void PollWaiter::PollAndDispatch(std::vector<pollfd>& fds, int timeoutMs)
{
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0)
        return;
    if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(wake_, &count, sizeof count);
    }
    // A handler may add or remove entries; that only marks them until Compact.
    ++depth_;
    for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
            continue;
        for (std::size_t k = 0; k < watched_.size(); ++k) {
            if (watched_[k].Fd == fds[i].fd && !watched_[k].Removed) {
                watched_[k].OnReady();
                break;
            }
        }
    }
    --depth_;
}
