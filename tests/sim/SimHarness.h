#pragma once
// Helpers for the tests of the simulated targets: command packets and a
// target model driven by a manual-clock event loop.
#include "core/EventQueueLoop.h"
#include "sim/TargetModel.h"
#include "protocol/CommandPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

// A complete command: report ID, fields, data and checksum.
inline CommandPacket Command(std::uint8_t code, std::uint16_t address = 0, std::uint8_t length = 0,
                             const std::vector<std::uint8_t>& data = {}, std::uint8_t flag = 0)
{
    CommandPacket p{};
    p[PacketField::ReportID] = DownloadReportID;
    p[PacketField::Command] = code;
    p[PacketField::Status] = flag;
    SetPacketAddress(p, address);
    p[PacketField::Length] = length;
    std::copy(data.begin(), data.end(), p.begin() + PacketField::Data);
    p[PacketField::Checksum] = PacketChecksum(p);
    return p;
}

inline bool ChecksumValid(const CommandPacket& p) { return PacketChecksum(p) == p[PacketField::Checksum]; }

struct ModelHarness {
    struct Input {
        std::uint64_t At;
        CommandPacket Packet;
    };

    explicit ModelHarness(const TargetConfig& config, const DeviceTables& tables = BuiltInDeviceTables())
    {
        TargetModel::Hooks hooks;
        hooks.Schedule = [this](std::uint32_t ms, TargetModel::Action action) { loop.PostDelayed(ms, std::move(action)); };
        hooks.SendInput = [this](const std::uint8_t* report, std::size_t length) {
            EXPECT_EQ(length, 64u);
            Input input{loop.NowMs(), {}};
            std::memcpy(input.Packet.data(), report, std::min(length, input.Packet.size()));
            inputs.push_back(input);
        };
        hooks.Detach = [this] {
            detachedAt.push_back(loop.NowMs());
            model->OnDetached();
        };
        hooks.Attach = [this] { attachedAt.push_back(loop.NowMs()); };
        model = std::make_unique<TargetModel>(config, tables, std::move(hooks));
    }

    // Writes the command and its fillers as the tool does: fillers are copies
    // with the filler command byte and the command's checksum.
    void Send(const CommandPacket& packet, int fillers = 0)
    {
        model->OnOutputReport(packet.data(), packet.size());
        CommandPacket filler = packet;
        filler[PacketField::Command] = CmdFiller;
        for (int i = 0; i < fillers; ++i)
            model->OnOutputReport(filler.data(), filler.size());
    }

    // Runs the loop until nothing is left to do.
    void Settle() { loop.RunUntil([] { return false; }); }

    // Sends, settles and returns the one reply (a failed test when there is none).
    CommandPacket Exchange(const CommandPacket& packet, int fillers = 0)
    {
        const std::size_t before = inputs.size();
        Send(packet, fillers);
        Settle();
        EXPECT_EQ(inputs.size(), before + 1) << "one reply expected";
        return inputs.size() > before ? inputs[before].Packet : CommandPacket{};
    }

    bool Feature(TargetPort port, const FeatureReport& report)
    {
        return model->OnFeatureReport(port, report.data(), report.size());
    }

    // Sends an opening report and the eight rows; returns which were accepted.
    std::vector<bool> Entry(TargetPort port, const FeatureReport& opening, const EntrySequence& rows)
    {
        std::vector<bool> accepted{Feature(port, opening)};
        for (const auto& row : rows)
            accepted.push_back(Feature(port, row));
        return accepted;
    }

    EventQueueLoop loop{EventQueueLoop::Clock::Manual};
    std::unique_ptr<TargetModel> model;
    std::vector<Input> inputs;
    std::vector<std::uint64_t> detachedAt;
    std::vector<std::uint64_t> attachedAt;
};
