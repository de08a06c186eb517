/*
 * Finds the download target among the HID interfaces and takes or gives back the devices held in
 * the session. RefreshDevices clears what was held, then walks the interfaces through
 * HidCtrlEnumerate, which tests the report layout, classifies the IDs by the session's tables and
 * checks out the first interface that fits the selected mode. The walk reports through the
 * session: DownloadDevice tells whether a target was found, and OnBoardDeviceCount ends up in the
 * caption.
 */
#include "device/Discovery.h"

#include "core/Controls.h"
#include "device/DeviceTables.h"
#include "hid/HidController.h"

#include <algorithm>
#include <array>
#include <string>

namespace {

constexpr std::uint16_t DownloadReportLength = 64;  // report ID byte included
constexpr std::uint8_t DownloadValueReportID = 5;
constexpr std::uint16_t ConsumerUsagePage = 0x000C;
constexpr std::uint16_t DownloadUsagePage = 0x01FF;

// The interface's download mode (NoMode when unknown). Sets HandshakeVariant
// and counts the On Board matches.
int Classify(Session& session, std::uint16_t vendorId, std::uint16_t productId)
{
    // The count is added to, not set, so RefreshDevices must zero it before each walk.
    const DeviceClass found = ClassifyIds(session.Tables, vendorId, productId);
    session.HandshakeVariant = found.Variant;
    session.OnBoardDeviceCount += found.OnBoardMatches;
    return found.Mode;
}

void CheckInBoth(Session& session)
{
    session.HidCtrl.CheckIn(session.DownloadDevice);
    session.HidCtrl.CheckIn(session.BridgeDevice);
}

}  // namespace

bool InIdRange(const IdRange& range, std::uint16_t vendorId, std::uint16_t productId)
{
    return vendorId == range.VendorID && productId >= range.FirstProductID && productId <= range.LastProductID;
}

bool NamedInTables(const DeviceTables& tables, std::uint16_t vendorId, std::uint16_t productId)
{
    const auto inRange = [&](const IdRange& range) { return InIdRange(range, vendorId, productId); };
    return inRange(tables.OnBoardRange) ||
           std::any_of(tables.BridgeIdRanges.begin(), tables.BridgeIdRanges.end(), inRange) ||
           std::any_of(tables.DeviceTable.begin(), tables.DeviceTable.end(), [&](const DeviceTableRow& row) {
               return row.VendorID == vendorId && row.ProductID == productId;
           });
}

std::function<bool(std::uint16_t, std::uint16_t)> StringsWantedFor(const DeviceTables& tables)
{
    // The tables are captured by copy, so the returned function does not depend on how long the
    // caller's tables live.
    return [tables](std::uint16_t vendorId, std::uint16_t productId) {
        return NamedInTables(tables, vendorId, productId);
    };
}

bool PassesCapabilityTest(HidDevice& device)
{
    const HidCaps caps = device.Caps();
    // The lengths include the report ID byte, leaving 63 bytes of data. The value capabilities are
    // asked for only when both lengths fit.
    return caps.OutputReportByteLength == DownloadReportLength && caps.InputReportByteLength == DownloadReportLength &&
           HasDownloadReport(device);
}

DeviceClass ClassifyIds(const DeviceTables& tables, std::uint16_t vendorId, std::uint16_t productId)
{
    DeviceClass found;
    // The range is tried before the rows and leaves Variant at its default. Parsed tables have no
    // row inside this range and no repeated IDs, so at most one row can match below.
    if (InIdRange(tables.OnBoardRange, vendorId, productId)) {
        found.Mode = OnBoard;
        found.OnBoardMatches = 1;
        return found;
    }
    for (const DeviceTableRow& row : tables.DeviceTable) {
        if (row.VendorID != vendorId || row.ProductID != productId)
            continue;
        found.Mode = row.Mode;
        found.Variant = row.Variant;
        if (row.Mode == OnBoard)
            ++found.OnBoardMatches;
    }
    return found;
}

bool HasDownloadReport(HidDevice& device)
{
    std::array<HidValueCap, MaxValueCaps> caps{};
    // Passes the array's capacity in and receives the number of entries. The loop is bounded by
    // both, so a larger number cannot lead past the array.
    std::uint32_t count = static_cast<std::uint32_t>(caps.size());
    if (device.GetInputValueCaps(caps.data(), count) != HidDevice::HidStatusSuccess || count == 0)
        return false;
    for (std::uint32_t i = 0; i < count && i < caps.size(); ++i) {
        const HidValueCap& cap = caps[i];
        if ((cap.UsagePage == ConsumerUsagePage || cap.UsagePage == DownloadUsagePage) &&
            cap.ReportID == DownloadValueReportID)
            return true;
    }
    return false;
}

bool HidCtrlEnumerate(Session& session, HidDevice& hidDev, int idx)
{
    const std::uint16_t vendorId = hidDev.VendorID();
    const std::uint16_t productId = hidDev.ProductID();
    if (!PassesCapabilityTest(hidDev))
        return true;

    // Done before the test for a held target, so On Board interfaces are still counted after one
    // has been taken.
    const int mode = Classify(session, vendorId, productId);
    // The last interface that passed the test decides, whether or not it was classified.
    session.Ui.SetMasterToSlaveShown(session.HandshakeVariant == 1);

    if (mode == NoMode || session.DownloadDevice != nullptr)
        return true;
    // A negative index means that no mode is selected: the first classified interface then sets
    // it, and later ones must match it. A selected mode other than the interface's own rules the
    // interface out.
    const int selected = session.Ui.ModeIndex();
    if (selected >= 0 && selected != mode)
        return true;
    if (selected < 0)
        session.Ui.SetModeIndex(mode);

    if (!session.HidCtrl.CheckOutByIndex(session.DownloadDevice, idx) || session.DownloadDevice == nullptr) {
        // Cleared so that a later interface in the same walk can still become the target.
        session.DownloadDevice = nullptr;
        return true;
    }
    // Only On Board mode takes a second interface, looked up by the target's own IDs.
    if (mode == OnBoard)
        session.HidCtrl.CheckOutByID(session.BridgeDevice, vendorId, productId);
    return true;
}

bool RefreshDevices(Session& session, bool keep)
{
    // A bridge interface is never held without its target, but giving back
    // both unconditionally keeps a stray one from blocking the walk.
    if (keep)
        ReleaseDevices(session);
    else
        CheckInBoth(session);

    session.OnBoardDeviceCount = 0;
    session.HidCtrl.Enumerate([&session](HidDevice& device, int index) {
        return HidCtrlEnumerate(session, device, index);
    });
    session.Ui.SetCaption(std::string(AppCaption) + "..." + std::to_string(session.OnBoardDeviceCount));

    if (session.DownloadDevice == nullptr)
        return false;
    // A probe with keep false only answers whether a target is present, so what the walk checked
    // out goes back at once. With keep true the devices stay held for the caller.
    if (!keep)
        CheckInBoth(session);
    return true;
}

void ReleaseDevices(Session& session)
{
    session.HidCtrl.Release(session.DownloadDevice);
    session.HidCtrl.Release(session.BridgeDevice);
}
