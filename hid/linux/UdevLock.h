#pragma once
#include <mutex>

// libudev keeps a few process-wide caches of its own (its random seed among
// them) that it fills without a lock, even when each thread has its own
// context. Every call into libudev here holds this lock.
inline std::mutex& UdevLock()
{
    static std::mutex lock;
    return lock;
}
