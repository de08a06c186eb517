#pragma once
// A back end whose interfaces' product and serial strings cost device I/O
// (Windows: HidD_GetProductString and HidD_GetSerialNumberString, USB control
// requests without a time-out of their own, seconds on a wedged device),
// wrapped so that reading them never holds up the event loop:
// - strings are read only for interfaces whose USB IDs the caller wants (the
//   device tables'), once per arrival (Path and Arrival), and kept;
// - until Watch, on the caller's thread (nothing runs yet: a listing shows
//   them at once); from Watch on, on a thread of its own: Scan leaves an
//   interface out until its strings are in, then reports a change;
// - the notices of one plug event (one per collection, and the reads'
//   ends) give one change until the next Scan.
#include "hid/HidBackend.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class DeferredStrings : public HidBackend {
public:
    // Reads the product and serial strings of the interface at path; false
    // when it could not (they stay empty).
    using StringReader = std::function<bool(const std::string& path, std::string& product, std::string& serial)>;
    using IdFilter = std::function<bool(std::uint16_t vendorId, std::uint16_t productId)>;

    DeferredStrings(std::unique_ptr<HidBackend> inner, StringReader read, IdFilter wanted);
    ~DeferredStrings() override;
    DeferredStrings(const DeferredStrings&) = delete;
    DeferredStrings& operator=(const DeferredStrings&) = delete;

    std::vector<HidInterfaceInfo> Scan() override;
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override;
    void Watch(std::function<void()> changed) override;

    HidBackend& Inner() { return *inner_; }

private:
    struct Strings {
        bool Read = false;  // false: queued or being read
        std::string Product;
        std::string Serial;
    };
    using Key = std::pair<std::string, std::uint32_t>;  // Path, Arrival

    void Changed();
    void Work();

    std::unique_ptr<HidBackend> inner_;
    StringReader read_;
    IdFilter wanted_;
    std::function<void()> changed_;
    std::atomic<bool> changePending_{false};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<Key, Strings> strings_;  // guarded by mutex_
    std::deque<Key> queue_;           // guarded by mutex_
    bool stopping_ = false;           // guarded by mutex_
    std::thread worker_;
};
