#pragma once
// A session on the manual clock with one simulated target checked out as the
// download device, the reply handler wired in, and every output report the
// tool writes recorded on its way to the target.
#include "core/EventQueueLoop.h"
#include "core/Session.h"
#include "device/DeviceTables.h"
#include "fakes/FakeOperator.h"
#include "hid/HidController.h"
#include "sim/SimBackend.h"
#include "protocol/CommandPacket.h"
#include "protocol/ReplyHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Passes everything through to the simulated back end and keeps a copy of
// each output report.
class RecordingBackend : public HidBackend {
public:
    explicit RecordingBackend(std::unique_ptr<SimBackend> sim) : sim_(std::move(sim)) {}

    SimBackend& Sim() { return *sim_; }
    std::vector<CommandPacket> Written;

    std::vector<HidInterfaceInfo> Scan() override { return sim_->Scan(); }
    void Watch(std::function<void()> changed) override { sim_->Watch(std::move(changed)); }
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override
    {
        auto inner = sim_->Open(info, error);
        if (!inner)
            return nullptr;
        return std::make_unique<Connection>(std::move(inner), Written);
    }

private:
    class Connection : public HidConnection {
    public:
        Connection(std::unique_ptr<HidConnection> inner, std::vector<CommandPacket>& written)
            : inner_(std::move(inner)), written_(written)
        {
        }
        bool Write(const std::uint8_t* data, std::size_t length) override
        {
            CommandPacket copy{};
            std::copy_n(data, std::min(length, copy.size()), copy.begin());
            written_.push_back(copy);
            return inner_->Write(data, length);
        }
        bool SetFeature(const std::uint8_t* data, std::size_t length) override
        {
            return inner_->SetFeature(data, length);
        }
        void StartReading(std::function<void(const std::uint8_t*, std::size_t)> sink) override
        {
            inner_->StartReading(std::move(sink));
        }

    private:
        std::unique_ptr<HidConnection> inner_;
        std::vector<CommandPacket>& written_;
    };

    std::unique_ptr<SimBackend> sim_;
};

// A target that answers every command after exactly LatencyMs, whatever the fillers.
inline TargetConfig PlainTarget(std::uint32_t latencyMs = 1)
{
    const DeviceTableRow& row = BuiltInDeviceTables().DeviceTable[0];
    TargetConfig config = DefaultTargetConfig(TargetMode::ExtDownload, 0, row.VendorID, row.ProductID);
    config.LatencyMs = latencyMs;
    config.PacingExtraMs = {0};
    return config;
}

// The first On Board target of variant 1 in the tables: mode entry goes
// straight through its download interface.
inline TargetConfig OnBoardVariant1Target()
{
    for (const DeviceTableRow& row : BuiltInDeviceTables().DeviceTable) {
        if (row.Mode == 2 && row.Variant == 1) {
            TargetConfig config = DefaultTargetConfig(TargetMode::OnBoard, 1, row.VendorID, row.ProductID);
            config.Bridge = BridgeUsage::None;
            config.PacingExtraMs = {0};
            return config;
        }
    }
    ADD_FAILURE() << "no On Board row of variant 1 in the tables";
    return PlainTarget();
}

class ProtocolTest : public ::testing::Test {
protected:
    FakeOperator ui;
    EventQueueLoop loop{EventQueueLoop::Clock::Manual};
    RecordingBackend* backend = nullptr;
    std::unique_ptr<HidController> hid;
    std::unique_ptr<Session> session;
    SimHandle handle = 0;

    // Plugs the target in, checks its download interface out and wires the
    // reply handler; a device-change notice releases a target that left.
    void Start(const TargetConfig& config)
    {
        auto sim = std::make_unique<SimBackend>(loop);
        handle = sim->AddTarget(config);
        backend = new RecordingBackend(std::move(sim));
        hid = std::make_unique<HidController>(loop, std::unique_ptr<HidBackend>(backend));
        session = std::make_unique<Session>(ui, loop, *hid, BuiltInDeviceTables());
        Session& s = *session;
        hid->OnDeviceData = [&s](HidDevice& d, std::uint8_t id, const std::uint8_t* data, std::uint16_t size) {
            HidCtrlDeviceData(s, d, id, data, size);
        };
        hid->OnDeviceChange = [&s] {
            if (s.DownloadDevice != nullptr && !s.DownloadDevice->PluggedIn())
                s.HidCtrl.Release(s.DownloadDevice);
        };
        const int index = IndexOf(":download");
        ASSERT_GE(index, 0);
        ASSERT_TRUE(hid->CheckOutByIndex(session->DownloadDevice, index));
        loop.ProcessMessages();  // the controller's first device-change notice
    }

    int IndexOf(const std::string& role)
    {
        int found = -1;
        hid->Enumerate([&](HidDevice& device, int index) {
            if (device.Path().ends_with(role)) {
                found = index;
                return false;
            }
            return true;
        });
        return found;
    }

    TargetModel& Target() { return backend->Sim().Target(handle); }
    std::vector<TargetFault>& Faults() { return Target().MutableConfig().Faults; }

    static CommandPacket Packet(std::uint8_t command, std::uint16_t address, std::uint8_t length)
    {
        CommandPacket packet{};
        packet[PacketField::Command] = command;
        SetPacketAddress(packet, address);
        packet[PacketField::Length] = length;
        return packet;
    }

    std::string LastLogText() const { return ui.Log.empty() ? std::string() : ui.Log.back().Text; }
};
