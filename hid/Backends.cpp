#include "hid/Backends.h"

#include "core/EventLoop.h"

#ifdef QZ47_HAVE_LINUX_HID
#include "hid/linux/LinuxHidBackend.h"
#include "hid/linux/PollWaiter.h"
#endif
#ifdef QZ47_HAVE_WINDOWS_HID
#include "device/DeviceTables.h"
#include "device/Discovery.h"
#include "hid/DeferredStrings.h"
#include "hid/windows/WindowsHidBackend.h"

#include <algorithm>

namespace {

// Whether a row, the On Board range or a bridge range of the tables names the IDs.
bool InDeviceTables(const DeviceTables& tables, std::uint16_t vendorId, std::uint16_t productId)
{
    const auto inRange = [&](const IdRange& range) { return InIdRange(range, vendorId, productId); };
    return inRange(tables.OnBoardRange) || std::any_of(tables.BridgeIdRanges.begin(), tables.BridgeIdRanges.end(), inRange) ||
           std::any_of(tables.DeviceTable.begin(), tables.DeviceTable.end(), [&](const DeviceTableRow& row) {
               return row.VendorID == vendorId && row.ProductID == productId;
           });
}

}  // namespace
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

std::unique_ptr<HidBackend> MakeSystemHidBackend([[maybe_unused]] EventLoop& loop, [[maybe_unused]] std::string& error,
                                                 [[maybe_unused]] const DeviceTables* tables)
{
#if defined(QZ47_HAVE_LINUX_HID)
    return std::make_unique<LinuxHidBackend>(loop.Readiness());
#elif defined(QZ47_HAVE_WINDOWS_HID)
    // Strings only of the devices the tables name, and off the loop thread.
    return std::make_unique<DeferredStrings>(std::make_unique<WindowsHidBackend>(), ReadInterfaceStrings,
                                             [named = tables != nullptr ? *tables : BuiltInDeviceTables()](
                                                 std::uint16_t vendorId, std::uint16_t productId) {
                                                 return InDeviceTables(named, vendorId, productId);
                                             });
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
