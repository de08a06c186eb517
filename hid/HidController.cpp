/*
 * Keeps the list of HID interfaces, lends them out one holder at a time and brings their input
 * reports to the event loop. Back end notices are posted to the loop, where Rescan compares a
 * fresh scan with the list and reports a change. Checking out opens a connection and starts its
 * reader; reports then pass through a Mailbox to Deliver, which calls OnDeviceData. Checking in
 * closes the connection and drops an interface that was unplugged while held.
 */
#include "hid/HidController.h"

#include "core/EventLoop.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>



// Hands input reports from a reading thread to the loop thread, one at a time:
// the reading thread waits until its report has been handled or the interface
// is closed, so closing never waits on the loop thread.
struct Mailbox {
    std::mutex mutex;
    std::condition_variable handled;
    // Stays true while the report is being handled, not just until it is copied, which is what
    // holds the reader back.
    bool full = false;
    bool stopped = false;
    std::uint8_t report[64] = {};
    std::size_t length = 0;
};




std::uint32_t HidDevice::GetInputValueCaps(HidValueCap* buffer, std::uint32_t& count) const
{
    if (!info_.CapsValid || buffer == nullptr) {
        count = 0;
        return HidStatusFailure;
    }
    // count is the buffer's capacity on entry and the number copied on return: room for 10 with 3
    // capabilities found gives 3.
    const auto n = std::min<std::size_t>({count, info_.InputValueCaps.size(), MaxValueCaps});
    std::copy_n(info_.InputValueCaps.begin(), n, buffer);
    count = static_cast<std::uint32_t>(n);
    return HidStatusSuccess;
}

bool HidDevice::WriteFile(const std::uint8_t* report, std::size_t length)
{
    return CanTalk() && connection_->Write(report, length);
}

bool HidDevice::SetFeature(const std::uint8_t* buffer, std::size_t length)
{
    return CanTalk() && connection_->SetFeature(buffer, length);
}

HidController::HidController(EventLoop& loop, std::unique_ptr<HidBackend> backend)
    : loop_(loop), backend_(std::move(backend)), alive_(std::make_shared<bool>(true))
{
    for (auto& info : backend_->Scan())
        devices_.push_back(std::unique_ptr<HidDevice>(new HidDevice(std::move(info))));
    // Tasks already posted can run after the controller is destroyed; they test this token before
    // touching any member.
    std::weak_ptr<bool> alive = alive_;
    // The notice may come on any thread, so it only posts; the list is changed on the loop thread.
    backend_->Watch([this, alive] {
        loop_.Post([this, alive] {
            if (!alive.expired())
                Rescan();
        });
    });
    // The first notice comes through the event loop, never from here.
    loop_.Post([this, alive] {
        if (!alive.expired() && OnDeviceChange)
            OnDeviceChange();
    });
}

HidController::~HidController()
{
    // Dropped first, so that tasks still queued in the loop find the token expired.
    alive_.reset();
    for (auto& device : devices_)
        Close(*device);
}

HidDevice* HidController::At(int index) const
{
    if (index < 0 || index >= Count())
        return nullptr;
    return devices_[static_cast<std::size_t>(index)].get();
}

void HidController::Enumerate(const std::function<bool(HidDevice&, int)>& handler)
{
    // The handler may check interfaces out; the list itself does not change meanwhile.
    for (int i = 0; i < Count(); ++i) {
        // Interfaces already checked out are visited too; only unplugged ones are skipped.
        HidDevice& device = *devices_[static_cast<std::size_t>(i)];
        if (!device.pluggedIn_)
            continue;
        if (!handler(device, i))
            break;
    }
}

bool HidController::CheckOutByIndex(HidDevice*& variable, int index)
{
    variable = nullptr;
    HidDevice* device = At(index);
    if (device == nullptr || device->checkedOut_ || !device->pluggedIn_)
        return false;
    if (!Open(*device))
        return false;
    variable = device;
    return true;
}

bool HidController::CheckOutByID(HidDevice*& variable, std::uint16_t vendorId, std::uint16_t productId)
{
    variable = nullptr;
    for (auto& device : devices_) {
        if (device->checkedOut_ || !device->pluggedIn_)
            continue;
        if (device->VendorID() == vendorId && device->ProductID() == productId) {
            // A match that fails to open ends the search; a second interface with the same IDs is
            // not tried.
            if (!Open(*device))
                return false;
            variable = device.get();
            return true;
        }
    }
    return false;
}

bool HidController::CheckOutByCallback(HidDevice*& variable, const std::function<bool(HidDevice&)>& predicate)
{
    variable = nullptr;
    for (auto& device : devices_) {
        if (device->checkedOut_ || !device->pluggedIn_)
            continue;
        device->offered_ = true;
        const bool accepted = predicate(*device);
        device->offered_ = false;
        if (accepted) {
            // As in CheckOutByID, a failed open ends the search, and variable stays null.
            if (!Open(*device))
                return false;
            variable = device.get();
            return true;
        }
    }
    return false;
}

void HidController::CheckIn(HidDevice*& variable)
{
    if (variable == nullptr)
        return;
    HidDevice* device = variable;
    // The holder's pointer is cleared before Forget may delete the object it points to.
    variable = nullptr;
    Close(*device);
    if (!device->pluggedIn_)
        Forget(device);
}

