#pragma once
// Where a run's HID interfaces come from: the system's (hid/Backends.h) or
// simulated targets (sim/). Every runner holds one and asks it for a back end
// per event loop; what happens to the boards between and after runs is the
// source's business.
#include "hid/HidBackend.h"

#include <memory>
#include <string>

class EventLoop;

class DeviceSource {
public:
    virtual ~DeviceSource() = default;

    // A back end for the run whose event loop is loop, made on loop's thread;
    // null with the reason in error.
    virtual std::unique_ptr<HidBackend> MakeBackend(EventLoop& loop, std::string& error) = 0;
    // The system's devices: a run's loop may sleep in the system's waiter
    // and read their input itself (MakeSystemLoopWaiter).
    virtual bool SystemDevices() const { return false; }
    // Between the boards (or sets) of --repeat, after the last one was done.
    virtual void BoardsDone() {}
    // A station's board is done, its slot showing the result; location is
    // the board's place (HidInterfaceInfo::Location).
    virtual void BoardDone(const std::string& location) { (void)location; }
    // After the last run, while the back ends still exist: false with the
    // reason when what the source keeps could not be saved.
    virtual bool Finish(std::string& error)
    {
        (void)error;
        return true;
    }
};
