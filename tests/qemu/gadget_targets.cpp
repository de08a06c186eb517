// Serves boards as USB HID gadgets on the kernel's dummy host controller
// (dummy_hcd, configfs, f_hid): one board per controller dummy_udc.N, so
// each sits on a root port of its own and the host sees a real usb_device
// with usbhid beneath hidraw. Runs as root in the qemu guest:
//
//   gadget_targets BOARD...     BOARD: ext, bootloader, onboard-bridge or
//                               onboard-stall, optionally :pull@N (the board
//                               is pulled at its Nth write command, before
//                               answering it, and plugged in again 1.5 s later)
//
// Reads commands from standard input, one a line, and answers each on
// standard output with "ok" or "error: why":
//   pull N      pull board N (0-based) out of its port
//   plug N      plug it in again
//   swap N      pull it, give it a new serial number, plug it in again
//   count N     "ok COMMANDS WRITES BRIDGE-REPORTS" of board N
//   quit        pull every board, remove the gadgets and end (also at end of input)
#include "qemu/GadgetBoard.h"
#include "qemu/TargetDescriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string GadgetRoot = "/sys/kernel/config/usb_gadget";

bool WriteText(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary);
    file << text;
    file.flush();
    if (!file) {
        std::fprintf(stderr, "gadget: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool MakeDir(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    std::fprintf(stderr, "gadget: cannot make %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

std::string ReadLine(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::vector<std::string> Controllers()
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir("/sys/class/udc")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value & 0xFFFF);
    return text;
}

// One interface of a board: an f_hid function and the thread that serves its /dev/hidgN.
struct Function {
    std::string Name;  // hid.NAME under functions/
    uhid_descriptors::Bytes Descriptor;
    bool Bridge = false;  // no OUT endpoint: every report comes as a control request
    std::thread Server;
    std::atomic<bool> Open{false};  // the thread holds the node open
};

struct Board {
    int Slot = 0;
    BoardKind Kind = BoardKind::ExtDownload;
    std::uint16_t VendorId = 0, ProductId = 0;
    int PullAtWrite = 0;  // 0: never
    int Serials = 0;
    std::string Dir, Controller;
    std::unique_ptr<GadgetBoard> Model;
    std::mutex ModelMutex;
    std::vector<std::unique_ptr<Function>> Functions;
    std::atomic<bool> Plugged{false};
    std::atomic<bool> PullRequested{false};  // the servers close their nodes
    std::atomic<bool> PulledAtWrite{false};
};

std::atomic<bool> stopping{false};

bool ParseBoard(const std::string& text, const DeviceTables& tables, Board& board)
{
    const std::string kind = text.substr(0, text.find(':'));
    if (text.find(":pull@") != std::string::npos)
        board.PullAtWrite = std::atoi(text.c_str() + text.find(":pull@") + 6);
    const auto row = [&](int mode, int variant) {
        for (const DeviceTableRow& r : tables.DeviceTable)
            if (r.Mode == mode && r.Variant == variant) {
                board.VendorId = r.VendorID;
                board.ProductId = r.ProductID;
                return true;
            }
        return false;
    };
    if (kind == "ext") {
        board.Kind = BoardKind::ExtDownload;
        return row(0, 0);
    }
    if (kind == "bootloader") {
        board.Kind = BoardKind::BootLoader;
        return row(1, 0);
    }
    if (kind == "onboard-stall") {
        board.Kind = BoardKind::OnBoardStalling;
        return row(2, 1);
    }
    if (kind == "onboard-bridge") {
        // Inside the On Board range, which is a bridge identity as well.
        board.Kind = BoardKind::OnBoardBridged;
        board.VendorId = tables.OnBoardRange.VendorID;
        board.ProductId = tables.OnBoardRange.FirstProductID;
        return true;
    }
    return false;
}

std::string Serial(const Board& board)
{
    return "QZ47USB" + std::to_string(board.Slot + 1) + "-" + std::to_string(board.Serials);
}

bool MakeGadget(Board& board)
{
    board.Dir = GadgetRoot + "/qz47_" + std::to_string(board.Slot);
    const std::string strings = board.Dir + "/strings/0x409";
    const std::string config = board.Dir + "/configs/c.1";
    bool ok = MakeDir(board.Dir) && WriteText(board.Dir + "/idVendor", Hex4(board.VendorId)) &&
              WriteText(board.Dir + "/idProduct", Hex4(board.ProductId)) &&
              WriteText(board.Dir + "/bcdUSB", "0x0200") && WriteText(board.Dir + "/bcdDevice", "0x0100") &&
              MakeDir(strings) && WriteText(strings + "/manufacturer", "QZ47 test boards") &&
              WriteText(strings + "/product", "QZ47 USB board " + std::to_string(board.Slot + 1)) &&
              WriteText(strings + "/serialnumber", Serial(board)) && MakeDir(config) &&
              MakeDir(config + "/strings/0x409") && WriteText(config + "/strings/0x409/configuration", "download") &&
              WriteText(config + "/MaxPower", "100");
    for (auto& function : board.Functions) {
        const std::string dir = board.Dir + "/functions/" + function->Name;
        ok = ok && MakeDir(dir) && WriteText(dir + "/protocol", "0") && WriteText(dir + "/subclass", "0") &&
             WriteText(dir + "/report_length", "64") &&
             WriteText(dir + "/report_desc", std::string(function->Descriptor.begin(), function->Descriptor.end())) &&
             (!function->Bridge || WriteText(dir + "/no_out_endpoint", "1"));
        if (ok && ::symlink(dir.c_str(), (config + "/" + function->Name).c_str()) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "gadget: cannot link %s: %s\n", function->Name.c_str(), std::strerror(errno));
            ok = false;
        }
    }
    return ok;
}

