#pragma once
// The boards a program's run reaches: the simulated targets of --simulate,
// or the system's HID devices.
#include "hid/DeviceSource.h"
#include "sim/SimulationAids.h"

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

// A back end for a program with one event loop (the window, the listing):
// the scenario simulate when one is given, otherwise the system's devices.
// Null with the reason for an unknown scenario.
std::unique_ptr<HidBackend> MakeHidBackend(EventLoop& loop, const DeviceTables& tables, const std::string& simulate,
                                           std::string& error);
