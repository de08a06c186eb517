#include "sim/SimBackend.h"

#include "core/EventLoop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

class SimConnection;

namespace {

constexpr std::uint16_t SimVendorID = 0xFFFE;  // unrelated simulated devices

// The role decides what a connection does with reports: Download feeds the model and receives its
// input reports, Bridge passes on feature reports alone, Other accepts writes and drops them.
enum class InterfaceRole { Download, Bridge, Other };

struct SimInterface {
    HidInterfaceInfo Info;  // Path is set when scanned
    InterfaceRole Role = InterfaceRole::Other;
    std::string RoleName;   // last part of the path
};

// The device's own key, "sim:NNNN", shared by its interfaces.
std::string DeviceKeyOf(SimHandle handle)
{
    // Handle 7 gives "sim:0007"; the zero padding keeps the path order of Scan in step with the
    // handles up to 9999.
    char text[16];
    std::snprintf(text, sizeof text, "sim:%04d", handle);
    return text;
}

// Every interface of a simulated target carries the target's serial number,
// as the interfaces of one USB device do; the other devices have none.
std::string SerialOf(SimHandle handle, bool target)
{
    if (!target)
        return {};
    char text[24];
    std::snprintf(text, sizeof text, "QZ47SIM%04d", handle);
    return text;
}

// A device plugged in again keeps its paths, as a board on the same port does
// on Windows; only its Arrival tells the new interfaces from the old ones.
std::string PathOf(SimHandle handle, const std::string& role)
{
    return DeviceKeyOf(handle) + ":" + role;
}

HidInterfaceInfo MakeInfo(std::string name, std::uint16_t vendorId, std::uint16_t productId,
                          HidCaps caps, std::vector<HidValueCap> values)
{
    HidInterfaceInfo info;
    info.Name = std::move(name);
    info.VendorID = vendorId;
    info.ProductID = productId;
    info.Caps = caps;
    info.CapsValid = true;
    info.InputValueCaps = std::move(values);
    return info;
}

std::string TargetName(const TargetConfig& config, const char* role)
{
    char text[80];
    std::snprintf(text, sizeof text, "QZ47 simulated target %04X:%04X (%s)", config.VendorID, config.ProductID, role);
    return text;
}

}  // namespace

// One simulated device: its interfaces, its plug state and, for a target, its model.
struct SimSlot {
    SimHandle Handle = 0;
    bool Plugged = true;
    std::uint32_t Generation = 0;  // bumped by each unplug; connections of an older one are dead
    std::uint32_t ReplugDelayMs = 0;
    std::string Serial;  // of the board in the slot now; empty: the handle's own
    bool NoSerial = false;  // the board in the slot now has none
    std::unique_ptr<TargetModel> Model;  // null for unrelated devices
    std::vector<SimInterface> Interfaces;
    // Not owned: a connection enters itself on construction and takes itself out on destruction.
    std::vector<SimConnection*> Connections;
};

// One opened interface of a slot. It shares ownership of the slot, so it can outlive the back end,
// and it records the generation it was opened in.
class SimConnection : public HidConnection {
public:
    SimConnection(std::shared_ptr<SimSlot> slot, std::size_t interface)
        : slot_(std::move(slot)), interface_(interface), generation_(slot_->Generation)
    {
        slot_->Connections.push_back(this);
    }
    ~SimConnection() override
    {
        auto& list = slot_->Connections;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }

    // Fails on a dead connection; on a live one it reports success even where nothing takes the
    // data, as on a keyboard.
    bool Write(const std::uint8_t* data, std::size_t length) override
    {
        if (!Alive())
            return false;
        if (slot_->Model && Role() == InterfaceRole::Download)
            slot_->Model->OnOutputReport(data, length);
        return true;
    }

    bool SetFeature(const std::uint8_t* data, std::size_t length) override
    {
        if (!Alive() || !slot_->Model || Role() == InterfaceRole::Other)
            return false;
        const auto port = Role() == InterfaceRole::Bridge ? TargetPort::Bridge : TargetPort::Download;
        return slot_->Model->OnFeatureReport(port, data, length);
    }

