#pragma once
// Boards as the target commands see them: the interfaces of one device,
// grouped as --device groups them, and named in results and file names.
#include "hid/HidBackend.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

// What the interfaces of one board share: the device --device groups by.
std::string BoardKeyOf(const HidInterfaceInfo& info);
// How results name a board: its USB serial number when it has one, else the
// port it is plugged into (a USB device's sysfs name such as "1-2.4", a
// simulated board's "sim:0002", the device's location such as Windows'
// "usb-1400-2.4", the last part of a Windows device instance ID, or the
// interface's node).
std::string BoardNameOf(const HidInterfaceInfo& info);
// read: the file of one board, its name (made safe for a file name) before
// the extension of output, which ends in .hex or .bin: "fw-QZ47SIM0001.hex".
std::string BoardOutputName(const std::string& output, const std::string& board);
// The files of the boards read in one invocation (read --all, read --repeat):
// each board's file named after it, and a name met again numbered
// ("fw-1-2.4-2.hex"), so that no board's file replaces another's.
class BoardFileNames {
public:
    explicit BoardFileNames(std::string output) : output_(std::move(output)) {}
    std::string Next(const std::string& board);

private:
    std::string output_;
    std::set<std::string> taken_;
};

// Only the interfaces of one board (key: its BoardKeyOf).
class BoardFilterBackend : public HidBackend {
public:
    BoardFilterBackend(std::unique_ptr<HidBackend> inner, std::string key)
        : inner_(std::move(inner)), key_(std::move(key))
    {
    }
    std::vector<HidInterfaceInfo> Scan() override;
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override
    {
        return inner_->Open(info, error);
    }
    void Watch(std::function<void()> changed) override { inner_->Watch(std::move(changed)); }

private:
    std::unique_ptr<HidBackend> inner_;
    std::string key_;
};
