/*
 * Picks the HID back end and the loop waiter at build time, according to which system support is
 * compiled in. A runner either asks for a back end directly or holds a device source that makes
 * one for each event loop with the same ID filter.
 */
#include "hid/Backends.h"

#include "core/EventLoop.h"

#ifdef QZ47_HAVE_LINUX_HID
#include "hid/linux/LinuxHidBackend.h"
#include "hid/linux/PollWaiter.h"
#endif
#ifdef QZ47_HAVE_WINDOWS_HID
#include "hid/DeferredStrings.h"
#include "hid/windows/WindowsHidBackend.h"
#endif

namespace {

class SystemDeviceSource : public DeviceSource {
public:
    explicit SystemDeviceSource(StringsWanted wanted) : wanted_(std::move(wanted)) {}
    std::unique_ptr<HidBackend> MakeBackend(EventLoop& loop, std::string& error) override
    {
        // Passes a copy of the filter, because MakeBackend may be called again for another loop.
        return MakeSystemHidBackend(loop, error, wanted_);
    }
    bool SystemDevices() const override { return true; }

private:
    StringsWanted wanted_;
};

}  // namespace

std::unique_ptr<HidBackend> MakeSystemHidBackend([[maybe_unused]] EventLoop& loop, [[maybe_unused]] std::string& error,
                                                 [[maybe_unused]] StringsWanted wanted)
{
#if defined(QZ47_HAVE_LINUX_HID)
    // Uses neither error nor wanted here; the back end gets the loop's readiness interface
    // instead.
    return std::make_unique<LinuxHidBackend>(loop.Readiness());
#elif defined(QZ47_HAVE_WINDOWS_HID)
    // Strings only of the devices the tables name, and off the loop thread.
    return std::make_unique<DeferredStrings>(std::make_unique<WindowsHidBackend>(), ReadInterfaceStrings,
                                             std::move(wanted));
#else
    error = "This build has no HID back end for this system; use the simulated targets.";
    return nullptr;
#endif
}

std::unique_ptr<DeviceSource> MakeSystemDeviceSource(StringsWanted wanted)
{
    return std::make_unique<SystemDeviceSource>(std::move(wanted));
}

std::unique_ptr<LoopWaiter> MakeSystemLoopWaiter()
{
#ifdef QZ47_HAVE_LINUX_HID
    auto waiter = std::make_unique<PollWaiter>();
    // An unusable waiter is dropped, and the caller gets null as on other systems.
    if (waiter->Usable())
        return waiter;
#endif
    return nullptr;
}
