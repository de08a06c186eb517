// The Linux back end against the kernel's own HID stack: simulated targets
// served through /dev/uhid, found through udev and sysfs, talked to through
// hidraw, followed through kernel uevents. It needs root, the uhid and
// hid-generic modules and no other HID devices: scripts/qemu-test.sh runs it
// in a small virtual machine.
#include "core/EventQueueLoop.h"
#include "device/DeviceTables.h"
#include "hid/HidController.h"
#include "hid/linux/LinuxHidBackend.h"
#include "protocol/CommandPacket.h"
#include "qemu/UhidTargets.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const DeviceTables& Tables() { return BuiltInDeviceTables(); }

// Row 0 of DeviceTable supplies the IDs, so a change to that row moves the expected IDs in these
// tests with it.
TargetConfig ExtDownloadTarget()
{
    const auto& row = Tables().DeviceTable[0];
    return DefaultTargetConfig(TargetMode::ExtDownload, 0, row.VendorID, row.ProductID);
}

// On Board target of the given DeviceTable row (rows 10 to 23 are variant 1).
TargetConfig OnBoardRowTarget(std::size_t row, BridgeUsage bridge)
{
    const auto& r = Tables().DeviceTable[row];
    TargetConfig config = DefaultTargetConfig(TargetMode::OnBoard, r.Variant, r.VendorID, r.ProductID);
    config.Bridge = bridge;
    return config;
}

// Uses the first product ID of the on-board range rather than a table row. The download interface
// reports value page 0x000C here, where the targets built by the other two helpers report 0x01FF,
// so the listing test sees both pages.
TargetConfig OnBoardRangeTarget(BridgeUsage bridge)
{
    const auto& range = Tables().OnBoardRange;
    TargetConfig config = DefaultTargetConfig(TargetMode::OnBoard, 0, range.VendorID, range.FirstProductID);
    config.Bridge = bridge;
    config.DownloadValuePage = 0x000C;
    return config;
}

// Builds a packet from a zeroed one, so the status and the unused data bytes are 0. The checksum
// is computed last because it covers the fields filled in before it. The data must fit in
// PacketDataCapacity bytes; the copy does not check it.
CommandPacket Command(std::uint8_t command, std::uint16_t address, const Bytes& data = {})
{
    CommandPacket packet{};
    packet[PacketField::ReportID] = DownloadReportID;
    packet[PacketField::Command] = command;
    SetPacketAddress(packet, address);
    packet[PacketField::Length] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), packet.begin() + PacketField::Data);
    packet[PacketField::Checksum] = PacketChecksum(packet);
    return packet;
}

Bytes Feature(const FeatureReport& report) { return Bytes(report.begin(), report.end()); }

// Turns the value capabilities into one line of text, so that a mismatch prints readably and order
// and duplicates count in the comparison. The pair {0x01FF, 5} becomes "(01FF,5) ".
std::string Describe(const std::vector<HidValueCap>& caps)
{
    std::string text;
    char entry[24];
    for (const auto& cap : caps) {
        std::snprintf(entry, sizeof entry, "(%04X,%u) ", cap.UsagePage, static_cast<unsigned>(cap.ReportID));
        text += entry;
    }
    return text;
}

// Skips the 11 characters of "/dev/hidraw" and reads the rest as a number: "/dev/hidraw12" gives
// 12. Comparing numbers puts hidraw10 after hidraw9, which comparing the text would not.
unsigned NodeNumber(const HidInterfaceInfo& info)
{
    return static_cast<unsigned>(std::strtoul(LinuxHidBackend::DeviceNode(info).c_str() + 11, nullptr, 10));
}

// One input report as OnDeviceData received it, with the thread the callback ran on, so that a
// test can check that replies arrive on the loop's thread.
struct Reply {
    std::thread::id thread;
    CommandPacket packet{};
};

// Joins both ends of the kernel's stack: the uhid server plays the devices and the controller
// under test finds and drives them. A test normally adds its devices, calls StartController, then
// waits with RunFor, which also runs the callbacks. Members are destroyed in reverse order: the
// controller goes first, while the devices and the loop it was given still exist.
class LinuxHidStack : public testing::Test {
protected:
    // Without /dev/uhid the test is skipped on an ordinary machine, but fails when QZ47_QEMU_GUEST
    // is set, because there a skip would hide that nothing was tested. The server member has
    // already been constructed when this runs.
    void SetUp() override
    {
        std::string why;
        if (UhidServer::Available(why))
            return;
        if (std::getenv("QZ47_QEMU_GUEST") != nullptr)
            FAIL() << why;
        GTEST_SKIP() << why << " (run it through scripts/qemu-test.sh)";
    }

