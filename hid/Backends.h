#pragma once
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
