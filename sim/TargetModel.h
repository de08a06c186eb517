#pragma once
// The controller firmware of a simulated target, seen from the device side and
// independent of any transport: output and feature reports go in, input
// reports come out through a callback, and every delayed action goes through
// an injected scheduler, so tests run it on a manual clock and programs on
// real time. SimBackend serves it to the HID controller; a kernel-level
// server can serve the same model over /dev/uhid.
#include "device/DeviceTables.h"
#include "protocol/CommandPacket.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

enum class TargetMode { ExtDownload = 0, BootLoader = 1, OnBoard = 2 };

// The second interface of an On Board target, by its top-level usage.
enum class BridgeUsage {
    None,
    Config,  // usage page 0xFF00, usage 0x000E
    Touch,   // usage page 0x000D, usage 0x0004
};

enum class FaultKind {
    NoReply,       // the command takes effect, the reply is lost
    BadChecksum,   // reply checksum off by one
    WrongAddress,  // reply address off by one
    WrongLength,   // reply length off by one
    Status,        // reply carries Value as its status
    OtherCommand,  // reply carries Value as its command byte
    Late,          // reply comes DelayMs later than usual
    Stall,         // from this exchange on, commands are ignored
    Unplug,        // the target leaves the bus on receiving the command
};

// A scripted fault. It applies to a command when both selectors match:
// Exchange is the 1-based count of non-filler commands (0: any), Command the
// command byte (0: any). A Stall holds from its exchange on.
struct TargetFault {
    FaultKind Kind = FaultKind::NoReply;
    int Exchange = 0;
    std::uint8_t Command = 0;
    std::uint8_t Value = 0;
    std::uint32_t DelayMs = 0;
};

struct TargetConfig {
    std::uint16_t VendorID = 0;
    std::uint16_t ProductID = 0;
    TargetMode Mode = TargetMode::ExtDownload;
    int Variant = 0;

    // Interfaces, as the back end presents them.
    BridgeUsage Bridge = BridgeUsage::None;  // On Board targets only
    std::uint16_t DownloadValuePage = 0x01FF;  // or 0x000C

    // Erase and write at 0xF000 or above answer status 4. Set for BootLoader
    // and On Board targets by DefaultTargetConfig.
    bool ProtectBootLoader = false;
    // Until the entry sequence is complete, protocol commands are ignored (no
    // reply), as an On Board controller still running its touch firmware does.
    bool RequireEntry = false;
    // A read whose data field is all zero is a plain read; any other read is a
    // verify read and answers status 3 when the flash differs from its data.
    bool ZeroReadIsPlain = true;

    // Reply time: LatencyMs plus PacingExtraMs[fillers received after the
    // command, the last entry covering larger counts].
    std::uint32_t LatencyMs = 1;
    std::vector<std::uint32_t> PacingExtraMs{3, 1, 0, 1};
    // After CmdRestart's reply: leave the bus after RestartDetachMs and come
    // back after the delay the command carries (tenths of a second).
    std::uint32_t RestartDetachMs = 5;

    // Slave update after the slave entry sequence (variant 1): SlaveProgressCount
    // progress replies (CmdInit, CmdEraseBlock, CmdWrite, ... with status 0),
    // one every SlaveSpacingMs, then CmdSlaveDone with SlaveDoneStatus.
    int SlaveProgressCount = 6;
    std::uint32_t SlaveSpacingMs = 200;
    std::uint8_t SlaveDoneStatus = 0;

    // Feature reports refused whatever their content: 0 is the opening
    // report, 1 to 8 the rows of the entry sequence.
    std::vector<int> RefuseFeatureRows;
    std::vector<TargetFault> Faults;
};

// A target of the given mode and variant with the usual settings of its kind.
TargetConfig DefaultTargetConfig(TargetMode mode, int variant, std::uint16_t vendorId, std::uint16_t productId);

// Which interface of the target a feature report came through.
enum class TargetPort { Download, Bridge };

struct ReceivedCommand {
    CommandPacket Packet{};
    int Exchange = 0;  // 1-based, fillers not counted
    int Fillers = 0;   // filler reports received after it
};

struct ReceivedFeature {
    TargetPort Port = TargetPort::Download;
    FeatureReport Report{};
    std::size_t Length = 0;
    bool Accepted = false;
};

using TargetFlash = std::array<std::uint8_t, 0x10000>;

