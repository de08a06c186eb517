#pragma once
// Simulated set-ups for the programs, from a short text such as
//   "onboard-v1:latency=2,fault=noreply@5,keyboard"
// (the syntax is described in sim/README-scenarios.md).
#include "sim/SimBackend.h"
#include "sim/TargetModel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class EventLoop;
struct DeviceTables;

struct Scenario {
    std::vector<TargetConfig> Targets;
    bool Keyboard = false;
    bool Mouse = false;
    bool Unrelated64 = false;
    // Timed plug changes of the first target, in milliseconds from the start
    // (0: none); ReplugAfterMs also plugs it back after a scripted unplug fault.
    std::uint32_t UnplugAtMs = 0;
    std::uint32_t ReplugAfterMs = 0;
    // serial=PREFIX: the targets' serial numbers are PREFIX0001, PREFIX0002, ...
    // in their order; empty: "QZ47SIMNNNN".
    std::string SerialPrefix;
    // serial=none: the targets, and the boards swapped in for them, carry no
    // serial number; a board swapped in is the same board again.
    bool NoSerial = false;
};

// The serial number a simulated board numbered n (from 1) carries under serial=PREFIX.
std::string PrefixedSerial(const std::string& prefix, int n);

// Parses a scenario text; on an error returns false and says why.
bool ParseScenario(const DeviceTables& tables, const std::string& text, Scenario& out, std::string& error);

// A back end holding the scenario's devices, with its timed plug changes
// scheduled on the loop. Null, with the reason in error, for a bad text.
std::unique_ptr<SimBackend> MakeScenario(EventLoop& loop, const DeviceTables& tables, const std::string& scenario,
                                         std::string& error);
