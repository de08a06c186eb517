#include "hid/Backends.h"

#include "sim/Scenario.h"

#ifdef QZ47_HAVE_LINUX_HID
#include "hid/linux/LinuxHidBackend.h"
#include "hid/linux/PollWaiter.h"
#endif
#ifdef QZ47_HAVE_WINDOWS_HID
#include "hid/windows/WindowsHidBackend.h"
#endif

std::unique_ptr<HidBackend> MakeHidBackend(EventLoop& loop, const DeviceTables& tables, const std::string& simulate,
                                           std::string& error)
{
    if (!simulate.empty())
        return MakeScenario(loop, tables, simulate, error);
#if defined(QZ47_HAVE_LINUX_HID)
    return std::make_unique<LinuxHidBackend>(loop.Readiness());
#elif defined(QZ47_HAVE_WINDOWS_HID)
    return std::make_unique<WindowsHidBackend>();
#else
    error = "This build has no HID back end for this system; use the simulated targets.";
    return nullptr;
#endif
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