    // Kept apart from SetUp so that a test decides which devices exist before the controller
    // starts and which arrive later as changes.
    void StartController()
    {
        auto linuxBackend = std::make_unique<LinuxHidBackend>();
        // The plain pointer is taken before ownership moves to the controller; afterwards
        // linuxBackend is empty.
        backend = linuxBackend.get();
        controller = std::make_unique<HidController>(loop, std::move(linuxBackend));
        controller->OnDeviceChange = [this] { ++notices; };
        controller->OnDeviceData = [this](HidDevice&, std::uint8_t id, const std::uint8_t* data, std::uint16_t size) {
            Reply reply;
            reply.thread = std::this_thread::get_id();
            reply.packet[0] = id;
            // The report ID comes separately from the data, so it goes into byte 0 and at most 63
            // bytes follow, which together make a 64-byte packet. A shorter report leaves the rest
            // of the packet zero.
            std::copy(data, data + std::min<std::size_t>(size, 63), reply.packet.begin() + 1);
            replies.push_back(reply);
        };
    }

    // Runs the loop until pred holds, for at most ms of real time.
    bool RunFor(const std::function<bool()>& pred, std::uint32_t ms = 5000)
    {
        loop.PostDelayed(ms, [] {});  // wakes the loop when nothing else does
        return loop.RunUntil(pred, ms);
    }

    // Passes over unplugged entries: an interface that is still checked out stays in the list
    // after its removal, under the same name as its successor. Returns null when no plugged-in
    // interface has the name.
    HidDevice* Find(const std::string& name) const
    {
        for (int i = 0; i < controller->Count(); ++i) {
            HidDevice* device = controller->At(i);
            if (device->PluggedIn() && device->Info().Name == name)
                return device;
        }
        return nullptr;
    }

    // Waits until the interface is listed before checking it out, since the kernel and the
    // controller need time to notice a device. Null means that it did not appear in time or could
    // not be checked out; for the latter, callers print LastOpenError.
    HidDevice* WaitAndCheckOut(const std::string& name)
    {
        if (!RunFor([&] { return Find(name) != nullptr; }))
            return nullptr;
        HidDevice* device = nullptr;
        controller->CheckOutByCallback(device, [&](HidDevice& d) { return d.Info().Name == name; });
        return device;
    }

    // Sends a command and waits for the reply to it.
    bool Exchange(HidDevice* device, const CommandPacket& command, CommandPacket& reply)
    {
        // The replies of earlier exchanges stay in the vector, so the new one is recognised by the
        // growth of the count. The count is taken before the write, so that a quick reply is not
        // missed.
        const std::size_t before = replies.size();
        if (!device->WriteFile(command.data(), command.size()))
            return false;
        if (!RunFor([&] { return replies.size() > before; }))
            return false;
        reply = replies.back().packet;
        return true;
    }

    // Real time is needed because the kernel and the server's threads do not follow a manual
    // clock.
    EventQueueLoop loop{EventQueueLoop::Clock::Real};
    std::unique_ptr<UhidServer> devices = std::make_unique<UhidServer>();
    // Owned by the controller; null until StartController has run and valid as long as the
    // controller lives.
    LinuxHidBackend* backend = nullptr;
    std::unique_ptr<HidController> controller;
    // Number of OnDeviceChange calls since StartController, including the one that follows
    // start-up.
    int notices = 0;
    std::vector<Reply> replies;
};

// What one interface must report. The order of values matters, since the lists are compared as
// text.
struct ListedCase {
    std::string name;
    std::uint16_t vendor;
    std::uint16_t product;
    HidCaps caps;
    std::vector<HidValueCap> values;
};

