#include "sim/DeviceSources.h"

#include "device/Discovery.h"
#include "hid/Backends.h"
#include "sim/ThreadedSimulation.h"
#include "sim/Scenario.h"
#include "sim/SimBackend.h"

#include "core/Utf8Path.h"

#include <cstdio>
#include <fstream>
#include <cstdlib>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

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

unsigned long ProcessNumber()
{
#ifdef _WIN32
    return static_cast<unsigned long>(GetCurrentProcessId());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// A station's simulated boards, which the operator swaps as each is done.
class StationScenarioSource : public DeviceSource {
public:
    StationScenarioSource(std::unique_ptr<ThreadedSimulation> sim, BoardSwaps swaps)
        : sim_(std::move(sim)), swaps_(std::move(swaps))
    {
    }

    ~StationScenarioSource() override
    {
        if (!swaps_.DumpPrefix.empty())
            sim_->Call([&] {
                for (const SimHandle handle : sim_->Backend().Targets())
                    if (sim_->Backend().IsPlugged(handle))
                        DumpBoard(handle);
            });
    }

    std::unique_ptr<HidBackend> MakeBackend(EventLoop& loop, std::string&) override { return sim_->MakeBackend(loop); }
    void BoardDone(const std::string& location) override;

private:
    // On the targets' thread.
    void DumpBoard(SimHandle handle)
    {
        SimBackend& backend = sim_->Backend();
        // A board without a serial number is the one in its slot.
        const std::string serial = backend.SerialNow(handle);
        const std::string path =
            swaps_.DumpPrefix + "-" + (serial.empty() ? "slot" + std::to_string(handle) : serial) + ".bin";
        const TargetFlash& flash = backend.Target(handle).Flash();
        std::ofstream file(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
        file.close();
        if (file.fail())
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
    }

    std::unique_ptr<ThreadedSimulation> sim_;
    const BoardSwaps swaps_;
    int swapped_ = 0;
};

void StationScenarioSource::BoardDone(const std::string& location)
{
    const int handle = std::atoi(location.c_str());
    if (swaps_.Ms == 0 || handle <= 0)
        return;
    const std::uint32_t ms = swaps_.Ms;
    const int next = ++swapped_;
    swaps_.Loop->PostDelayed(ms, [this, handle, next, ms] {
        if (!swaps_.Wanted())
            return;
        std::string serial = sim_->NextSerial();
        if (serial.empty() && !sim_->NoSerial()) {
            // Boards of another station process (on the same database) never
            // carry the same numbers.
            char text[48];
            std::snprintf(text, sizeof text, "QZ47SIM%04d-%lu-%d", handle, ProcessNumber(), next);
            serial = text;
        }
        sim_->Call([&] {
            if (!swaps_.DumpPrefix.empty() && sim_->Backend().IsPlugged(handle))
                DumpBoard(handle);
            sim_->Backend().SwapBoard(handle, ms, serial);
        });
    });
}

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

std::unique_ptr<DeviceSource> MakeStationDeviceSource(const DeviceTables& tables, const SimulationOptions& options,
                                                      BoardSwaps swaps, std::string& error)
{
    if (!options.Active())
        return MakeSystemDeviceSource(StringsWantedFor(tables));
    auto sim = ThreadedSimulation::Start(tables, options, error);
    if (!sim)
        return nullptr;
    return std::make_unique<StationScenarioSource>(std::move(sim), std::move(swaps));
}