    void StartReading(std::function<void(const std::uint8_t*, std::size_t)> sink) override { sink_ = std::move(sink); }

    // Both tests are needed. A connection opened in generation 0 is dead during an unplug because
    // Plugged is false, and after the replug because the generation is then 1.
    bool Alive() const { return slot_->Plugged && slot_->Generation == generation_; }
    InterfaceRole Role() const { return slot_->Interfaces[interface_].Role; }
    void Deliver(const std::uint8_t* report, std::size_t length)
    {
        if (Alive() && sink_)
            sink_(report, length);
    }

private:
    std::shared_ptr<SimSlot> slot_;
    std::size_t interface_;
    std::uint32_t generation_;
    std::function<void(const std::uint8_t*, std::size_t)> sink_;
};

namespace {

// Input reports of a target go to every reader of its download interface.
// A reader may close its connection while handling a report.
void DeliverInput(SimSlot& slot, const std::uint8_t* report, std::size_t length)
{
    // Works on a copy, since a sink that closes a connection changes slot.Connections. A copied
    // pointer may then be stale, so it is looked up in the current list before it is used.
    const auto readers = slot.Connections;
    for (SimConnection* connection : readers) {
        const bool stillOpen = std::find(slot.Connections.begin(), slot.Connections.end(), connection) !=
                               slot.Connections.end();
        if (stillOpen && connection->Role() == InterfaceRole::Download)
            connection->Deliver(report, length);
    }
}

}  // namespace

// The value of the bool does not matter: timed plug changes hold weak pointers to it and test
// whether it still exists.
SimBackend::SimBackend(EventLoop& loop) : loop_(loop), alive_(std::make_shared<bool>(true)) {}

SimBackend::~SimBackend()
{
    // Expires the timed plug changes still waiting on the loop, which would otherwise call into a
    // destroyed object.
    alive_.reset();
    // Connections may outlive the back end; they find their device gone.
    for (auto& slot : slots_) {
        slot->Plugged = false;
        // The model goes even if a connection keeps the slot, because its hooks point back to this
        // object.
        slot->Model.reset();
    }
}

SimHandle SimBackend::AddSlot(std::shared_ptr<SimSlot> slot)
{
    slots_.push_back(std::move(slot));
    Notify();
    return slots_.back()->Handle;
}

SimSlot& SimBackend::Slot(SimHandle handle) const
{
    if (handle < 1 || handle > static_cast<int>(slots_.size())) {
        std::fprintf(stderr, "no simulated device with handle %d\n", handle);
        std::abort();
    }
    return *slots_[static_cast<std::size_t>(handle - 1)];
}

SimHandle SimBackend::AddTarget(const TargetConfig& config, const DeviceTables& tables)
{
    auto slot = std::make_shared<SimSlot>();
    // Worked out before the slot is added because the hooks below capture it; AddSlot must then
    // put the slot at exactly this position.
    const SimHandle handle = static_cast<SimHandle>(slots_.size()) + 1;
    slot->Handle = handle;

    const HidCaps download{0xFF00, 0x0001, 64, 64, 9};
    slot->Interfaces.push_back({MakeInfo(TargetName(config, "download"), config.VendorID, config.ProductID, download,
                                         {{config.DownloadValuePage, DownloadReportID}}),
                                InterfaceRole::Download, "download"});
    if (config.Mode == TargetMode::OnBoard && config.Bridge != BridgeUsage::None) {
        // Feature reports only: no output report, so it never passes for a download interface.
        const bool configUsage = config.Bridge == BridgeUsage::Config;
        const HidCaps bridge = configUsage ? HidCaps{0xFF00, 0x000E, 9, 0, 9} : HidCaps{0x000D, 0x0004, 14, 0, 9};
        const HidValueCap value{static_cast<std::uint16_t>(configUsage ? 0xFF00 : 0x000D), 9};
        slot->Interfaces.push_back({MakeInfo(TargetName(config, "bridge"), config.VendorID, config.ProductID, bridge,
                                             {value}),
                                    InterfaceRole::Bridge, "bridge"});
    }

    // The input hook gets a raw pointer: the slot owns the model and the model gets the hooks, so
    // a shared pointer there would form a cycle and keep the slot from being freed.
    SimSlot* raw = slot.get();
    TargetModel::Hooks hooks;
    // PostDelayed is called on the loop thread alone. From another thread the request goes through
    // Post first, so the delay starts when the loop gets to it.
    hooks.Schedule = [&loop = loop_](std::uint32_t ms, TargetModel::Action action) {
        if (loop.IsLoopThread())
            loop.PostDelayed(ms, std::move(action));
        else
            loop.Post([&loop, ms, action = std::move(action)] { loop.PostDelayed(ms, action); });
    };
    hooks.SendInput = [raw](const std::uint8_t* report, std::size_t length) { DeliverInput(*raw, report, length); };
    hooks.Detach = [this, handle] { Unplug(handle); };
    hooks.Attach = [this, handle] { Plug(handle); };
    slot->Model = std::make_unique<TargetModel>(config, tables, std::move(hooks));
    return AddSlot(std::move(slot));
}