// Five devices give seven interfaces, because the two on-board targets each add a bridge to their
// download interface. All are plugged in before the controller starts, so this covers finding
// devices that are already there.
TEST_F(LinuxHidStack, ListsEveryInterfaceWithItsIdentityAndCapabilities)
{
    const TargetConfig ext = ExtDownloadTarget();
    const TargetConfig range = OnBoardRangeTarget(BridgeUsage::Config);
    const TargetConfig touch = OnBoardRowTarget(9, BridgeUsage::Touch);
    ASSERT_NE(devices->AddTarget(ext), 0) << devices->LastError();
    ASSERT_NE(devices->AddTarget(range), 0) << devices->LastError();
    ASSERT_NE(devices->AddTarget(touch), 0) << devices->LastError();
    ASSERT_NE(devices->AddKeyboard(), 0) << devices->LastError();
    ASSERT_NE(devices->AddUnrelated64(), 0) << devices->LastError();

    // The caps hold usage page, usage, then the input, output and feature report lengths; the
    // bridges take no output reports, hence their 0. The touch bridge lists page 0x0001 twice
    // under report 9, so equal entries must be kept and not merged.
    const std::vector<ListedCase> expected = {
        {UhidServer::DownloadName(ext), ext.VendorID, ext.ProductID, {0xFF00, 0x0001, 64, 64, 8}, {{0x01FF, 5}}},
        {UhidServer::DownloadName(range), range.VendorID, range.ProductID, {0xFF00, 0x0001, 64, 64, 8}, {{0x000C, 5}}},
        {UhidServer::BridgeName(range), range.VendorID, range.ProductID, {0xFF00, 0x000E, 9, 0, 8}, {{0xFF00, 9}}},
        {UhidServer::DownloadName(touch), touch.VendorID, touch.ProductID, {0xFF00, 0x0001, 64, 64, 8}, {{0x01FF, 5}}},
        {UhidServer::BridgeName(touch), touch.VendorID, touch.ProductID, {0x000D, 0x0004, 7, 0, 8},
         {{0x000D, 9}, {0x0001, 9}, {0x0001, 9}}},
        {UhidServer::KeyboardName, UhidServer::UnrelatedVendorID, 0x0001, {0x0001, 0x0006, 9, 2, 0}, {}},
        {UhidServer::Unrelated64Name, UhidServer::UnrelatedVendorID, 0x0003, {0xFF00, 0x0001, 64, 64, 0},
         {{0xFF00, 5}, {0x000C, 3}}},
    };
    StartController();
    // The count must match exactly, so any other HID device on the machine makes this wait time
    // out.
    ASSERT_TRUE(RunFor([&] { return controller->Count() == static_cast<int>(expected.size()); }))
        << controller->Count() << " interfaces listed";

    for (const auto& want : expected) {
        SCOPED_TRACE(want.name);
        HidDevice* device = Find(want.name);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->VendorID(), want.vendor);
        EXPECT_EQ(device->ProductID(), want.product);
        EXPECT_TRUE(device->Info().CapsValid);
        const HidCaps caps = device->Caps();
        EXPECT_EQ(caps.UsagePage, want.caps.UsagePage);
        EXPECT_EQ(caps.Usage, want.caps.Usage);
        EXPECT_EQ(caps.InputReportByteLength, want.caps.InputReportByteLength);
        EXPECT_EQ(caps.OutputReportByteLength, want.caps.OutputReportByteLength);
        EXPECT_EQ(caps.FeatureReportByteLength, want.caps.FeatureReportByteLength);
        HidValueCap buffer[MaxValueCaps];
        // Goes in as the capacity of the buffer and comes back as the number of entries filled in.
        std::uint32_t count = MaxValueCaps;
        EXPECT_EQ(device->GetInputValueCaps(buffer, count), HidDevice::HidStatusSuccess);
        EXPECT_EQ(Describe(std::vector<HidValueCap>(buffer, buffer + count)), Describe(want.values));
        // uhid devices have no USB parent: each hid device is a device of its own.
        const std::string& path = device->Path();
        EXPECT_EQ(device->Info().DeviceKey, path.substr(0, path.find("/hidraw/")));
        EXPECT_EQ(device->Info().Arrival, 0u);
    }

    // One walk lists the nodes in the order of their numbers, and walks agree.
    const auto first = backend->Scan();
    const auto second = backend->Scan();
    ASSERT_EQ(first.size(), expected.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].Path, second[i].Path);
        if (i > 0) {
            // Strictly less, so two entries with the same node fail as well as entries out of
            // order.
            EXPECT_LT(NodeNumber(first[i - 1]), NodeNumber(first[i]));
        }
    }
}

