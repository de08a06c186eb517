/*
 * Serves simulated targets as real HID devices of the Linux kernel, so that host code can be run
 * against their hidraw nodes. Each interface has a thread that reads kernel events and queues them
 * on one event loop, where the events, the models and all plugging are handled. Reports from the
 * host reach a TargetModel there, and its hooks send input back or unplug and replug its device.
 * Callers enter the loop through Call, then wait on their own thread until the nodes have come or
 * gone. Shutdown stops the readers first, then clears the devices on the loop, then ends the loop.
 */
#include "qemu/UhidTargets.h"

#include "core/EventQueueLoop.h"
#include "device/DeviceTables.h"
#include "qemu/TargetDescriptors.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

// One uhid device: its /dev/uhid descriptor stays open for the server's
// lifetime; plugging is UHID_CREATE2, unplugging UHID_DESTROY.
class UhidDevice {
public:
    // Both callbacks run on the loop thread and may be empty. Output reports are then ignored, and
    // feature reports are answered with an error.
    struct Events {
        std::function<void(const std::uint8_t* data, std::size_t size)> Output;
        std::function<bool(const std::uint8_t* data, std::size_t size)> SetFeature;  // true: accepted
    };

    // Only stores its arguments. Open must follow before Create can reach the kernel, and the loop
    // must outlive the device.
    UhidDevice(std::string name, std::uint16_t vendorId, std::uint16_t productId, std::vector<std::uint8_t> descriptor,
               EventQueueLoop& loop, Events events)
        : name_(std::move(name)), vendorId_(vendorId), productId_(productId), descriptor_(std::move(descriptor)),
          loop_(loop), events_(std::move(events))
    {
    }

    // The reader has to be joined before the descriptors it polls are closed. Queued events hold a
    // pointer to this object, so it must not be destroyed while some are still pending on the
    // loop.
    ~UhidDevice()
    {
        StopReading();
        if (fd_ >= 0)
            ::close(fd_);  // the kernel destroys a device still created
        if (wake_ >= 0)
            ::close(wake_);
    }

    // Opens the channel and starts the reader, but no device appears until Create. On failure the
    // destructor closes whatever was opened.
    bool Open(std::string& error)
    {
        fd_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
        // Lets StopReading end a poll that would otherwise wait without limit.
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ < 0 || wake_ < 0) {
            error = std::string("/dev/uhid: ") + std::strerror(errno);
            return false;
        }
        reader_ = std::thread([this] { ReadEvents(); });
        return true;
    }

    // Waits until the reading thread has ended; events it handed over before
    // may still be pending on the loop.
    void StopReading()
    {
        // Covers a reader that never started as well as a second call: the server's destructor
        // stops the readers, and the device's own destructor comes here again.
        if (!reader_.joinable())
            return;
        // An eventfd takes an 8-byte count. Nothing reads it back, so the descriptor stays
        // readable and the reader cannot miss the signal.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
        reader_.join();
    }

    const std::string& Name() const { return name_; }

    // Returns true at once for an interface that already exists, so plugging can be repeated after
    // a partial failure.
    bool Create()
    {
        if (created_)
            return true;
        uhid_event event{};
        event.type = UHID_CREATE2;
        auto& create = event.u.create2;
        std::snprintf(reinterpret_cast<char*>(create.name), sizeof create.name, "%s", name_.c_str());
        std::snprintf(reinterpret_cast<char*>(create.phys), sizeof create.phys, "qz47-uhid");
        // The descriptor must fit the fixed rd_data array; the size tells the kernel how much of
        // it is used.
        create.rd_size = static_cast<std::uint16_t>(descriptor_.size());
        std::memcpy(create.rd_data, descriptor_.data(), descriptor_.size());
        // Makes the kernel list the device as a USB one, with the vendor and product IDs below.
        create.bus = BUS_USB;
        create.vendor = vendorId_;
        create.product = productId_;
        create.version = 1;
        created_ = Send(event);
        return created_;
    }

    // Leaves the descriptor and the reader running, so that Create can bring the same interface
    // back later.
    void Destroy()
    {
        if (!created_)
            return;
        uhid_event event{};
        event.type = UHID_DESTROY;
        Send(event);
        created_ = false;
    }

    // Drops the report silently while the interface is unplugged, which can happen when a model's
    // delayed input comes due after a detach.
    void SendInput(const std::uint8_t* data, std::size_t size)
    {
        if (!created_ || size > UHID_DATA_MAX)
            return;
        uhid_event event{};
        event.type = UHID_INPUT2;
        event.u.input2.size = static_cast<std::uint16_t>(size);
        std::memcpy(event.u.input2.data, data, size);
        Send(event);
    }