void HidController::Release(HidDevice*& variable)
{
    // The object is gone for its holder; the interface, if still plugged in,
    // is available again at the same place of the list.
    CheckIn(variable);
}

bool HidController::Open(HidDevice& device)
{
    lastOpenError_.clear();
    auto connection = backend_->Open(device.info_, lastOpenError_);
    if (!connection)
        return false;
    device.connection_ = std::move(connection);
    device.checkedOut_ = true;

    auto sink = std::make_shared<Mailbox>();
    HidDevice* target = &device;
    std::weak_ptr<bool> alive = alive_;
    // Remember the mailbox so that Close can stop a waiting reader.
    mailboxes_.emplace_back(target, sink);
    // Started last, because a report may arrive at once and Deliver drops it unless checkedOut_ is
    // set.
    device.connection_->StartReading([this, sink, target, alive](const std::uint8_t* report, std::size_t length) {
        // Waiting here on the loop thread would block the very task that has to empty the mailbox,
        // so the report is delivered directly.
        if (loop_.IsLoopThread()) {
            if (!sink->stopped)
                Deliver(target, report, length);
            return;
        }
        {
            std::lock_guard guard(sink->mutex);
            if (sink->stopped)
                return;
            // Longer reports are cut to the 64 bytes the mailbox holds.
            sink->length = std::min(length, sizeof sink->report);
            std::memcpy(sink->report, report, sink->length);
            sink->full = true;
        }
        // Posted and signalled with the mailbox unlocked, so that neither
        // thread wakes only to block on the other's lock.
        loop_.Post([this, sink, target, alive] {
            std::uint8_t local[64];
            std::size_t n = 0;
            {
                std::lock_guard guard(sink->mutex);
                if (!sink->full)
                    return;
                n = sink->length;
                // Handled from a local copy with the mutex free, as the handler may check the
                // device in and Close locks the same mutex.
                std::memcpy(local, sink->report, n);
            }
            // Tested before target is used: after Close the device may have been forgotten and the
            // pointer left dangling.
            if (!alive.expired() && !sink->stopped)
                Deliver(target, local, n);
            {
                std::lock_guard guard(sink->mutex);
                // Cleared even when the report was dropped, so that the reader can go on.
                sink->full = false;
            }
            sink->handled.notify_all();
        });
        std::unique_lock lock(sink->mutex);
        sink->handled.wait(lock, [&] { return !sink->full || sink->stopped; });
    });
    return true;
}

void HidController::Close(HidDevice& device)
{
    for (auto it = mailboxes_.begin(); it != mailboxes_.end();) {
        if (it->first == &device) {
            {
                std::lock_guard guard(it->second->mutex);
                // Must come before the connection is reset: its destructor waits for delivery to
                // end, and a reader still waiting on its mailbox would hold it up forever.
                it->second->stopped = true;
            }
            it->second->handled.notify_all();
            it = mailboxes_.erase(it);
        } else {
            ++it;
        }
    }
    device.connection_.reset();
    device.checkedOut_ = false;
}

void HidController::Deliver(HidDevice* device, const std::uint8_t* report, std::size_t length)
{
    if (length == 0 || !device->checkedOut_ || !OnDeviceData)
        return;
    // The report ID is split off: a 64-byte report arrives as its ID and 63 data bytes.
    OnDeviceData(*device, report[0], report + 1, static_cast<std::uint16_t>(length - 1));
}

void HidController::Forget(HidDevice* device)
{
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                  [device](const auto& d) { return d.get() == device; }),
                   devices_.end());
}

namespace {

// One arrival of one interface: a device plugged in again may come back
// under the same path, but never as the same arrival.
bool SameArrival(const HidInterfaceInfo& a, const HidInterfaceInfo& b)
{
    return a.Path == b.Path && a.Arrival == b.Arrival;
}

}  // namespace

void HidController::Rescan()
{
    auto present = backend_->Scan();
    bool changed = false;
    for (auto& device : devices_) {
        // If a held path returns with arrival 1 instead of 0, the old object is marked unplugged
        // and a new one is added below.
        const bool stillThere = std::any_of(present.begin(), present.end(),
                                            [&](const HidInterfaceInfo& i) { return SameArrival(i, device->info_); });
        if (device->pluggedIn_ && !stillThere) {
            device->pluggedIn_ = false;
            changed = true;
        }
    }
    // Unplugged interfaces nobody holds leave the list; held ones stay, unusable, until check-in.
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                  [](const auto& d) { return !d->pluggedIn_ && !d->checkedOut_; }),
                   devices_.end());
    for (auto& info : present) {
        const bool known = std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) {
            return d->pluggedIn_ && SameArrival(d->info_, info);
        });
        if (!known) {
            // New interfaces go to the end, so those that remain keep their relative order.
            devices_.push_back(std::unique_ptr<HidDevice>(new HidDevice(std::move(info))));
            changed = true;
        }
    }
    // One notice covers the whole rescan, sent once the list is up to date.
    if (changed && OnDeviceChange)
        OnDeviceChange();
}
