#pragma once
// Simulated boards for --all: the scenario's targets live on a thread of
// their own, as real boards live beside the host, and every run (each
// board's and the one that watches arrivals) reaches them through a back end
// of its own. Calls into the targets are handed to their thread; input
// reports come back through a reading thread per opened interface, as the
// system's HID stack delivers them, so no run's thread ever waits on another
// run's.
//
// The testing aids act on every target of the scenario:
//   --simulate-flash FILE  every target's flash holds FILE at the start (target N
//                          FILE.N instead, where there is one)
//   --simulate-dump FILE   target N's flash is written to FILE.N at the end
//   --simulate-late MS     target N arrives N x MS milliseconds after the start
//   --simulate-swap MS     with --repeat: after each set every target is pulled
//                          and the set arrives again MS milliseconds later
#include "sim/SimulationAids.h"
#include "hid/HidBackend.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class EventLoop;
class EventQueueLoop;
class SimBackend;
struct DeviceTables;

class ThreadedSimulation {
public:
    ~ThreadedSimulation();
    ThreadedSimulation(const ThreadedSimulation&) = delete;
    ThreadedSimulation& operator=(const ThreadedSimulation&) = delete;

    // Null, with the reason, for a bad scenario or aid.
    static std::unique_ptr<ThreadedSimulation> Start(const DeviceTables& tables, const SimulationOptions& options,
                                                 std::string& error);

    // A back end onto the simulated boards for the run on loop's thread.
    std::unique_ptr<HidBackend> MakeBackend(EventLoop& loop);
    // With --simulate-swap: pulls every target and plugs the set in again later.
    void SwapBoards();
    // The serial number of the next board swapped in under serial=PREFIX
    // (they go on counting after the first boards); empty without one.
    std::string NextSerial();
    // serial=none: the boards carry no serial number.
    bool NoSerial() const { return noSerial_; }
    // With --simulate-dump: writes every target's flash; false with the reason.
    bool Dump(std::string& error);

    // Runs fn on the targets' thread and returns once it has run.
    void Call(const std::function<void()>& fn);
    // Runs fn on the targets' thread later, after every call posted before it.
    void Post(std::function<void()> fn);
    SimBackend& Backend() { return *backend_; }  // on the targets' thread only

private:
    ThreadedSimulation() = default;
    friend class ThreadedSimBackend;
    void AddWatcher(const void* owner, std::function<void()> changed);
    void RemoveWatcher(const void* owner);
    void PlugLater(int handle, std::uint32_t ms);

    SimulationOptions options_;
    std::unique_ptr<EventQueueLoop> loop_;
    std::unique_ptr<SimBackend> backend_;
    std::vector<int> targets_;
    std::string serialPrefix_;
    bool noSerial_ = false;
    std::atomic<int> boards_{0};  // boards numbered under serial=PREFIX
    std::thread thread_;
    std::mutex watchersMutex_;
    std::vector<std::pair<const void*, std::function<void()>>> watchers_;
};
