/*
 * Gives each interface path a number that grows when the path goes away, so one path plugged in
 * twice can be told apart. Removal notices and scans meet in one map under one mutex, and Listed
 * keeps a departure already noticed from being counted again by the next scan.
 */
#include "hid/ArrivalBook.h"

#include <set>

std::string ArrivalBook::KeyOf(std::string_view path)
{
    std::string key(path);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

void ArrivalBook::Removed(std::string_view path)
{
    std::lock_guard guard(mutex_);
    Entry& entry = entries_[KeyOf(path)];
    ++entry.Arrival;
    entry.Listed = false;
}

std::vector<std::uint32_t> ArrivalBook::Scanned(const std::vector<std::string>& paths)
{
    std::lock_guard guard(mutex_);
    std::set<std::string> present;
    for (const auto& path : paths)
        present.insert(KeyOf(path));
    // A path gone from the list has left, whether or not a notice said so.
    for (auto& [key, entry] : entries_) {
        if (entry.Listed && !present.contains(key)) {
            // After Removed, Listed is already false: arrival 0 becomes 1 there and stays 1 here.
            ++entry.Arrival;
            entry.Listed = false;
        }
    }
    std::vector<std::uint32_t> arrivals;
    arrivals.reserve(paths.size());
    for (const auto& path : paths) {
        Entry& entry = entries_[KeyOf(path)];
        entry.Listed = true;
        arrivals.push_back(entry.Arrival);
    }
    return arrivals;
}

std::uint32_t ArrivalBook::Current(std::string_view path) const
{
    std::lock_guard guard(mutex_);
    const auto it = entries_.find(KeyOf(path));
    // An unknown path gives 0, the number its first scan would report.
    return it == entries_.end() ? 0 : it->second.Arrival;
}
