#pragma once
// A HID back end of simulated devices: targets driven by a TargetModel, plus
// unrelated devices (keyboard, mouse, a 64-byte device without the download
// report). Everything runs on the event-loop thread: the models' delayed
// actions go through loop.PostDelayed and input reports reach the reading
// sink on the loop thread.
//
// Interfaces, in the order of their paths:
//   sim:NNNN:download  the target's protocol interface: input and output
//                      reports of 64 bytes, an input value on page 0x01FF (or
//                      0x000C) with report ID 5, top-level usage 0xFF00/0x0001
//   sim:NNNN:bridge    On Board targets only: same IDs, usage 0xFF00/0x000E
//                      (configuration) or 0x000D/0x0004 (touch screen), 8-byte
//                      feature reports, fails the download capability test
//   sim:NNNN:keyboard, sim:NNNN:mouse, sim:NNNN:device   unrelated devices
// A target's interfaces carry the serial number "QZ47SIMNNNN" (SetSerial puts
// another board in its place), and every interface of a device its handle
// in decimal as its Location: the slot it is plugged into.
// NNNN is the device's handle in four decimal digits; "sim:NNNN" is the
// DeviceKey of its interfaces. A device unplugged and plugged again keeps its
// paths (as a board on the same port does on Windows); its interfaces' Arrival
// counts the unplugs, so an interface held from before is never taken for the
// new one.
#include "hid/HidBackend.h"
#include "sim/TargetModel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class EventLoop;
struct SimSlot;

using SimHandle = int;

class SimBackend : public HidBackend {
public:
    explicit SimBackend(EventLoop& loop);
    ~SimBackend() override;
    SimBackend(const SimBackend&) = delete;
    SimBackend& operator=(const SimBackend&) = delete;

    // A target, plugged in. The model lives as long as the back end.
    SimHandle AddTarget(const TargetConfig& config, const DeviceTables& tables = BuiltInDeviceTables());
    SimHandle AddKeyboard();
    SimHandle AddMouse();
    SimHandle AddUnrelated64();

    TargetModel& Target(SimHandle handle);
    // Plug changes notify the watcher. Unplugging breaks every open
    // connection to the device for good, also across a later Plug.
    void Unplug(SimHandle handle);
    void Plug(SimHandle handle);
    bool IsPlugged(SimHandle handle) const;
    // Timed plug changes on the loop's clock (call on the loop thread).
    void UnplugAfter(SimHandle handle, std::uint32_t ms);
    // An operator's swap (call on the loop thread): the board is taken out
    // now and a board put in its place ms later, another one carrying serial
    // when it is given, else the same board again.
    void SwapBoard(SimHandle handle, std::uint32_t ms, std::string serial = {});
    // Another board in the device's place: the serial number its interfaces
    // carry from now on (empty: "QZ47SIMNNNN" again).
    void SetSerial(SimHandle handle, std::string serial);
    // Another board in the device's place, one without a serial number: its
    // interfaces carry none until SetSerial.
    void SetNoSerial(SimHandle handle);
    // The serial number the device's interfaces carry now.
    std::string SerialNow(SimHandle handle) const;
    // Every target, plugged in or not.
    std::vector<SimHandle> Targets() const;
    // After any unplug the device comes back by itself ms later (0: it stays away).
    void SetReplugDelay(SimHandle handle, std::uint32_t ms);
    // Connections currently open on the device's interfaces.
    int OpenConnections(SimHandle handle) const;

    std::vector<HidInterfaceInfo> Scan() override;
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override;
    void Watch(std::function<void()> changed) override;

private:
    SimHandle AddSlot(std::shared_ptr<SimSlot> slot);
    SimSlot& Slot(SimHandle handle) const;
    void Notify();

    EventLoop& loop_;
    std::vector<std::shared_ptr<SimSlot>> slots_;
    std::function<void()> changed_;
    std::shared_ptr<bool> alive_;  // guards timed plug changes
};
