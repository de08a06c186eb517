#include "hid/Backends.h"

#include "core/EventLoop.h"

#ifdef QZ47_HAVE_LINUX_HID
#include "hid/linux/LinuxHidBackend.h"
#include "hid/linux/PollWaiter.h"
#endif
#ifdef QZ47_HAVE_WINDOWS_HID
#include "hid/windows/WindowsHidBackend.h"
#endif

namespace {

class SystemDeviceSource : public DeviceSource {
public:
    std::unique_ptr<HidBackend> MakeBackend(EventLoop& loop, std::string& error) override
    {
        return MakeSystemHidBackend(loop, error);
    }
    bool SystemDevices() const override { return true; }
};

}  // namespace

std::unique_ptr<HidBackend> MakeSystemHidBackend([[maybe_unused]] EventLoop& loop, [[maybe_unused]] std::string& error)
{
#if defined(QZ47_HAVE_LINUX_HID)
    return std::make_unique<LinuxHidBackend>(loop.Readiness());
#elif defined(QZ47_HAVE_WINDOWS_HID)
    return std::make_unique<WindowsHidBackend>();
#else
    error = "This build has no HID back end for this system; use the simulated targets.";
    return nullptr;
#endif
}

std::unique_ptr<DeviceSource> MakeSystemDeviceSource()
{
    return std::make_unique<SystemDeviceSource>();
}

std::unique_ptr<LoopWaiter> MakeSystemLoopWaiter()
{
#ifdef QZ47_HAVE_LINUX_HID
    auto waiter = std::make_unique<PollWaiter>();
    if (waiter->Usable())
        return waiter;
#endif
    return nullptr;
}
