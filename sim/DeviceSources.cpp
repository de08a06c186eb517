/*
 * Chooses where a run's HID back end comes from: the system's devices when no simulation is
 * active, otherwise a simulated scenario. Without per-board threads the scenario lives on the
 * caller's event loop and serves a single run; with them it has its own thread and hands a back
 * end to each loop that asks. Both simulated sources pass the end of the boards and the final dump
 * on to their simulation.
 */
#include "sim/DeviceSources.h"

#include "device/Discovery.h"
#include "hid/Backends.h"
#include "sim/ThreadedSimulation.h"
#include "sim/Scenario.h"
#include "sim/SimBackend.h"

namespace {

// The scenario on the loop of the one run that asks for it, with the aids
// acting on its first target.
class ScenarioSource : public DeviceSource {
public:
    ScenarioSource(const DeviceTables& tables, SimulationOptions options) : tables_(tables), options_(std::move(options))
    {
    }

    std::unique_ptr<HidBackend> MakeBackend(EventLoop& loop, std::string& error) override
    {
        // simulation_ is set only after a back end was made, so a scenario that could not be
        // loaded does not use up the one run.
        if (simulation_) {
            error = "the simulated targets serve one run";
            return nullptr;
        }
        auto backend = Simulation::MakeBackend(loop, tables_, options_, error);
        if (!backend)
            return nullptr;
        simulation_ = std::make_unique<Simulation>(loop, *backend, options_);
        if (!simulation_->Prepare(error))
            return nullptr;
        return backend;
    }
    void BoardsDone() override
    {
        if (simulation_)
            simulation_->SwapBoard();
    }
    // With no simulation created there is nothing to dump, which counts as success.
    bool Finish(std::string& error) override { return !simulation_ || simulation_->Dump(error); }

private:
    // Held by reference, so the tables must outlive the source; the options are its own copy.
    const DeviceTables& tables_;
    const SimulationOptions options_;
    std::unique_ptr<Simulation> simulation_;
};

// The scenario on a thread of its own, a back end for every run.
class ThreadedScenarioSource : public DeviceSource {
public:
    explicit ThreadedScenarioSource(std::unique_ptr<ThreadedSimulation> sim) : sim_(std::move(sim)) {}

    std::unique_ptr<HidBackend> MakeBackend(EventLoop& loop, std::string&) override { return sim_->MakeBackend(loop); }
    void BoardsDone() override { sim_->SwapBoards(); }
    bool Finish(std::string& error) override { return sim_->Dump(error); }

private:
    std::unique_ptr<ThreadedSimulation> sim_;
};

}  // namespace

std::unique_ptr<DeviceSource> MakeDeviceSource(const DeviceTables& tables, const SimulationOptions& options,
                                               bool perBoardThreads, std::string& error)
{
    if (!options.Active())
        return MakeSystemDeviceSource(StringsWantedFor(tables));
    if (!perBoardThreads)
        return std::make_unique<ScenarioSource>(tables, options);
    // Started before the source exists, so a failure comes back from here as null and
    // ThreadedScenarioSource can rely on sim_ being set.
    auto sim = ThreadedSimulation::Start(tables, options, error);
    if (!sim)
        return nullptr;
    return std::make_unique<ThreadedScenarioSource>(std::move(sim));
}

std::unique_ptr<HidBackend> MakeHidBackend(EventLoop& loop, const DeviceTables& tables, const std::string& simulate,
                                           std::string& error)
{
    if (!simulate.empty())
        return MakeScenario(loop, tables, simulate, error);
    return MakeSystemHidBackend(loop, error, StringsWantedFor(tables));
}
