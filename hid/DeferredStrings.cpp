/*
 * Wraps another back end and fills in names and serials without blocking the thread that scans.
 * Scan passes unwanted interfaces straight through and looks the others up by path and arrival; a
 * missing entry is queued for the worker, whose finished read triggers Changed and so another
 * Scan. The worker exists only after Watch, and its joinable state is what switches Scan from
 * reading in place to queuing.
 */
#include "hid/DeferredStrings.h"

#include <algorithm>
#include <set>

DeferredStrings::DeferredStrings(std::unique_ptr<HidBackend> inner, StringReader read, IdFilter wanted)
    : inner_(std::move(inner)), read_(std::move(read)), wanted_(std::move(wanted))
{
}

DeferredStrings::~DeferredStrings()
{
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A read under way ends on its own; the worker takes no further one.
    if (worker_.joinable())
        worker_.join();
    // Ended here by hand: inner_ is declared first and would otherwise be destroyed last, when the
    // members its notices use in Changed are already gone.
    inner_.reset();
}

std::vector<HidInterfaceInfo> DeferredStrings::Scan()
{
    // Notices from here on ask for another scan.
    changePending_ = false;
    // Runs after the flag is cleared, so a change during the scan is still announced.
    auto listed = inner_->Scan();
    std::vector<HidInterfaceInfo> ready;
    ready.reserve(listed.size());
    std::set<Key> present;
    std::unique_lock lock(mutex_);
    bool queued = false;
    for (auto& info : listed) {
        if (!wanted_ || !wanted_(info.VendorID, info.ProductID)) {
            ready.push_back(std::move(info));
            continue;
        }
        Key key{info.Path, info.Arrival};
        present.insert(key);
        auto found = strings_.find(key);
        if (found == strings_.end()) {
            if (worker_.joinable()) {
                // The placeholder with Read false keeps a later Scan from queuing the same arrival
                // twice.
                strings_.emplace(key, Strings{});
                queue_.push_back(key);
                queued = true;
                continue;
            }
            // Not watching yet: nothing runs that a read could hold up.
            Strings strings;
            lock.unlock();
            read_(info.Path, strings.Product, strings.Serial);
            lock.lock();
            strings.Read = true;
            found = strings_.insert_or_assign(key, std::move(strings)).first;
        }
        if (!found->second.Read)
            continue;  // left out until its strings are in
        // An empty product string leaves the name the inner back end gave.
        if (!found->second.Product.empty())
            info.Name = found->second.Product;
        info.Serial = found->second.Serial;
        ready.push_back(std::move(info));
    }
    // Arrivals that have ended are not asked about again.
    std::erase_if(strings_, [&](const auto& entry) { return entry.second.Read && !present.contains(entry.first); });
    lock.unlock();
    if (queued)
        wake_.notify_one();
    return ready;
}

std::unique_ptr<HidConnection> DeferredStrings::Open(const HidInterfaceInfo& info, std::string& error)
{
    return inner_->Open(info, error);
}

void DeferredStrings::Watch(std::function<void()> changed)
{
    // Set before the worker starts and the inner watch begins, since both may call it from other
    // threads.
    changed_ = std::move(changed);
    if (!worker_.joinable())
        worker_ = std::thread([this] { Work(); });
    inner_->Watch([this] { Changed(); });
}

void DeferredStrings::Changed()
{
    // With three notices before the next Scan, the first exchange returns false and calls out; the
    // other two return true and stop here.
    if (!changePending_.exchange(true) && changed_)
        changed_();
}

void DeferredStrings::Work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            return;
        const Key key = queue_.front();
        queue_.pop_front();
        Strings strings;
        lock.unlock();
        // The result is not looked at: a failed read also counts as done, so the interface appears
        // without strings instead of staying hidden.
        read_(key.first, strings.Product, strings.Serial);
        lock.lock();
        strings.Read = true;
        strings_.insert_or_assign(key, std::move(strings));
        lock.unlock();
        // Called unlocked, because a callback that scans on this thread would need mutex_ itself.
        Changed();
        lock.lock();
    }
}