// Sends four commands through hidraw and uhid to the firmware model and checks the answers, which
// come back through the controller's callback while RunFor runs the loop.
TEST_F(LinuxHidStack, AnOutputReportIsAnsweredOnTheLoopThread)
{
    const TargetConfig ext = ExtDownloadTarget();
    ASSERT_NE(devices->AddTarget(ext), 0) << devices->LastError();
    StartController();
    HidDevice* device = WaitAndCheckOut(UhidServer::DownloadName(ext));
    ASSERT_NE(device, nullptr) << controller->LastOpenError();

    CommandPacket reply{};
    ASSERT_TRUE(Exchange(device, Command(CmdInit, 0), reply));
    // RunFor runs the loop on the test's own thread, so the callback must have run here and not on
    // a reader thread of the back end.
    EXPECT_EQ(replies.back().thread, std::this_thread::get_id());
    EXPECT_EQ(reply[PacketField::ReportID], DownloadReportID);
    EXPECT_EQ(reply[PacketField::Command], CmdInit);
    EXPECT_EQ(reply[PacketField::Status], 0);
    EXPECT_EQ(reply[PacketField::Checksum], PacketChecksum(reply));

    // A chunk written, then read back through the whole stack both ways.
    Bytes chunk(PacketDataCapacity);
    // The values run 3, 10, 17 and so on, wrapping from 255 at index 36 to 6 at index 37. As 7 is
    // odd, no value repeats within 256 bytes, so a lost or shifted byte shows up.
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<std::uint8_t>(i * 7 + 3);
    ASSERT_TRUE(Exchange(device, Command(CmdEraseBlock, 0x8000), reply));
    EXPECT_EQ(reply[PacketField::Status], 0);
    ASSERT_TRUE(Exchange(device, Command(CmdWrite, 0x8000, chunk), reply));
    EXPECT_EQ(reply[PacketField::Status], 0);
    // The length field asks for as many bytes as were written. The request carries zeros, so an
    // echo of it could not pass for the stored chunk.
    ASSERT_TRUE(Exchange(device, Command(CmdRead, 0x8000, Bytes(chunk.size(), 0)), reply));
    EXPECT_EQ(reply[PacketField::Command], CmdRead);
    EXPECT_EQ(Bytes(reply.begin() + PacketField::Data, reply.begin() + PacketField::Data + chunk.size()), chunk);
    // One reply each for init, erase, write and read, and none besides.
    EXPECT_EQ(replies.size(), 4u);
    controller->CheckIn(device);
}

// One feature report and the result SetFeature must give for it. The device index selects from
// both names and held in the test below.
struct FeatureCase {
    const char* what;
    int device;  // index into the devices of the test
    Bytes report;
    bool accepted;
};