// Like the other unrelated devices it has no model, so Target aborts for its handle.
SimHandle SimBackend::AddKeyboard()
{
    auto slot = std::make_shared<SimSlot>();
    slot->Handle = static_cast<SimHandle>(slots_.size()) + 1;
    slot->Interfaces.push_back(
        {MakeInfo("Simulated keyboard", SimVendorID, 0x0001, {0x0001, 0x0006, 9, 2, 0}, {}), InterfaceRole::Other,
         "keyboard"});
    return AddSlot(std::move(slot));
}

SimHandle SimBackend::AddMouse()
{
    auto slot = std::make_shared<SimSlot>();
    slot->Handle = static_cast<SimHandle>(slots_.size()) + 1;
    slot->Interfaces.push_back(
        {MakeInfo("Simulated mouse", SimVendorID, 0x0002, {0x0001, 0x0002, 5, 0, 0}, {{0x0001, 0}}),
         InterfaceRole::Other, "mouse"});
    return AddSlot(std::move(slot));
}

SimHandle SimBackend::AddUnrelated64()
{
    // 64-byte reports both ways, but its values are on other pages or report IDs.
    auto slot = std::make_shared<SimSlot>();
    slot->Handle = static_cast<SimHandle>(slots_.size()) + 1;
    // Each value matches half of what marks a download interface: report ID 5 on another page,
    // then page 0x000C with another report ID. Code that tests page and ID separately would take
    // this device for a target.
    slot->Interfaces.push_back({MakeInfo("Simulated 64-byte device", SimVendorID, 0x0003, {0xFF00, 0x0001, 64, 64, 0},
                                         {{0xFF00, 5}, {0x000C, 3}}),
                                InterfaceRole::Other, "device"});
    return AddSlot(std::move(slot));
}

TargetModel& SimBackend::Target(SimHandle handle)
{
    SimSlot& slot = Slot(handle);
    if (!slot.Model) {
        std::fprintf(stderr, "simulated device %d is not a target\n", handle);
        std::abort();
    }
    return *slot.Model;
}

// A second call while unplugged does nothing, so the generation rises once per real unplug.
void SimBackend::Unplug(SimHandle handle)
{
    SimSlot& slot = Slot(handle);
    if (!slot.Plugged)
        return;
    // The connections are dead before the model hears of it, so a report sent from OnDetached
    // would reach nobody.
    slot.Plugged = false;
    ++slot.Generation;
    if (slot.Model)
        slot.Model->OnDetached();
    // The delay is read here, so a later SetReplugDelay does not move a return already pending. If
    // the device is back earlier, Plug ignores the late call.
    if (slot.ReplugDelayMs != 0)
        loop_.PostDelayed(slot.ReplugDelayMs, [this, handle, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired())
                Plug(handle);
        });
    Notify();
}

