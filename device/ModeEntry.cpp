#include "device/ModeEntry.h"

#include "device/DeviceTables.h"
#include "device/Discovery.h"
#include "hid/HidController.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

constexpr std::uint16_t VendorDefinedPage = 0xFF00;
constexpr std::uint16_t DigitizersPage = 0x000D;
constexpr std::uint16_t DeviceConfigurationUsage = 0x000E;
constexpr std::uint16_t TouchScreenUsage = 0x0004;
constexpr int BridgeSendBufferSize = 512;
constexpr std::string_view RefusalText = "H/W not support!";

enum EntryResult : int { EntryDone = 0, EntryRefused = 2 };

void ShowRefusal(Session& session)
{
    session.Ui.ShowMessage(RefusalText, AppCaption, MessageIcon::None);
    session.Ui.Outcome({CommandEnd::HardwareRefused});
}

bool SendDirect(Session& session, const FeatureReport& report)
{
    HidDevice* device = session.DownloadDevice;  // read afresh for every report
    return device != nullptr && device->SetFeature(report.data(), report.size());
}

// Download entry: the first refused row ends the sequence.
int SendDirectSequence(Session& session, const EntrySequence& rows)
{
    for (const FeatureReport& row : rows) {
        if (!SendDirect(session, row)) {
            ShowRefusal(session);
            return EntryRefused;
        }
    }
    return EntryDone;
}

// Master->Slave entry: a refused row is reported and the next row still sent.
// The box runs a nested loop in which the target may be unplugged and its
// interface released; with no DownloadDevice left the remaining rows have
// nowhere to go and are dropped. The result stays 0: the slave-update wait
// that follows notices the missing device at once.
int SendSlaveSequence(Session& session, const EntrySequence& rows)
{
    for (const FeatureReport& row : rows) {
        if (session.DownloadDevice == nullptr)
            break;
        if (!SendDirect(session, row))
            ShowRefusal(session);
    }
    return EntryDone;
}

int EnterDirect(Session& session, bool slaveMode)
{
    const DeviceTables& tables = session.Tables;
    if (session.HandshakeVariant == 1) {
        if (!SendDirect(session, tables.DirectOpeningReport))
            return EntryDone;
        return slaveMode ? SendSlaveSequence(session, tables.SlaveEntrySequence)
                         : SendDirectSequence(session, tables.DirectEntrySequence);
    }
    if (session.HandshakeVariant == 2) {
        if (!SendDirect(session, tables.DirectOpeningReport))
            return EntryDone;
        return SendDirectSequence(session, tables.AltEntrySequence);
    }
    return EntryDone;
}

bool SendBridge(Session& session, const FeatureReport& report)
{
    return SendBridgeFeature(session, report.data(), static_cast<int>(report.size()), session.BridgeDevice);
}

int EnterThroughBridge(Session& session)
{
    const DeviceTables& tables = session.Tables;
    if (!SendBridge(session, tables.BridgeOpeningReport))
        return EntryDone;
    for (const FeatureReport& row : tables.BridgeEntrySequence) {
        if (!SendBridge(session, row)) {
            ShowRefusal(session);
            return EntryRefused;
        }
    }
    return EntryDone;
}

// The first free interface of configuration usage, else of touch-screen usage.
HidDevice* CheckOutFreeBridge(Session& session)
{
    const DeviceTables& tables = session.Tables;
    HidDevice* bridge = nullptr;
    if (session.HidCtrl.CheckOutByCallback(bridge, [&](HidDevice& d) { return IsBridgeConfigInterface(tables, d); }))
        return bridge;
    session.HidCtrl.CheckOutByCallback(bridge, [&](HidDevice& d) { return IsBridgeTouchInterface(tables, d); });
    return bridge;
}

}  // namespace

int EnterDownloadMode(Session& session, bool slaveMode)
{
    if (session.DownloadDevice != nullptr && session.HandshakeVariant != 0)
        return EnterDirect(session, slaveMode);
    return EnterThroughBridge(session);
}

bool SendBridgeFeature(Session& session, const std::uint8_t* data, int length, HidDevice* device)
{
    // A report needs at least its report ID byte.
    if (data == nullptr || length <= 0)
        return false;
    std::array<std::uint8_t, BridgeSendBufferSize> buffer{};
    const auto n = static_cast<std::size_t>(std::min(length, BridgeSendBufferSize));
    std::copy_n(data, n, buffer.begin());

    if (device != nullptr && device->SetFeature(buffer.data(), n))
        return true;

    // Held for this one report only; BridgeDevice itself is never changed here.
    HidDevice* bridge = CheckOutFreeBridge(session);
    if (bridge == nullptr)
        return false;
    const bool accepted = bridge->SetFeature(buffer.data(), n);
    session.HidCtrl.CheckIn(bridge);
    return accepted;
}

bool IsBridgeConfigInterface(const DeviceTables& tables, HidDevice& device)
{
    const HidCaps caps = device.Caps();
    return device.PluggedIn() && (caps.UsagePage == VendorDefinedPage || caps.UsagePage == DigitizersPage) &&
           caps.Usage == DeviceConfigurationUsage && IsBridgeDevice(tables, device.VendorID(), device.ProductID());
}

bool IsBridgeTouchInterface(const DeviceTables& tables, HidDevice& device)
{
    const HidCaps caps = device.Caps();
    return device.PluggedIn() && caps.UsagePage == DigitizersPage && caps.Usage == TouchScreenUsage &&
           IsBridgeDevice(tables, device.VendorID(), device.ProductID());
}

bool IsBridgeDevice(const DeviceTables& tables, std::uint16_t vendorId, std::uint16_t productId)
{
    return std::any_of(tables.BridgeIdRanges.begin(), tables.BridgeIdRanges.end(),
                       [&](const IdRange& range) { return InIdRange(range, vendorId, productId); });
}