// The node of a function: its dev file holds MAJOR:MINOR, the node is /dev/hidgMINOR.
std::string NodeOf(const Board& board, const Function& function)
{
    const std::string dev = ReadLine(board.Dir + "/functions/" + function.Name + "/dev");
    const auto colon = dev.find(':');
    return colon == std::string::npos ? std::string() : "/dev/hidg" + dev.substr(colon + 1);
}

// Serves one function while its board is plugged in: commands in, replies
// out. The node is closed while the board is out, and opened again once it
// is back.
void Serve(Board& board, Function& function)
{
    if (function.Bridge) {
        // f_hid keeps one control request's payload: read each before the next comes.
        sched_param param{};
        param.sched_priority = 50;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
    int fd = -1;
    std::uint8_t in[GadgetBoard::ReportBytes + 1];
    std::uint8_t reply[GadgetBoard::ReportBytes];
    while (!stopping) {
        if (!board.Plugged || board.PullRequested) {
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
                function.Open = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (fd < 0) {
            const std::string node = NodeOf(board, function);
            fd = node.empty() ? -1 : ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            function.Open = true;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN))
            continue;
        const ssize_t n = ::read(fd, in, sizeof in);
        if (n <= 0)
            continue;
        bool answer = false;
        {
            std::lock_guard lock(board.ModelMutex);
            if (function.Bridge) {
                board.Model->BridgeFeature(in, static_cast<std::size_t>(n));
            } else if (board.PullAtWrite > 0 && in[1] == 0x82 &&
                       board.Model->Writes() + 1 == board.PullAtWrite) {
                board.PullAtWrite = 0;  // once
                board.PullRequested = true;
                board.PulledAtWrite = true;
                continue;
            } else {
                answer = board.Model->Command(in, static_cast<std::size_t>(n), reply);
            }
        }
        if (!answer)
            continue;
        // The previous input report may still wait for the host: give it a moment.
        for (int tries = 0; tries < 100 && !stopping; ++tries) {
            if (::write(fd, reply, sizeof reply) == static_cast<ssize_t>(sizeof reply) || errno != EAGAIN)
                break;
            pollfd out{fd, POLLOUT, 0};
            ::poll(&out, 1, 10);
        }
    }
    if (fd >= 0)
        ::close(fd);
}

bool WaitClosed(Board& board)
{
    for (int i = 0; i < 200; ++i) {
        if (std::none_of(board.Functions.begin(), board.Functions.end(), [](const auto& f) { return f->Open.load(); }))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool Pull(Board& board)
{
    board.PullRequested = true;
    WaitClosed(board);
    const bool ok = WriteText(board.Dir + "/UDC", "\n");
    board.Plugged = false;
    board.PullRequested = false;
    std::fprintf(stderr, "gadget: board %d pulled\n", board.Slot);
    return ok;
}

bool Plug(Board& board)
{
    if (!WriteText(board.Dir + "/UDC", board.Controller))
        return false;
    board.Plugged = true;
    std::fprintf(stderr, "gadget: board %d plugged into %s\n", board.Slot, board.Controller.c_str());
    return true;
}

void RemoveGadget(Board& board)
{
    const std::string config = board.Dir + "/configs/c.1";
    for (auto& function : board.Functions) {
        ::unlink((config + "/" + function->Name).c_str());
        ::rmdir((board.Dir + "/functions/" + function->Name).c_str());
    }
    ::rmdir((config + "/strings/0x409").c_str());
    ::rmdir(config.c_str());
    ::rmdir((board.Dir + "/strings/0x409").c_str());
    ::rmdir(board.Dir.c_str());
}

// Pulls a board that asked to be pulled at a write, and plugs it in again.
void WatchPulls(std::vector<std::unique_ptr<Board>>& boards)
{
    while (!stopping) {
        for (auto& board : boards)
            if (board->PulledAtWrite.exchange(false)) {
                Pull(*board);
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                Plug(*board);
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Handle(const std::string& line, std::vector<std::unique_ptr<Board>>& boards)
{
    std::istringstream words(line);
    std::string verb;
    std::size_t index = 0;
    words >> verb >> index;
    if (!words || index >= boards.size())
        return "error: want VERB BOARD";
    Board& board = *boards[index];
    if (verb == "pull")
        return Pull(board) ? "ok" : "error: cannot pull";
    if (verb == "plug")
        return Plug(board) ? "ok" : "error: cannot plug";
    if (verb == "swap") {
        if (!Pull(board))
            return "error: cannot pull";
        ++board.Serials;
        {
            std::lock_guard lock(board.ModelMutex);
            board.Model = std::make_unique<GadgetBoard>(board.Kind, BuiltInDeviceTables());
        }
        if (!WriteText(board.Dir + "/strings/0x409/serialnumber", Serial(board)) || !Plug(board))
            return "error: cannot plug";
        return "ok " + Serial(board);
    }
    if (verb == "count") {
        std::lock_guard lock(board.ModelMutex);
        return "ok " + std::to_string(board.Model->Commands()) + " " + std::to_string(board.Model->Writes()) + " " +
               std::to_string(board.Model->BridgeReports());
    }
    return "error: unknown command " + verb;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s BOARD...\n", argv[0]);
        return 2;
    }
    const DeviceTables& tables = BuiltInDeviceTables();
    const std::vector<std::string> controllers = Controllers();
    if (controllers.size() < static_cast<std::size_t>(argc - 1)) {
        std::fprintf(stderr, "gadget: %zu boards want as many controllers, /sys/class/udc has %zu\n",
                     static_cast<std::size_t>(argc - 1), controllers.size());
        return 1;
    }
    std::vector<std::unique_ptr<Board>> boards;
    for (int i = 1; i < argc; ++i) {
        auto board = std::make_unique<Board>();
        board->Slot = i - 1;
        board->Controller = controllers[static_cast<std::size_t>(i - 1)];
        if (!ParseBoard(argv[i], tables, *board)) {
            std::fprintf(stderr, "gadget: unknown board '%s'\n", argv[i]);
            return 2;
        }
        board->Model = std::make_unique<GadgetBoard>(board->Kind, tables);
        auto download = std::make_unique<Function>();
        download->Name = "hid.download" + std::to_string(board->Slot);
        download->Descriptor = uhid_descriptors::DownloadInterface(0x01FF);
        board->Functions.push_back(std::move(download));
        if (board->Kind == BoardKind::OnBoardBridged) {
            auto bridge = std::make_unique<Function>();
            bridge->Name = "hid.bridge" + std::to_string(board->Slot);
            bridge->Descriptor = uhid_descriptors::BridgeConfig();
            bridge->Bridge = true;
            board->Functions.push_back(std::move(bridge));
        }
        if (!MakeGadget(*board))
            return 1;
        boards.push_back(std::move(board));
    }
    for (auto& board : boards) {
        for (auto& function : board->Functions) {
            Board& b = *board;
            Function& f = *function;
            function->Server = std::thread([&b, &f] { Serve(b, f); });
        }
        if (!Plug(*board))
            return 1;
    }
    std::thread pulls([&] { WatchPulls(boards); });
    std::fprintf(stderr, "gadget: serving %zu board(s)\n", boards.size());

    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        if (line.empty())
            continue;
        std::cout << Handle(line, boards) << std::endl;
    }
    for (auto& board : boards)
        if (board->Plugged)
            Pull(*board);
    stopping = true;
    pulls.join();
    for (auto& board : boards) {
        for (auto& function : board->Functions)
            function->Server.join();
        RemoveGadget(*board);
    }
    return 0;
}
