#pragma once
#include "core/LoopWaiter.h"
#include "hid/DeviceSource.h"
#include "hid/HidBackend.h"

#include <memory>
#include <string>

class EventLoop;
struct DeviceTables;

// The system's HID interfaces. Null with a message in error where this build
// has no back end for the system.
// tables: the devices whose product and serial strings are read (Windows,
// where that costs requests to the device); null: the built-in tables.
std::unique_ptr<HidBackend> MakeSystemHidBackend(EventLoop& loop, std::string& error,
                                                 const DeviceTables* tables = nullptr);

// The system's HID interfaces as the source of a run's boards.
std::unique_ptr<DeviceSource> MakeSystemDeviceSource();

// The way the system's back end would have the event loop sleep, so that the
// loop thread reads the HID input itself (Linux: poll() on the hidraw nodes);
// null where the back end keeps a reading thread per interface. For an
// EventQueueLoop on the real clock, made on the thread that runs it.
std::unique_ptr<LoopWaiter> MakeSystemLoopWaiter();
