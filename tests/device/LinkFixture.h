#pragma once
// The device link on simulated targets: manual-clock loop, recording
// operator, HID controller over a SimBackend (wrapped so that every open is
// counted), and tables with identities chosen for these tests.
#include "core/EventQueueLoop.h"
#include "core/Session.h"
#include "device/DeviceChange.h"
#include "device/DeviceTables.h"
#include "fakes/FakeOperator.h"
#include "hid/HidController.h"
#include "sim/SimBackend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace ids {
// Table rows (0-based) and their identities.
inline constexpr std::uint16_t ExtVendor = 0x1A01, ExtProduct = 0x0001;          // row 0
inline constexpr std::uint16_t BootVendor = 0x1A01, BootProduct = 0x0002;        // row 1
inline constexpr std::uint16_t V0Vendor = 0x1B02, V0FirstProduct = 0x0010;       // rows 2-8
inline constexpr std::uint16_t V1Vendor = 0x1C03, V1FirstProduct = 0x0100;       // rows 9-22
inline constexpr std::uint16_t V2Vendor = 0x1D04, V2FirstProduct = 0x0001;       // rows 23-24
inline constexpr std::uint16_t V1LateVendor = 0x1E05, V1LateFirstProduct = 0x0001;  // rows 25-36
inline constexpr std::uint16_t RangeVendor = 0x2F06, RangeFirst = 0x1000, RangeLast = 0x11FF;
inline constexpr std::uint16_t UnknownVendor = 0x3A07, UnknownProduct = 0x0042;
}  // namespace ids

inline FeatureReport MakeRow(std::uint8_t reportId, int row, std::uint8_t tag)
{
    const auto r = static_cast<std::uint8_t>(row);
    return {reportId, r, tag, 0x5A, 0xA5, static_cast<std::uint8_t>(r * 3), static_cast<std::uint8_t>(0x10 + r), 0x77};
}

// Rows 1-5 and 8 shared by all four sequences, row 6 shared by the direct
// and slave ones, row 7 shared by all but the slave one.
inline EntrySequence MakeSequence(std::uint8_t reportId, std::uint8_t row6Tag, std::uint8_t row7Tag)
{
    EntrySequence rows{};
    for (int row = 1; row <= 8; ++row)
        rows[static_cast<std::size_t>(row - 1)] = MakeRow(reportId, row, row == 6 ? row6Tag : row == 7 ? row7Tag : 0);
    return rows;
}

inline DeviceTables MakeLinkTables()
{
    DeviceTables t;
    auto& rows = t.DeviceTable;
    rows[0] = {ids::ExtVendor, ids::ExtProduct, 0, 0};
    rows[1] = {ids::BootVendor, ids::BootProduct, 1, 0};
    for (int i = 0; i < 7; ++i)
        rows[2 + i] = {ids::V0Vendor, static_cast<std::uint16_t>(ids::V0FirstProduct + i), 2, 0};
    for (int i = 0; i < 14; ++i)
        rows[9 + i] = {ids::V1Vendor, static_cast<std::uint16_t>(ids::V1FirstProduct + i), 2, 1};
    for (int i = 0; i < 2; ++i)
        rows[23 + i] = {ids::V2Vendor, static_cast<std::uint16_t>(ids::V2FirstProduct + i), 2, 2};
    for (int i = 0; i < 12; ++i)
        rows[25 + i] = {ids::V1LateVendor, static_cast<std::uint16_t>(ids::V1LateFirstProduct + i), 2, 1};
    t.OnBoardRange = {ids::RangeVendor, ids::RangeFirst, ids::RangeLast};
    t.BridgeIdRanges = {IdRange{ids::V0Vendor, 0x0010, 0x0011}, IdRange{ids::RangeVendor, ids::RangeFirst, ids::RangeLast},
                        IdRange{ids::V1Vendor, 0x0100, 0x0101}, IdRange{ids::V1Vendor, 0x0200, 0x0201}};
    t.DirectOpeningReport = {5, 0, 0, 0, 0, 0, 0, 0};
    t.BridgeOpeningReport = {9, 0, 0, 0, 0, 0, 0, 0};
    t.BridgeEntrySequence = MakeSequence(9, 0x62, 0x00);
    t.DirectEntrySequence = MakeSequence(5, 0x61, 0x00);
    t.SlaveEntrySequence = MakeSequence(5, 0x61, 0x71);
    t.AltEntrySequence = MakeSequence(5, 0x63, 0x00);
    return t;
}

// Counts the opens of every interface path.
class CountingBackend : public HidBackend {
public:
    explicit CountingBackend(std::unique_ptr<HidBackend> inner) : inner_(std::move(inner)) {}
    std::vector<HidInterfaceInfo> Scan() override { return inner_->Scan(); }
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override
    {
        ++Opens[info.Path];
        return inner_->Open(info, error);
    }
    void Watch(std::function<void()> changed) override { inner_->Watch(std::move(changed)); }

    std::map<std::string, int> Opens;

private:
    std::unique_ptr<HidBackend> inner_;
};

inline TargetConfig OnBoardConfig(int variant, std::uint16_t vendorId, std::uint16_t productId,
                                  BridgeUsage bridge = BridgeUsage::Config)
{
    TargetConfig config = DefaultTargetConfig(TargetMode::OnBoard, variant, vendorId, productId);
    config.Bridge = bridge;
    return config;
}

// The path of a simulated device's interface ("download" or "bridge"). A
// device plugged in again keeps its paths, as a board on the same port does;
// its interfaces differ by their arrival.
inline std::string PathOf(SimHandle handle, const char* role)
{
    char text[48];
    std::snprintf(text, sizeof text, "sim:%04d:%s", handle, role);
    return text;
}
inline std::uint32_t ArrivalOf(const HidDevice* device) { return device ? device->Info().Arrival : ~0u; }
inline std::string PathOf(const HidDevice* device) { return device ? device->Path() : "(none)"; }

class LinkTest : public ::testing::Test {
protected:
    // Add targets with Sim before Start; afterwards plug changes reach the
    // controller through the loop (Settle).
    SimHandle Add(const TargetConfig& config) { return Sim->AddTarget(config, Tables); }

    // Creates the controller over the devices added so far, wired as the
    // front ends wire it; its first device-change notice waits in the loop.
    void Start()
    {
        auto counting = std::make_unique<CountingBackend>(std::move(ownedSim_));
        Counter = counting.get();
        Hid = std::make_unique<HidController>(Loop, std::move(counting));
        Run = std::make_unique<Session>(Ui, Loop, *Hid, Tables);
        Hid->OnDeviceChange = [this] { HidCtrlDeviceChange(*Run); };
    }
    void StartAndSettle()
    {
        Start();
        Settle();
    }
    // Runs the loop until nothing is left to do.
    void Settle() { Loop.RunUntil([] { return false; }); }

    int Opens(SimHandle handle, const char* role) const { return Counter->Opens[PathOf(handle, role)]; }
    Session& S() { return *Run; }

    EventQueueLoop Loop{EventQueueLoop::Clock::Manual};
    DeviceTables Tables = MakeLinkTables();
    FakeOperator Ui;

private:
    std::unique_ptr<SimBackend> ownedSim_ = std::make_unique<SimBackend>(Loop);

protected:
    SimBackend* Sim = ownedSim_.get();
    CountingBackend* Counter = nullptr;
    std::unique_ptr<HidController> Hid;
    std::unique_ptr<Session> Run;
};
