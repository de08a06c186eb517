#pragma once
// Everything a station needs around it, for the command line and the station
// window alike: the job read and its HEX file checked, the records opened,
// the HID devices (or simulated boards), the station on an event loop of its
// own, and the loop run until the station is stopped.
#include "core/EventQueueLoop.h"
#include "run/station/Station.h"
#include "run/station/StationOptions.h"
#include "station/Job.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class DeviceSource;
class HidController;
class RecordStore;
class StationLine;
class UnitSerialLeaseSource;


class StationHost {
public:
    StationHost();
    ~StationHost();
    StationHost(const StationHost&) = delete;
    StationHost& operator=(const StationHost&) = delete;

    // Reads and checks the job, opens the records and the devices. false with
    // one line for the operator (and the exit status) when the station cannot start.
    bool Open(const StationOptions& options, std::string& message, int& status);

    const Job& TheJob() const { return job_; }
    // The operator asked for at the start, when the job names none.
    void SetOperator(const std::string& name);
    const std::string& DatabasePath() const;
    Station& Engine() { return *station_; }
    EventQueueLoop& Loop() { return loop_; }

    // The station's events, on the loop's thread.
    std::function<void(const StationEvent&)> OnEvent;
    // Called on the loop's thread about five times a second, after the
    // station took in the attempts' progress.
    std::function<void()> OnTick;

    // What the line database said (schema made, unreachable, reachable
    // again), on the loop's thread.
    std::function<void(const std::string&)> OnLineNotice;
    // The line database's backlog line; empty when the station sends to none.
    // Never waits for the line database.
    std::string LineStatusLine() const;

    // Runs the station on the calling thread until stop() holds (then every
    // attempt ends after its command in hand) or the boards asked for are
    // done. Returns the exit status: 0 when every board run passed.
    int Run(const std::atomic<bool>& stop);

private:
    bool StartLine(const std::string& conninfo, std::string& message);
    void RecordedLocally(const StationEvent& event);
    void BoardDone(const StationEvent& event);
    void Tick();

    StationOptions options_;
    Job job_;
    EventQueueLoop loop_{EventQueueLoop::Clock::Real};
    std::unique_ptr<DeviceSource> source_;
    std::unique_ptr<RecordStore> records_;
    std::unique_ptr<HidController> hid_;
    std::unique_ptr<UnitSerialLeaseSource> leases_;  // from the line database, when there is one
    std::unique_ptr<SlotSerials> serials_;  // with the job's [unit_serial]
    std::unique_ptr<Station> station_;
    std::unique_ptr<StationLine> line_;
};