// The generation stays as Unplug left it, so old connections remain dead while a new scan and Open
// succeed.
void SimBackend::Plug(SimHandle handle)
{
    SimSlot& slot = Slot(handle);
    if (slot.Plugged)
        return;
    slot.Plugged = true;
    Notify();
}

bool SimBackend::IsPlugged(SimHandle handle) const
{
    return Slot(handle).Plugged;
}

// A connection broken by an unplug still counts until its owner destroys it.
int SimBackend::OpenConnections(SimHandle handle) const
{
    return static_cast<int>(Slot(handle).Connections.size());
}

void SimBackend::UnplugAfter(SimHandle handle, std::uint32_t ms)
{
    Slot(handle);  // a bad handle fails now, not later on the loop
    loop_.PostDelayed(ms, [this, handle, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired())
            Unplug(handle);
    });
}

void SimBackend::SwapBoard(SimHandle handle, std::uint32_t ms, std::string serial)
{
    if (IsPlugged(handle))
        Unplug(handle);
    loop_.PostDelayed(ms, [this, handle, serial = std::move(serial), alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired())
            return;
        if (!serial.empty())
            SetSerial(handle, serial);
        if (!IsPlugged(handle))
            Plug(handle);
    });
}

void SimBackend::SetSerial(SimHandle handle, std::string serial)
{
    Slot(handle).Serial = std::move(serial);
    Slot(handle).NoSerial = false;
}

void SimBackend::SetNoSerial(SimHandle handle)
{
    Slot(handle).Serial.clear();
    Slot(handle).NoSerial = true;
}

std::string SimBackend::SerialNow(SimHandle handle) const
{
    const SimSlot& slot = Slot(handle);
    if (slot.NoSerial)
        return {};
    return slot.Serial.empty() ? SerialOf(slot.Handle, slot.Model != nullptr) : slot.Serial;
}

std::vector<SimHandle> SimBackend::Targets() const
{
    std::vector<SimHandle> targets;
    for (const auto& slot : slots_)
        if (slot->Model != nullptr)
            targets.push_back(slot->Handle);
    return targets;
}

void SimBackend::SetReplugDelay(SimHandle handle, std::uint32_t ms)
{
    Slot(handle).ReplugDelayMs = ms;
}

std::vector<HidInterfaceInfo> SimBackend::Scan()
{
    std::vector<HidInterfaceInfo> present;
    for (const auto& slot : slots_)
        if (slot->Plugged)
            for (const auto& interface : slot->Interfaces) {
                present.push_back(interface.Info);
                present.back().Path = PathOf(slot->Handle, interface.RoleName);
                present.back().Arrival = slot->Generation;
                present.back().DeviceKey = DeviceKeyOf(slot->Handle);
                present.back().Serial = SerialNow(slot->Handle);
                present.back().Location = std::to_string(slot->Handle);
            }
    std::sort(present.begin(), present.end(),
              [](const HidInterfaceInfo& a, const HidInterfaceInfo& b) { return a.Path < b.Path; });
    return present;
}

std::unique_ptr<HidConnection> SimBackend::Open(const HidInterfaceInfo& info, std::string& error)
{
    for (const auto& slot : slots_) {
        for (std::size_t i = 0; i < slot->Interfaces.size(); ++i) {
            if (PathOf(slot->Handle, slot->Interfaces[i].RoleName) != info.Path)
                continue;
            // An info from an earlier scan is refused even though its path is unchanged: with
            // Arrival 0 it no longer opens a device that was unplugged once and came back, whose
            // generation is 1.
            if (!slot->Plugged || slot->Generation != info.Arrival) {
                error = info.Path + ": device not present";
                return nullptr;
            }
            return std::make_unique<SimConnection>(slot, i);
        }
    }
    error = info.Path + ": no such device";
    return nullptr;
}

void SimBackend::Watch(std::function<void()> changed)
{
    changed_ = std::move(changed);
}

// Runs the watcher at once, inside the caller, so a caller must finish its changes to the slots
// first; a scan from the callback then sees the new state.
void SimBackend::Notify()
{
    if (changed_)
        changed_();
}
