#pragma once
// The boards a program's run reaches: the simulated targets of --simulate,
// or the system's HID devices.
#include "hid/DeviceSource.h"
#include "sim/SimulationAids.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class EventLoop;
struct DeviceTables;

// The scenario of options when one is given, otherwise the system's devices.
// perBoardThreads: the simulated boards live on a thread of their own and
// serve a back end to any number of runs (--all); otherwise one run's loop
// serves them. Null with the reason for a bad scenario or aid.
std::unique_ptr<DeviceSource> MakeDeviceSource(const DeviceTables& tables, const SimulationOptions& options,
                                               bool perBoardThreads, std::string& error);

// The simulated operator of a station: a board is taken out Ms after its
// slot shows its result and another (a new serial number) put in Ms later.
// The taking out is timed on Loop, whose thread tells the source that a
// board is done, and happens while Wanted() holds there.
struct BoardSwaps {
    std::uint32_t Ms = 0;  // 0: no swaps
    EventLoop* Loop = nullptr;
    std::function<bool()> Wanted;
    // --simulate-dump PREFIX: each board's flash is written to
    // PREFIX-<its serial>.bin as it is taken out, and those still in at the end.
    std::string DumpPrefix;
};

// A station's boards: as MakeDeviceSource with a thread per board, and the
// simulated boards swapped as swaps says.
std::unique_ptr<DeviceSource> MakeStationDeviceSource(const DeviceTables& tables, const SimulationOptions& options,
                                                      BoardSwaps swaps, std::string& error);

// A back end for a program with one event loop (the window, the listing):
// the scenario simulate when one is given, otherwise the system's devices.
// Null with the reason for an unknown scenario.
std::unique_ptr<HidBackend> MakeHidBackend(EventLoop& loop, const DeviceTables& tables, const std::string& simulate,
                                           std::string& error);
