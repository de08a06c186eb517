#pragma once
#include "core/EventLoop.h"

// How the thread of an EventQueueLoop sleeps when it has nothing to do. The
// loop's own way is a condition variable; a waiter of the platform (see
// hid/Backends.h) sleeps on the system's I/O handles as well, so the input
// of a HID interface is read and handled on the loop thread in the same turn
// that it wakes up.
class LoopWaiter : public ReadinessWatch {
public:
    // Blocks until Wake(), a watched handle is ready, or timeoutMs have passed
    // (-1: no limit), then runs the handlers of the ready handles.
    virtual void Wait(int timeoutMs) = 0;
    // Thread-safe: ends the current Wait, or makes the next one return at once.
    virtual void Wake() = 0;
};
