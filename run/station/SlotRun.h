#pragma once
// One attempt on the board in a slot: the station starts it and is told how
// it ended. What runs the board (mode entry, init, the passes, the restart)
// sits behind this, so that the station does not depend on how a board's run
// is put together.
#include "run/RunSummary.h"
#include "core/Session.h"
#include "core/StageTimes.h"
#include "device/DeviceTables.h"
#include "operations/EraseGate.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class DeviceSource;

// The board as the station found it.
struct SlotBoard {
    std::string Key;       // its device (DeviceOf): the interfaces the run may use
    std::string Location;  // its slot
    std::string Serial;
    // Called before the erase pass of the attempt (TargetRunOptions::BeforeErase); empty: none.
    EraseGate Gate;
};

// How the attempt ended: the run's record (results, the step reached, the
// device still there), the time of each stage and the run's whole log.
struct AttemptOutcome {
    RunRecord Record;
    StageTimes Stages;
    std::string Log;
};

// A running attempt. Destroying it waits for its end.
class SlotRun {
public:
    virtual ~SlotRun() = default;
    // From any thread: ends the run after the command in hand.
    virtual void Abort() = 0;
    // From any thread: the pass under way, for the screen.
    virtual int Percent() const = 0;
    virtual std::string Stage() const = 0;
};

// Starts an attempt on board; done is called once, from any thread, when it has ended.
using SlotRunStarter =
    std::function<std::unique_ptr<SlotRun>(const SlotBoard& board, std::function<void(AttemptOutcome)> done)>;

// What every attempt of a station runs: a download of the job's file.
struct SlotRunSettings {
    std::string HexFile;
    std::optional<std::uint32_t> Checksum;  // the image each attempt loads must have it
    int Mode = 0;
    bool Verify = false;
    bool I2C = false;
    int RestartDelay = 5;
    DownloadSettings Download;  // the job's skip_blank and update
};

// Attempts run as --all runs each board: a BoardThread per attempt, seeing
// only the board's own interfaces. source: where the boards come from (the
// system's devices or simulated ones); tables and source outlive every run.
SlotRunStarter BoardSlotRuns(const SlotRunSettings& settings, const DeviceTables& tables, DeviceSource& source);
