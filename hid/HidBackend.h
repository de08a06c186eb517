#pragma once
#include "hid/HidTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One opened HID interface. Destroying it closes the interface and stops the
// delivery of input reports before the destructor returns.
class HidConnection {
public:
    virtual ~HidConnection() = default;
    // One output report; data[0] is the report ID. Returns when written.
    virtual bool Write(const std::uint8_t* data, std::size_t length) = 0;
    // One feature report; data[0] is the report ID. True when the target accepted it.
    virtual bool SetFeature(const std::uint8_t* data, std::size_t length) = 0;
    // Starts delivering input reports: report[0] is the report ID. The sink
    // may be called from any thread; it returns once the report was handled.
    virtual void StartReading(std::function<void(const std::uint8_t* report, std::size_t length)> sink) = 0;
};

// A source of HID interfaces: the Linux hidraw stack or the simulated targets.
class HidBackend {
public:
    virtual ~HidBackend() = default;
    // The interfaces present now, in a stable order.
    virtual std::vector<HidInterfaceInfo> Scan() = 0;
    // Opens an interface for I/O. On failure returns null and says why in error.
    virtual std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) = 0;
    // Starts watching; changed() may be called from any thread whenever the
    // set of interfaces may have changed.
    virtual void Watch(std::function<void()> changed) = 0;
};
