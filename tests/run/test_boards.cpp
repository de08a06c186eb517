// How --all groups interfaces into boards and names them in its results.
#include "run/Boards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The serial number and location may be left out, as for a device that reports neither, and the
// naming then has to fall back on something else.
HidInterfaceInfo Interface(const char* path, const char* deviceKey, const char* serial = "", const char* location = "")
{
    HidInterfaceInfo info;
    info.Path = path;
    info.DeviceKey = deviceKey;
    info.Serial = serial;
    info.Location = location;
    return info;
}

// A Windows interface path, 100 characters and more.
constexpr char WindowsPath[] =
    R"(\\?\hid#vid_fff0&pid_4701&mi_01#7&1d2c3b4a&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";

// Key decides which interfaces form one board, and Name is what the operator sees.
struct NameCase {
    const char* What;
    HidInterfaceInfo Info;
    const char* Key;
    const char* Name;
};

// The first two rows have the same key but different names: a serial number changes the name,
// never the grouping. From PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(4) the PCI number and the
// ports joined by dots are kept, giving usb-1400-2.4. Without serial number and location, a
// Windows board is named by what follows the last backslash of its instance ID.
const NameCase NameCases[] = {
    {"a serial number names the board",
     Interface("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.4/1-2.4:1.0/0003:FFF0:4701.0005/hidraw/hidraw3",
               "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.4", "QZ47-000123"),
     "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.4", "QZ47-000123"},
    {"without one, the USB port",
     Interface("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.4/1-2.4:1.1/0003:FFF0:4701.0006/hidraw/hidraw4",
               "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.4"),
     "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.4", "1-2.4"},
    {"a device on no USB port: its node",
     Interface("/sys/devices/virtual/misc/uhid/0003:FFF0:4701.0002/hidraw/hidraw1",
               "/sys/devices/virtual/misc/uhid/0003:FFF0:4701.0002"),
     "/sys/devices/virtual/misc/uhid/0003:FFF0:4701.0002", "hidraw1"},
    {"a simulated board", Interface("sim:0002:bridge", "sim:0002"), "sim:0002", "sim:0002"},
    {"on Windows without a serial number, the location path in short",
     Interface(WindowsPath, R"(USB\VID_FFF0&PID_4701\5&2A3B1C&0&4)", "",
               "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(4)"),
     R"(USB\VID_FFF0&PID_4701\5&2A3B1C&0&4)", "usb-1400-2.4"},
    {"a location of another form, as it is",
     Interface(WindowsPath, R"(USB\VID_FFF0&PID_4701\5&2A3B1C&0&4)", "", "Port_#0004.Hub_#0003"),
     R"(USB\VID_FFF0&PID_4701\5&2A3B1C&0&4)", "Port_#0004.Hub_#0003"},
    {"on Windows without a location, the end of the instance ID",
     Interface(WindowsPath, R"(USB\VID_FFF0&PID_4701\5&2A3B1C&0&4)"), R"(USB\VID_FFF0&PID_4701\5&2A3B1C&0&4)",
     "5&2A3B1C&0&4"},
    {"no device known: the interface is its own board", Interface("sim:0007:download", ""), "sim:0007:download",
     "sim:0007:download"},
};

TEST(Boards, BoardsAreGroupedByTheirDeviceAndNamedBySerialOrPort)
{
    for (const NameCase& c : NameCases) {
        EXPECT_EQ(BoardKeyOf(c.Info), c.Key) << c.What;
        EXPECT_EQ(BoardNameOf(c.Info), c.Name) << c.What;
    }
}

struct OutputCase {
    const char* Output;
    const char* Board;
    const char* File;
};

// The board's name goes in before the extension, whose case is kept, and the dot in the folder
// "out.d" is not taken for one. Each character unfit for a file name becomes one underscore, so
// the seven after QZ47 in the last row give seven. Letters, digits, dots and hyphens stay.
const OutputCase OutputCases[] = {
    {"fw.hex", "QZ47SIM0001", "fw-QZ47SIM0001.hex"},
    {"fw.BIN", "1-2.4", "fw-1-2.4.BIN"},
    {"out.d/fw.hex", "sim:0002", "out.d/fw-sim_0002.hex"},
    {"fw.hex", "/dev/hidraw3", "fw-_dev_hidraw3.hex"},
    {"fw.bin", "\\\\?\\hid#vid_fff0&pid_4701#7&1a2b", "fw-____hid_vid_fff0_pid_4701_7_1a2b.bin"},
    {"fw.hex", "QZ47 *?\"<>|", "fw-QZ47_______.hex"},
};

TEST(Boards, ReadNamesEachBoardsFileSafely)
{
    for (const OutputCase& c : OutputCases)
        EXPECT_EQ(BoardOutputName(c.Output, c.Board), c.File) << c.Output << " " << c.Board;
}

TEST(Boards, NoBoardsFileReplacesAnothersWithinOneInvocation)
{
    // The object remembers the names it has given out, so one object must serve the whole
    // invocation.
    BoardFileNames names("fw.hex");
    // A braced list is evaluated from left to right, which matters because each answer depends on
    // the earlier calls.
    const std::vector<std::string> got = {names.Next("1-2.4"), names.Next("1-2.4"),   names.Next("1-2.4-2"),
                                          names.Next("sim:1"), names.Next("sim_1"),   names.Next("QZ47A"),
                                          names.Next("qz47a"), names.Next("1-2.4")};
    // The second "1-2.4" takes fw-1-2.4-2.hex, so the board really called "1-2.4-2" has to move on
    // to fw-1-2.4-2-2.hex. "sim:1" and "sim_1" meet once the colon is replaced. QZ47A and qz47a
    // count as the same name, since on a file system that ignores case one file would replace the
    // other.
    const std::vector<std::string> want = {"fw-1-2.4.hex",   "fw-1-2.4-2.hex", "fw-1-2.4-2-2.hex", "fw-sim_1.hex",
                                           "fw-sim_1-2.hex", "fw-QZ47A.hex",   "fw-qz47a-2.hex",   "fw-1-2.4-3.hex"};
    EXPECT_EQ(got, want);
}

}  // namespace
