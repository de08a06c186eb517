#pragma once
// The event loop's sleep on Linux: one poll() over an eventfd (woken by
// posted calls) and the descriptors the HID back end watches, so that an
// input report is read and handled on the loop thread in the turn that wakes
// up: a wait, a write and a read per exchange, no hand-off between threads.
#include "core/LoopWaiter.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include <poll.h>

class PollWaiter : public LoopWaiter {
public:
    PollWaiter();
    ~PollWaiter() override;
    PollWaiter(const PollWaiter&) = delete;
    PollWaiter& operator=(const PollWaiter&) = delete;

    // False when the eventfd could not be made: the loop must not use it.
    bool Usable() const { return wake_ >= 0; }

    bool Add(std::intptr_t handle, std::function<void()> onReady) override;
    void Remove(std::intptr_t handle) override;
    void Wait(int timeoutMs) override;
    void Wake() override;

private:
    struct Watched {
        int Fd = -1;
        std::function<void()> OnReady;
        bool Removed = false;
    };
    void Compact();
    void PollAndDispatch(std::vector<pollfd>& fds, int timeoutMs);

    int wake_ = -1;
    // A deque, so that a handler may add a descriptor while another runs.
    std::deque<Watched> watched_;
    std::vector<pollfd> fds_;  // [0] the eventfd, then one per watched descriptor
    bool changed_ = true;
    int depth_ = 0;            // Wait calls under way (a handler may pump the loop)
};