class TargetModel {
public:
    using Action = std::function<void()>;
    using Scheduler = std::function<void(std::uint32_t ms, Action action)>;

    // What the transport provides. Detach and Attach take the target off the
    // bus and put it back (restart, scripted unplug); the transport calls
    // OnDetached in turn.
    struct Hooks {
        Scheduler Schedule;
        std::function<void(const std::uint8_t* report, std::size_t length)> SendInput;
        std::function<void()> Detach;
        std::function<void()> Attach;
    };

    TargetModel(TargetConfig config, const DeviceTables& tables, Hooks hooks);
    ~TargetModel();
    TargetModel(const TargetModel&) = delete;
    TargetModel& operator=(const TargetModel&) = delete;

    // One output report, report ID in byte 0.
    void OnOutputReport(const std::uint8_t* data, std::size_t length);
    // One feature report, report ID in byte 0; true when accepted.
    bool OnFeatureReport(TargetPort port, const std::uint8_t* data, std::size_t length);
    // The target left the bus: pending replies are dropped and the firmware
    // starts over (entry sequence needed again) when it comes back.
    void OnDetached();

    const TargetConfig& Config() const { return config_; }
    TargetConfig& MutableConfig() { return config_; }  // faults and timing may change between exchanges

    TargetFlash& Flash() { return flash_; }
    const TargetFlash& Flash() const { return flash_; }
    const std::vector<ReceivedCommand>& Commands() const { return commands_; }
    const std::vector<ReceivedFeature>& Features() const { return features_; }
    int ExchangeCount() const { return exchanges_; }
    std::uint8_t I2CFlag() const { return i2cFlag_; }
    bool InDownloadMode() const { return entered_; }
    bool SlaveUpdateRunning() const { return slaveRunning_; }
    int RestartCount() const { return restarts_; }
    void ClearRecords();

private:
    struct Reply {
        CommandPacket Packet{};
        bool Send = true;
        std::uint32_t ExtraDelayMs = 0;
        bool Restart = false;
        std::uint8_t RestartTenths = 0;
    };

    void HandleCommand(const std::uint8_t* data);
    std::uint8_t Execute(const CommandPacket& command, CommandPacket& reply);
    std::uint8_t EraseBlock(std::uint16_t address);
    std::uint8_t Program(const CommandPacket& command, CommandPacket& reply);
    std::uint8_t ReadBack(const CommandPacket& command, CommandPacket& reply);
    bool Protected(std::uint32_t address) const;
    static bool Matches(const TargetFault& fault, int exchange, std::uint8_t command);
    bool Stalled(int exchange, std::uint8_t command);
    void ApplyFaults(int exchange, std::uint8_t command, Reply& reply, bool& unplug);
    void ScheduleReply(Reply reply);
    void SendInput(const CommandPacket& packet);
    void Detach();
    void Restart(std::uint8_t tenths);

    bool FeatureAccepted(TargetPort port, const FeatureReport& report);
    bool RefusedRow(int row) const;
    const FeatureReport* OpeningFor(TargetPort port, unsigned& candidates) const;
    const EntrySequence& SequenceOf(unsigned bit) const;
    void EntryComplete();
    void SlaveStep(int step);

    // Runs action after ms unless the target has left the bus meanwhile.
    void Later(std::uint32_t ms, Action action);

    TargetConfig config_;
    DeviceTables tables_;
    Hooks hooks_;
    TargetFlash flash_;

    std::vector<ReceivedCommand> commands_;
    std::vector<ReceivedFeature> features_;
    int exchanges_ = 0;
    std::uint8_t i2cFlag_ = 0;
    int restarts_ = 0;
    int fillersSinceCommand_ = 0;
    bool stalled_ = false;

    // Entry sequence: the row expected next (1 to 8; 0 when no sequence is
    // under way), the port it runs on, the tables it still matches, and
    // whether every report so far was accepted.
    int entryStep_ = 0;
    TargetPort entryPort_ = TargetPort::Download;
    unsigned entryCandidates_ = 0;
    bool entryClean_ = false;
    bool entered_ = false;
    bool slaveRunning_ = false;

    // Bumped whenever the target leaves the bus; delayed actions of an
    // earlier epoch are dropped.
    std::uint32_t epoch_ = 0;
    std::shared_ptr<bool> alive_;
};