private:
    // uhid takes one event per write. An interrupted write is repeated, and anything but a
    // full-sized one counts as failure.
    bool Send(const uhid_event& event)
    {
        ssize_t n;
        do {
            n = ::write(fd_, &event, sizeof event);
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(sizeof event);
    }

    // uhid keeps only a short queue: read at once, handle on the loop.
    void ReadEvents()
    {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            // Looked at before the device, so a request to stop wins over events still waiting in
            // the kernel.
            if (fds[1].revents != 0)
                return;
            if ((fds[0].revents & POLLIN) == 0)
                continue;
            // Each event gets its own allocation, because the loop handles it while this thread is
            // already reading the next one.
            auto event = std::make_shared<uhid_event>();
            if (::read(fd_, event.get(), sizeof *event) <= 0)
                continue;
            loop_.Post([this, event] { Handle(*event); });
        }
    }

    void Handle(const uhid_event& event)
    {
        switch (event.type) {
        case UHID_OUTPUT:
            if (events_.Output)
                events_.Output(event.u.output.data, event.u.output.size);
            break;
        // The kernel keeps the sender of the report waiting until a reply with the same id arrives
        // or its time runs out, so every path here has to answer.
        case UHID_SET_REPORT: {
            // The order of the conditions keeps other report types away from the callback; they
            // are refused with EIO, as is a report the callback rejects.
            const bool accepted =
                events_.SetFeature && event.u.set_report.rtype == UHID_FEATURE_REPORT &&
                events_.SetFeature(event.u.set_report.data, event.u.set_report.size);
            uhid_event reply{};
            reply.type = UHID_SET_REPORT_REPLY;
            reply.u.set_report_reply.id = event.u.set_report.id;
            reply.u.set_report_reply.err = accepted ? 0 : EIO;
            Send(reply);
            break;
        }
        // Reading reports is not supported, but it still needs an answer, or the caller would sit
        // out the kernel's timeout.
        case UHID_GET_REPORT: {
            uhid_event reply{};
            reply.type = UHID_GET_REPORT_REPLY;
            reply.u.get_report_reply.id = event.u.get_report.id;
            reply.u.get_report_reply.err = EIO;
            Send(reply);
            break;
        }
        default:
            break;  // start, stop, open, close
        }
    }

    std::string name_;
    std::uint16_t vendorId_;
    std::uint16_t productId_;
    std::vector<std::uint8_t> descriptor_;
    EventQueueLoop& loop_;
    Events events_;
    int fd_ = -1;
    int wake_ = -1;
    bool created_ = false;  // loop thread only
    std::thread reader_;
};

struct UhidServer::Device {
    std::unique_ptr<TargetModel> Model;  // null for unrelated devices
    // For a target the download interface comes first; the SendInput hook relies on that.
    std::vector<std::unique_ptr<UhidDevice>> Interfaces;
    // True only once every interface has been created. Changed on the loop thread.
    bool Plugged = false;
};

namespace {

// WaitForNode finds a node by this name alone, so targets served at the same time need different
// vendor or product IDs.
std::string InterfaceName(const TargetConfig& config, const char* role)
{
    char text[80];
    std::snprintf(text, sizeof text, "QZ47 uhid target %04X:%04X (%s)", config.VendorID, config.ProductID, role);
    return text;
}

// Whether the kernel lists a hidraw node whose hid device has this name.
bool HidrawNodeNamed(const std::string& name)
{
    // With an error code, a missing directory gives an empty loop, and so the answer false,
    // instead of an exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/hidraw", error)) {
        std::ifstream uevent(entry.path() / "device" / "uevent");
        for (std::string line; std::getline(uevent, line);)
            if (line == "HID_NAME=" + name)
                return true;
    }
    return false;
}

