#pragma once
#include "core/EventLoop.h"
#include "core/Operator.h"
#include "core/StageTimes.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class EraseGateBoard;
class HidController;
class HidDevice;
struct DeviceTables;

using FlashBuffer = std::array<std::uint8_t, 0x10000>;

// The stretch of flash a programming run covers.
struct FlashRegionInfo {
    std::int32_t Length = 0x8000;
    std::int32_t StartAddress = 0x8000;  // its users take the low 16 bits
    std::int32_t EraseBlockSize = 4096;  // never 0
    const char* Caption = "(EXT) Write to Flash...";
};

// Where a waiting operation and the reply handler meet.
struct ReplyStateInfo {
    bool AwaitingReply = false;
    bool SlaveProgressMode = false;
    std::uint8_t LastReplyCommand = 0;
    std::int32_t LastReplyStatus = -1;
    std::int32_t ReplyVerdict = 0;  // 0 none yet, -1 rejected, 1 accepted
    std::uint16_t ExpectedAddress = 0;
    std::uint8_t ExpectedLength = 0;
    // The last reply whose data the handler captured during the exchange in
    // flight: its command and range; CapturedLength 0 when none came.
    std::uint8_t CapturedCommand = 0;
    std::uint16_t CapturedAddress = 0;
    std::uint8_t CapturedLength = 0;
};

// How a download treats the flash: plain fields, set by the front end
// (the command line, a station job) before the command starts.
struct DownloadSettings {
    // In a block this run has just erased, a chunk of all 0xFF is not written.
    bool SkipBlank = false;
    // The region is read first; a block that already holds the image is
    // neither erased nor written. Blank chunks are skipped in the blocks it erases.
    bool Update = false;
};

// What the last download did, block by block and chunk by chunk.
struct DownloadCounts {
    int BlocksKept = 0;       // found holding the image by the read for update
    int BlocksErased = 0;     // erase commands that succeeded
    int ChunksWritten = 0;    // write commands sent
    int ChunksSkipped = 0;    // blank chunks left unwritten in erased blocks
    int ChunksRead = 0;       // read commands sent for the update and the verify
    bool FullDownloadFollowed = false;  // an update's read-back differed
};

// The step a command has reached: after a failed run, the one that failed.
enum class RunStep { None, Init, Erase, Write, Verify, Read, Restart, Slave };

// Everything the tool shares between its operations, one instance for the
// whole run, owned by the front end (the main window, the command line, a test).
// Touched on the event-loop thread only.
struct Session {
    Session(Operator& ui, EventLoop& loop, HidController& hid, const DeviceTables& tables);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Operator& Ui;
    EventLoop& Loop;
    HidController& HidCtrl;
    const DeviceTables& Tables;
    std::unique_ptr<OneShotTimer> TimerTmo;  // handler: TimerTmoTimer

    FlashBuffer FlashImage{};
    std::uint16_t HighestRecordAddress = 0;
    FlashRegionInfo FlashRegion;
    ReplyStateInfo ReplyState;
    std::int32_t PacingCount = 0;
    bool CalibrationActive = false;
    FlashBuffer ReadCapture{};
    FlashBuffer WriteEchoCapture{};
    bool AbortRequested = false;
    RunStep LastStep = RunStep::None;
    DownloadSettings Download;
    // A front end's last word on a download's board after its init, right
    // before anything is erased (operations/EraseGate.h); empty: none.
    std::function<std::string(EraseGateBoard&)> BeforeErase;
    DownloadCounts Counts;
    // Milliseconds of the event loop's tick counter per stage of the command
    // that runs or ran last; cleared when a command starts.
    StageTimes Stages;
    std::string PreloadedTitle;
    // What the HEX reader noticed in the file of the last load, one text
    // each; empty for a file without doubt.
    std::vector<std::string> ImageFindings;

    HidDevice* DownloadDevice = nullptr;
    HidDevice* BridgeDevice = nullptr;
    std::int32_t HandshakeVariant = 0;
    std::int32_t OnBoardDeviceCount = 0;

    // Set while an exchange or slave wait is outstanding: one at a time.
    bool ExchangeInFlight = false;
    // Set while a command that talks to the target runs: one at a time.
    bool CommandRunning = false;
};

// Handler of TimerTmo: the time is up.
void TimerTmoTimer(Session& session);
