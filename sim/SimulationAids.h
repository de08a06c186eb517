#pragma once
// --simulate and the testing aids around it. They act on the first target of
// the scenario:
//   --simulate-flash FILE  its flash holds the 65,536 bytes of FILE before the
//                          run (a dump of an earlier run, say)
//   --simulate-dump FILE   its flash is written to FILE after the run
//   --simulate-late MS     it is not plugged in at the start and arrives MS
//                          milliseconds later
//   --simulate-swap MS     with --repeat: after each run it is pulled, and a
//                          board (the same model, its flash kept) arrives MS
//                          milliseconds later, as an operator would swap them
#include <cstdint>
#include <memory>
#include <string>

class EventLoop;
class SimBackend;
struct DeviceTables;

struct SimulationOptions {
    std::string Scenario;
    std::string FlashFile;
    std::string DumpFile;
    std::uint32_t LateMs = 0;
    std::uint32_t SwapMs = 0;

    bool Active() const { return !Scenario.empty(); }
    bool UsesTarget() const { return !FlashFile.empty() || !DumpFile.empty() || LateMs != 0 || SwapMs != 0; }
};

class Simulation {
public:
    // The scenario's back end; null with the reason in error for a bad
    // scenario, or for an aid that needs a target the scenario does not have.
    static std::unique_ptr<SimBackend> MakeBackend(EventLoop& loop, const DeviceTables& tables,
                                                   const SimulationOptions& options, std::string& error);

    // backend must outlive this object.
    Simulation(EventLoop& loop, SimBackend& backend, SimulationOptions options);
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // Before the run: the flash contents and the late arrival. False, with
    // the reason, when the flash file is not 65,536 bytes long.
    bool Prepare(std::string& error);
    // After a run of --repeat, when --simulate-swap is given.
    void SwapBoard();
    // After the last run, when --simulate-dump is given.
    bool Dump(std::string& error);

private:
    void PlugLater(std::uint32_t ms);

    EventLoop& loop_;
    SimBackend& backend_;
    SimulationOptions options_;
    std::shared_ptr<bool> alive_;
};
