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

class HidController;
struct DeviceTables;

// A board present now: the interfaces of one device of the mode.
struct PresentBoard {
    std::string Key;       // BoardKeyOf: the interfaces its run may use
    std::string Name;      // BoardNameOf
    std::string Location;  // its place (a station's slot): the interface's location, else its key
    std::string Serial;
    std::string Arrival;   // this arrival of the board: a board plugged in again is another one
    bool Slave = false;    // the walk shows Master to Slave for it: it has a slave controller
};

// The boards of mode present now, in the order of the interface list; what
// the first interface of a board says names it. mode NoMode: the first
// target found chooses it, and mode is set to it.
std::vector<PresentBoard> ScanBoards(HidController& hid, const DeviceTables& tables, int& mode);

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
