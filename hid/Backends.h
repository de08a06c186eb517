#pragma once
#include "core/LoopWaiter.h"
#include "hid/HidBackend.h"

#include <memory>
#include <string>

class EventLoop;
struct DeviceTables;

// The back end the programs use: the simulated targets of the scenario when
// one is given, otherwise the system's HID interfaces. Null with a message in
// error when the scenario is unknown.
std::unique_ptr<HidBackend> MakeHidBackend(EventLoop& loop, const DeviceTables& tables, const std::string& simulate,
                                           std::string& error);

// The way the system's back end would have the event loop sleep, so that the
// loop thread reads the HID input itself (Linux: poll() on the hidraw nodes);
// null where the back end keeps a reading thread per interface. For an
// EventQueueLoop on the real clock, made on the thread that runs it.
std::unique_ptr<LoopWaiter> MakeSystemLoopWaiter();
