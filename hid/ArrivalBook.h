#pragma once
// Counts the arrivals of interface paths, for a system that gives a device
// plugged in again the same path (Windows, for the same port). A removal
// notice, or a scan that no longer finds a path, ends the path's arrival;
// the next scan that lists it reports the next one. Paths are compared
// without regard to ASCII case, as the system's own names differ in case
// between enumeration and notices. Thread-safe: notices may come from any
// thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class ArrivalBook {
public:
    // The system reported that the interface at path has gone.
    void Removed(std::string_view path);
    // One scan's paths, in any order: each one's arrival, in the same order.
    std::vector<std::uint32_t> Scanned(const std::vector<std::string>& paths);
    // The arrival a scan would report for path now.
    std::uint32_t Current(std::string_view path) const;

private:
    struct Entry {
        std::uint32_t Arrival = 0;
        bool Listed = false;  // in the last scan
    };
    static std::string KeyOf(std::string_view path);

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};
