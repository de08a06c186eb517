#pragma once
// A whole tool on simulated targets for end-to-end tests of the commands:
// the manual-clock loop, the recording operator, the HID controller over a
// SimBackend, the device link and the reply handler wired as the window does.
#include "core/Controls.h"
#include "core/EventQueueLoop.h"
#include "core/Session.h"
#include "device/DeviceChange.h"
#include "device/DeviceTables.h"
#include "fakes/FakeOperator.h"
#include "hid/HidController.h"
#include "sim/SimBackend.h"
#include "protocol/ReplyHandler.h"

#include <algorithm>
#include <memory>
#include <vector>

// Targets whose identities are in the built-in tables.
inline TargetConfig ExtTarget() { return DefaultTargetConfig(TargetMode::ExtDownload, 0, 0xFFF0, 0x4701); }
inline TargetConfig BootLoaderTarget() { return DefaultTargetConfig(TargetMode::BootLoader, 0, 0xFFF1, 0x4702); }
inline TargetConfig OnBoardTarget() { return DefaultTargetConfig(TargetMode::OnBoard, 0, 0xFFF2, 0x4703); }
inline TargetConfig OnBoardMasterTarget() { return DefaultTargetConfig(TargetMode::OnBoard, 1, 0xFFF1, 0x470A); }

class SimRig {
public:
    // Plugs the targets in, selects mode (NoMode: the first scan picks it) and
    // runs the first device scan.
    explicit SimRig(const std::vector<TargetConfig>& targets, int mode = NoMode)
    {
        auto backend = std::make_unique<SimBackend>(Loop);
        Sim = backend.get();
        for (const TargetConfig& config : targets)
            Handles.push_back(Sim->AddTarget(config, Tables));
        Ui.Mode = mode;
        Hid = std::make_unique<HidController>(Loop, std::move(backend));
        Run = std::make_unique<Session>(Ui, Loop, *Hid, Tables);
        Hid->OnDeviceChange = [this] { HidCtrlDeviceChange(*Run); };
        Hid->OnDeviceData = [this](HidDevice& device, std::uint8_t id, const std::uint8_t* data, std::uint16_t size) {
            HidCtrlDeviceData(*Run, device, id, data, size);
        };
        Loop.RunUntil([this] { return !Ui.Results.empty(); });
    }

    TargetModel& Target(std::size_t i = 0) { return Sim->Target(Handles.at(i)); }
    Session& S() { return *Run; }

    // Forgets what the operator saw so far, keeping the settings.
    void ClearSeen()
    {
        Ui.ClearLog();
        Ui.Results.clear();
        Ui.Outcomes.clear();
        Ui.EnableOrder.clear();
        Ui.Focused.clear();
        Ui.Tones.clear();
        Ui.Boxes.clear();
    }

    const DeviceTables& Tables = BuiltInDeviceTables();
    EventQueueLoop Loop{EventQueueLoop::Clock::Manual};
    FakeOperator Ui;
    SimBackend* Sim = nullptr;  // owned by Hid
    std::vector<SimHandle> Handles;
    std::unique_ptr<HidController> Hid;
    std::unique_ptr<Session> Run;
};

// An image with data everywhere from 0x8000 up and no 0xFF byte, so that
// every byte shows against erased flash.
inline void FillTestImage(FlashBuffer& image)
{
    image.fill(0xFF);
    for (std::uint32_t a = 0x8000; a < 0x10000; ++a)
        image[a] = static_cast<std::uint8_t>((a * 31 + (a >> 8) * 7 + 0x11) % 0xFF);
}

// The commands of the passes: everything after the last init command except
// the one-byte calibration reads that follow it.
inline std::vector<CommandPacket> PassCommands(const TargetModel& target)
{
    const auto& all = target.Commands();
    std::size_t first = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].Packet[PacketField::Command] == CmdInit)
            first = i + 1;
    }
    auto isCalibration = [](const CommandPacket& p) {
        return p[PacketField::Command] == CmdRead && p[PacketField::Length] == 1 &&
               std::all_of(p.begin() + PacketField::Data, p.begin() + PacketField::Checksum,
                           [](std::uint8_t b) { return b == 0; });
    };
    while (first < all.size() && isCalibration(all[first].Packet))
        ++first;
    std::vector<CommandPacket> packets;
    for (std::size_t i = first; i < all.size(); ++i)
        packets.push_back(all[i].Packet);
    return packets;
}

inline std::vector<CommandPacket> OfCommand(const std::vector<CommandPacket>& packets, std::uint8_t command)
{
    std::vector<CommandPacket> out;
    for (const CommandPacket& p : packets) {
        if (p[PacketField::Command] == command)
            out.push_back(p);
    }
    return out;
}

inline int CountCommand(const TargetModel& target, std::uint8_t command)
{
    return static_cast<int>(std::count_if(target.Commands().begin(), target.Commands().end(),
                                          [command](const ReceivedCommand& c) {
                                              return c.Packet[PacketField::Command] == command;
                                          }));
}

inline int CountLines(const FakeOperator& ui, std::string_view text)
{
    return static_cast<int>(
        std::count_if(ui.Log.begin(), ui.Log.end(), [text](const LoggedLine& l) { return l.Text == text; }));
}

inline bool StartsWith(const std::string& text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

inline bool AnyLineStartsWith(const FakeOperator& ui, std::string_view prefix)
{
    return std::any_of(ui.Log.begin(), ui.Log.end(), [prefix](const LoggedLine& l) { return StartsWith(l.Text, prefix); });
}