// Shows that the result of SetFeature is the target's own answer, carried back through the kernel,
// for a download interface, a bridge and a keyboard that does not know the report.
TEST_F(LinuxHidStack, FeatureReportsAreAcceptedOrRefusedByTheTarget)
{
    const TargetConfig direct = OnBoardRowTarget(9, BridgeUsage::None);
    TargetConfig refusing = OnBoardRowTarget(10, BridgeUsage::None);
    // Number 0 covers the opening report, which is what the case for device 1 sends.
    refusing.RefuseFeatureRows = {0};
    const TargetConfig bridged = OnBoardRangeTarget(BridgeUsage::Config);
    const int directHandle = devices->AddTarget(direct);
    ASSERT_NE(directHandle, 0) << devices->LastError();
    ASSERT_NE(devices->AddTarget(refusing), 0) << devices->LastError();
    ASSERT_NE(devices->AddTarget(bridged), 0) << devices->LastError();
    ASSERT_NE(devices->AddKeyboard(), 0) << devices->LastError();
    StartController();

    // The order here fixes the device numbers used in the cases: 0 direct, 1 refusing, 2 bridged,
    // 3 keyboard. The two targets without a bridge take their feature reports on the download
    // interface.
    const std::string names[] = {UhidServer::DownloadName(direct), UhidServer::DownloadName(refusing),
                                 UhidServer::BridgeName(bridged), UhidServer::KeyboardName};
    HidDevice* held[4] = {};
    for (int i = 0; i < 4; ++i) {
        held[i] = WaitAndCheckOut(names[i]);
        ASSERT_NE(held[i], nullptr) << names[i] << ": " << controller->LastOpenError();
    }

    const auto& t = Tables();
    // The order matters twice. Row 5 is out of sequence because just row 0 has gone before it, and
    // the three reports for device 0 must come first, as they are compared by index with what that
    // target received.
    const std::vector<FeatureCase> cases = {
        {"direct opening", 0, Feature(t.DirectOpeningReport), true},
        {"first direct row", 0, Feature(t.DirectEntrySequence[0]), true},
        {"a row out of sequence", 0, Feature(t.DirectEntrySequence[5]), false},
        {"opening the target refuses", 1, Feature(t.DirectOpeningReport), false},
        {"bridge opening", 2, Feature(t.BridgeOpeningReport), true},
        {"first bridge row", 2, Feature(t.BridgeEntrySequence[0]), true},
        {"keyboard", 3, Feature(t.BridgeOpeningReport), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(held[c.device]->SetFeature(c.report.data(), c.report.size()), c.accepted) << c.what;

    // The reports reached the firmware byte for byte.
    std::vector<ReceivedFeature> received;
    // Copied on the server's thread, where the model lives, so that the checks below can run here
    // without touching the model.
    devices->Call([&] { received = devices->Target(directHandle).Features(); });
    // The refused report is recorded too: two accepted and one refused make three.
    ASSERT_EQ(received.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Feature(received[i].Report), cases[i].report) << cases[i].what;
        EXPECT_EQ(received[i].Accepted, cases[i].accepted) << cases[i].what;
    }
    // A refusal leaves the interface usable.
    const CommandPacket init = Command(CmdInit, 0);
    // Device 0 has just refused row 5, and its output path must still work.
    EXPECT_TRUE(held[0]->WriteFile(init.data(), init.size()));
    // Taken by reference because CheckIn sets the caller's pointer to null.
    for (auto*& device : held)
        controller->CheckIn(device);
}

// A checked-out interface must outlive its device: the pointer stays valid and the entry stays
// listed until CheckIn, while every further transfer fails.
TEST_F(LinuxHidStack, AnInterfaceUnpluggedWhileItsReplyIsAwaitedStaysHeldAndUnusable)
{
    TargetConfig ext = ExtDownloadTarget();
    // Delays the reply to the first init by 2000 ms, so that the unplugging below happens while
    // the reply is still outstanding.
    ext.Faults.push_back({FaultKind::Late, 1, CmdInit, 0, 2000});
    const int handle = devices->AddTarget(ext);
    ASSERT_NE(handle, 0) << devices->LastError();
    StartController();
    HidDevice* device = WaitAndCheckOut(UhidServer::DownloadName(ext));
    ASSERT_NE(device, nullptr) << controller->LastOpenError();
    // Lets the start-up notice pass first, so that the unplugging is exactly the second one.
    ASSERT_TRUE(RunFor([&] { return notices == 1; }));
    const int listed = controller->Count();

    const CommandPacket init = Command(CmdInit, 0);
    ASSERT_TRUE(device->WriteFile(init.data(), init.size()));
    ASSERT_TRUE(devices->Unplug(handle));

    ASSERT_TRUE(RunFor([&] { return !device->PluggedIn(); }));
    EXPECT_EQ(notices, 2);
    EXPECT_TRUE(device->IsCheckedOut());
    // The entry is still counted although its device is gone, because the test holds it; it goes
    // at check-in below, which brings the count to listed - 1.
    EXPECT_EQ(controller->Count(), listed);
    EXPECT_FALSE(device->WriteFile(init.data(), init.size()));
    const FeatureReport opening = Tables().DirectOpeningReport;
    EXPECT_FALSE(device->SetFeature(opening.data(), opening.size()));
    EXPECT_TRUE(replies.empty());

    controller->CheckIn(device);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(controller->Count(), listed - 1);
}

// Keeps the old interface checked out across the replug, so that both generations exist side by
// side. Were it checked in first, the kernel could give the same node number to the new device.
TEST_F(LinuxHidStack, ATargetPluggedInAgainComesBackUnderANewNode)
{
    const TargetConfig ext = ExtDownloadTarget();
    const std::string name = UhidServer::DownloadName(ext);
    const int handle = devices->AddTarget(ext);
    ASSERT_NE(handle, 0) << devices->LastError();
    StartController();
    HidDevice* old = WaitAndCheckOut(name);
    ASSERT_NE(old, nullptr) << controller->LastOpenError();
    const std::string oldNode = LinuxHidBackend::DeviceNode(old->Info());

    ASSERT_TRUE(devices->Unplug(handle));
    // The controller must have noticed the removal before the target returns; otherwise Find could
    // still match the old entry by its name.
    ASSERT_TRUE(RunFor([&] { return !old->PluggedIn(); }));
    ASSERT_TRUE(devices->Plug(handle));
    HidDevice* fresh = WaitAndCheckOut(name);
    ASSERT_NE(fresh, nullptr) << controller->LastOpenError();

    EXPECT_NE(fresh, old);
    EXPECT_NE(fresh->Path(), old->Path());
    EXPECT_NE(LinuxHidBackend::DeviceNode(fresh->Info()), oldNode);  // the old node is still open
    CommandPacket reply{};
    ASSERT_TRUE(Exchange(fresh, Command(CmdInit, 0), reply));
    EXPECT_EQ(reply[PacketField::Command], CmdInit);
    const CommandPacket init = Command(CmdInit, 0);
    // The old handle must stay dead and not reach the new device, even though both have the same
    // name and IDs.
    EXPECT_FALSE(old->WriteFile(init.data(), init.size()));

    controller->CheckIn(old);
    controller->CheckIn(fresh);
    // The old entry leaves the list when it is checked in, whereas the new one is still plugged in
    // and stays.
    EXPECT_EQ(controller->Count(), 1);
}

// What Open says to a user who may not open the node: the node is the
// kernel's (root only, as without the udev rule), the user is "nobody".
TEST_F(LinuxHidStack, AUserWithoutAccessIsToldWhichRuleToInstall)
{
    const TargetConfig ext = ExtDownloadTarget();
    ASSERT_NE(devices->AddTarget(ext), 0) << devices->LastError();
    // A back end of its own, without a controller, is enough to scan for the target while the
    // process is still root.
    LinuxHidBackend probe;
    HidInterfaceInfo target;
    for (const auto& info : probe.Scan())
        if (info.Name == UhidServer::DownloadName(ext))
            target = info;
    ASSERT_FALSE(target.Path.empty());

    // The child reports its result as text through this pipe, because a failed expectation in the
    // child would not reach the parent's test run.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Dropping root cannot be undone, so it happens in a child process. The child leaves through
    // _exit, which skips the destructors and exit handlers of the state it copied from the test.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string error = "still root";
        // The group has to change first, since a process that has given up root may no longer
        // change it. If either call fails, the text "still root" is sent and the comparison at the
        // end fails.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            LinuxHidBackend backend;
            error = backend.Open(target, error) ? "opened" : error;
        }
        [[maybe_unused]] const auto written = ::write(pipeFds[1], error.data(), error.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string said;
    char buffer[512];
    // Reads until end of file, which comes because the parent has closed its own write end and the
    // child's closes when it exits.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The whole text must match, so "opened" and "still root" fail here as well as a different
    // message.
    EXPECT_EQ(said, OpenFailureText(LinuxHidBackend::DeviceNode(target), EACCES));
}

// Follows the notices through a start, two arrivals, a rescan without change and a removal. With
// no udev daemon running, the changes have to come from the kernel's own uevents.
TEST_F(LinuxHidStack, EachChangeOfTheSetGivesOneNoticeWithoutAUdevDaemon)
{
    // A non-zero result means that the control socket is absent, as this test requires.
    ASSERT_NE(::access("/run/udev/control", F_OK), 0) << "a udev daemon runs here";
    StartController();
    ASSERT_TRUE(RunFor([&] { return notices == 1; }));  // the notice after start-up
    EXPECT_TRUE(backend->Watching());
    EXPECT_EQ(controller->Count(), 0);

    const int keyboard = devices->AddKeyboard();
    ASSERT_NE(keyboard, 0) << devices->LastError();
    ASSERT_TRUE(RunFor([&] { return Find(UhidServer::KeyboardName) != nullptr; }));
    EXPECT_EQ(notices, 2);

    const TargetConfig range = OnBoardRangeTarget(BridgeUsage::Config);
    ASSERT_NE(devices->AddTarget(range), 0) << devices->LastError();
    // The keyboard plus the download and bridge interfaces of the target.
    ASSERT_TRUE(RunFor([&] { return controller->Count() == 3; }));
    EXPECT_GE(notices, 3);
    EXPECT_LE(notices, 4);  // its two interfaces may come in one rescan or two
    // Later checks count from here, so they hold whether the target took one notice or two.
    const int afterPlug = notices;

    controller->Rescan();  // nothing changed: no notice
    EXPECT_EQ(notices, afterPlug);

    ASSERT_TRUE(devices->Unplug(keyboard));
    ASSERT_TRUE(RunFor([&] { return Find(UhidServer::KeyboardName) == nullptr; }));
    EXPECT_EQ(notices, afterPlug + 1);
    // Nobody holds the keyboard, so its entry goes at once and just the target's two interfaces
    // remain.
    EXPECT_EQ(controller->Count(), 2);
}

}  // namespace
