#pragma once
#include "core/LoopWaiter.h"
#include "hid/DeviceSource.h"
#include "hid/HidBackend.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class EventLoop;

// The USB IDs of the devices whose product and serial strings are read
// (on Windows that costs requests to the device): those the device tables name.
using StringsWanted = std::function<bool(std::uint16_t vendorId, std::uint16_t productId)>;

// The system's HID interfaces. Null with a message in error where this build
// has no back end for the system.
std::unique_ptr<HidBackend> MakeSystemHidBackend(EventLoop& loop, std::string& error, StringsWanted wanted);

// The system's HID interfaces as the source of a run's boards.
std::unique_ptr<DeviceSource> MakeSystemDeviceSource(StringsWanted wanted);

// The way the system's back end would have the event loop sleep, so that the
// loop thread reads the HID input itself (Linux: poll() on the hidraw nodes);
// null where the back end keeps a reading thread per interface. For an
// EventQueueLoop on the real clock, made on the thread that runs it.
std::unique_ptr<LoopWaiter> MakeSystemLoopWaiter();