// Creating and removing a uhid device finishes in a kernel worker: wait until
// its hidraw node has come or gone, so that callers see a settled set.
bool WaitForNode(const std::string& name, bool present)
{
    // Looks every 2 ms and gives up after 5 seconds. A false result means the node did not reach
    // the wanted state in time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (HidrawNodeNamed(name) != present) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

std::string UhidServer::DownloadName(const TargetConfig& config) { return InterfaceName(config, "download"); }
std::string UhidServer::BridgeName(const TargetConfig& config) { return InterfaceName(config, "bridge"); }

// Opens the device node and closes it again, which creates no device. A caller can use the reason
// in why to explain a skipped test.
bool UhidServer::Available(std::string& why)
{
    const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("/dev/uhid: ") + std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

UhidServer::UhidServer()
{
    // The loop belongs to the server's thread (it must be made there) but
    // outlives it: waking it to stop must not race with its destruction.
    thread_ = std::thread([this] {
        auto loop = std::make_unique<EventQueueLoop>(EventQueueLoop::Clock::Real);
        // Refers to the loop object itself, which stays where it is when the pointer moves into
        // loop_.
        EventQueueLoop& running = *loop;
        {
            std::lock_guard lock(mutex_);
            loop_ = std::move(loop);
            ready_.notify_all();
        }
        while (!running.Terminated())
            running.ProcessMessages();
    });
    std::unique_lock lock(mutex_);
    // Returns only when loop_ is set, so the other methods can use it without taking the lock. The
    // condition also covers a notification sent before the wait began.
    ready_.wait(lock, [this] { return loop_ != nullptr; });
}

UhidServer::~UhidServer()
{
    // Once the readers are joined, nothing more is queued for the devices, so the clearing below
    // runs behind the last event that refers to them.
    for (auto& device : devices_)
        for (auto& interface : device->Interfaces)
            interface->StopReading();
    // Models and devices go on the loop thread, after the events handed over.
    Call([this] { devices_.clear(); });
    loop_->Terminate();
    thread_.join();
}

// Waits for fn to finish, which is why callers may capture their locals by reference. Code already
// on the loop, such as the Detach and Attach hooks, uses UnplugOnLoop and PlugOnLoop directly.
void UhidServer::Call(const std::function<void()>& fn)
{
    loop_->InvokeAndWait(fn);
}

// Handles count from 1, because 0 is what the adding methods return on failure. Passing such a 0
// on ends the program here with a message.
UhidServer::Device& UhidServer::Slot(int handle)
{
    if (handle < 1 || handle > static_cast<int>(devices_.size())) {
        std::fprintf(stderr, "no uhid device with handle %d\n", handle);
        std::abort();
    }
    return *devices_[static_cast<std::size_t>(handle - 1)];
}

// Valid only for handles from AddTarget; the keyboard and the unrelated device have no model to
// refer to.
TargetModel& UhidServer::Target(int handle)
{
    return *Slot(handle).Model;
}

// Returns the new handle, or 0 with the reason in lastError_. A device that fails after it was
// stored keeps its slot, so handles go on matching positions in devices_.
int UhidServer::AddDevice(std::unique_ptr<Device> device)
{
    lastError_.clear();
    for (auto& interface : device->Interfaces)
        if (!interface->Open(lastError_))
            return 0;
    Device& added = *device;
    devices_.push_back(std::move(device));
    bool plugged = false;
    // Only the creation runs on the loop. The wait for the nodes stays outside, which leaves the
    // loop free to answer kernel events while the devices are being set up.
    Call([&] {
        PlugOnLoop(added);
        plugged = added.Plugged;
    });
    if (!plugged) {
        lastError_ = "uhid refused to create the device";
        return 0;
    }
    for (auto& interface : added.Interfaces)
        if (!WaitForNode(interface->Name(), true)) {
            lastError_ = "no hidraw node came for " + interface->Name();
            return 0;
        }
    return static_cast<int>(devices_.size());
}

int UhidServer::AddTarget(const TargetConfig& config)
{
    auto device = std::make_unique<Device>();
    // Stays valid when the unique_ptr moves into devices_. The callbacks look up Model only when
    // called, and no event can arrive before AddDevice opens the interfaces, by which time the
    // model exists.
    Device* raw = device.get();
    const int handle = static_cast<int>(devices_.size()) + 1;

    UhidDevice::Events download;
    download.Output = [raw](const std::uint8_t* data, std::size_t size) { raw->Model->OnOutputReport(data, size); };
    download.SetFeature = [raw](const std::uint8_t* data, std::size_t size) {
        return raw->Model->OnFeatureReport(TargetPort::Download, data, size);
    };
    device->Interfaces.push_back(std::make_unique<UhidDevice>(DownloadName(config), config.VendorID,
                                                              config.ProductID,
                                                              uhid_descriptors::DownloadInterface(config.DownloadValuePage),
                                                              *loop_, download));
    // Only an on-board target with a bridge gets a second interface. It has the same IDs but its
    // own name, and its feature reports reach the model through the Bridge port.
    if (config.Mode == TargetMode::OnBoard && config.Bridge != BridgeUsage::None) {
        UhidDevice::Events bridge;
        bridge.SetFeature = [raw](const std::uint8_t* data, std::size_t size) {
            return raw->Model->OnFeatureReport(TargetPort::Bridge, data, size);
        };
        auto descriptor = config.Bridge == BridgeUsage::Config ? uhid_descriptors::BridgeConfig()
                                                               : uhid_descriptors::BridgeTouch();
        device->Interfaces.push_back(std::make_unique<UhidDevice>(BridgeName(config), config.VendorID,
                                                                  config.ProductID, std::move(descriptor), *loop_,
                                                                  bridge));
    }

    TargetModel::Hooks hooks;
    EventQueueLoop& loop = *loop_;
    // Delayed actions of the model run on the same loop as its reports, so the two never overlap.
    hooks.Schedule = [&loop](std::uint32_t ms, TargetModel::Action action) {
        loop.PostDelayed(ms, std::move(action));
    };
    hooks.SendInput = [raw](const std::uint8_t* report, std::size_t length) {
        raw->Interfaces.front()->SendInput(report, length);
    };
    // The model runs on the loop thread already, so its hooks change the device directly and do
    // not wait for the hidraw nodes.
    hooks.Detach = [this, raw] { UnplugOnLoop(*raw); };
    hooks.Attach = [this, raw] { PlugOnLoop(*raw); };
    Call([&] { device->Model = std::make_unique<TargetModel>(config, BuiltInDeviceTables(), std::move(hooks)); });
    const int added = AddDevice(std::move(device));
    return added == handle ? handle : 0;
}

// Has no model and no callbacks: output reports such as LED changes are ignored, and feature
// reports get an error.
int UhidServer::AddKeyboard()
{
    auto device = std::make_unique<Device>();
    device->Interfaces.push_back(std::make_unique<UhidDevice>(KeyboardName, UnrelatedVendorID, 0x0001,
                                                              uhid_descriptors::Keyboard(), *loop_,
                                                              UhidDevice::Events{}));
    return AddDevice(std::move(device));
}

int UhidServer::AddUnrelated64()
{
    auto device = std::make_unique<Device>();
    device->Interfaces.push_back(std::make_unique<UhidDevice>(Unrelated64Name, UnrelatedVendorID, 0x0003,
                                                              uhid_descriptors::Unrelated64(), *loop_,
                                                              UhidDevice::Events{}));
    return AddDevice(std::move(device));
}

// Does nothing for a device already unplugged, so OnDetached reaches the model once per detach,
// after its interfaces are gone.
void UhidServer::UnplugOnLoop(Device& device)
{
    if (!device.Plugged)
        return;
    device.Plugged = false;
    for (auto& interface : device.Interfaces)
        interface->Destroy();
    if (device.Model)
        device.Model->OnDetached();
}

void UhidServer::PlugOnLoop(Device& device)
{
    if (device.Plugged)
        return;
    bool all = true;
    // Create stands before the &&, so the remaining interfaces are still tried after one has
    // failed.
    for (auto& interface : device.Interfaces)
        all = interface->Create() && all;
    device.Plugged = all;
}

// If the model has detached itself already, this only waits for the nodes to go. The wait stands
// before the && so that every interface is waited for, even after one timed out.
bool UhidServer::Unplug(int handle)
{
    Device& device = Slot(handle);
    Call([&] { UnplugOnLoop(device); });
    bool settled = true;
    for (auto& interface : device.Interfaces)
        settled = WaitForNode(interface->Name(), false) && settled;
    return settled;
}

bool UhidServer::Plug(int handle)
{
    Device& device = Slot(handle);
    bool plugged = false;
    Call([&] {
        PlugOnLoop(device);
        plugged = device.Plugged;
    });
    // Here the flag comes first: after a failure the remaining waits are skipped, as each could
    // take the full 5 seconds.
    for (auto& interface : device.Interfaces)
        plugged = plugged && WaitForNode(interface->Name(), true);
    return plugged;
}
