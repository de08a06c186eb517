#include "run/station/StationHost.h"

#include "run/RunStatus.h"
#include "hid/DeviceSource.h"
#include "sim/DeviceSources.h"
#include "sim/ThreadedSimulation.h"
#include "hid/HidController.h"
#include "sim/SimBackend.h"
#include "image/ImageLoad.h"
#include "run/ImageCheck.h"
#include "station/Records.h"

#include <cstdio>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr std::uint32_t TickMs = 200;

// The simulated boards, kept at hand for the swaps.
class SimulatedBoards : public DeviceSource {
public:
    explicit SimulatedBoards(ThreadedSimulation& sim) : sim_(sim) {}
    std::unique_ptr<HidBackend> MakeBackend(EventLoop& loop, std::string&) override { return sim_.MakeBackend(loop); }

private:
    ThreadedSimulation& sim_;
};

unsigned long ProcessNumber()
{
#ifdef _WIN32
    return static_cast<unsigned long>(GetCurrentProcessId());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

}  // namespace

StationHost::StationHost() = default;

StationHost::~StationHost()
{
    station_.reset();  // its attempts end first, while the devices are still there
    hid_.reset();
    source_.reset();
}

const std::string& StationHost::DatabasePath() const
{
    static const std::string none;
    return records_ ? records_->Path() : none;
}

bool StationHost::Open(const StationOptions& options, std::string& message, int& status)
{
    options_ = options;
    status = ExitUsage;
    JobError jobError;
    if (!ReadJob(options.JobFile, job_, jobError)) {
        message = JobErrorText(options.JobFile, jobError);
        return false;
    }
    if (!CheckJobImage(job_, message))
        return false;
    job_.AllowReflash = job_.AllowReflash || options.AllowReflash;
    if (!options.Operator.empty())
        job_.OperatorName = options.Operator;
    const DeviceTables* tables = ActiveDeviceTables(options.DeviceTableFile, message);
    if (tables == nullptr)
        return false;
    records_ = RecordStore::Open(options.Database.empty() ? DefaultRecordsPath() : options.Database, message);
    if (!records_) {
        status = ExitFailure;
        return false;
    }
    if (options.Simulate.Active()) {
        sim_ = ThreadedSimulation::Start(*tables, options.Simulate, message);
        if (!sim_)
            return false;
        source_ = std::make_unique<SimulatedBoards>(*sim_);
    } else {
        source_ = MakeDeviceSource(*tables, options.Simulate, true, message);
        if (!source_)
            return false;
    }
    std::unique_ptr<HidBackend> backend = source_->MakeBackend(loop_, message);
    if (!backend) {
        status = ExitFailure;
        return false;
    }
    hid_ = std::make_unique<HidController>(loop_, std::move(backend));

    SlotRunSettings settings;
    settings.HexFile = job_.HexFile;
    settings.Checksum = ParseChecksumText(job_.ImageChecksum);
    settings.Mode = job_.Mode;
    settings.Verify = job_.Verify;
    settings.I2C = job_.I2c;
    settings.RestartDelay = job_.RestartDelaySeconds;
    settings.Download.SkipBlank = job_.SkipBlank;
    settings.Download.Update = job_.Update;
    StationIdentity who{job_.OperatorName, QZ47_VERSION};
    station_ = std::make_unique<Station>(loop_, *hid_, *tables, job_, *records_, who,
                                         CommandLineSlotRuns(settings, *tables, *source_));
    station_->OnEvent = [this](const StationEvent& event) {
        Swap(event);
        if (OnEvent)
            OnEvent(event);
    };
    status = ExitOk;
    return true;
}

void StationHost::SetOperator(const std::string& name)
{
    job_.OperatorName = name;
    station_->SetOperator(name);
}

// Simulated boards: the operator takes a board out once its slot shows the
// result and puts the next one in.
void StationHost::Swap(const StationEvent& event)
{
    using Kind = StationEvent::Kind;
    if (!sim_ || options_.SimulateSwapMs == 0 ||
        (event.What != Kind::Passed && event.What != Kind::Failed && event.What != Kind::Refused))
        return;
    const SlotView* slot = nullptr;
    for (const SlotView& view : station_->Model().Slots())
        if (view.Name == event.Slot)
            slot = &view;
    if (slot == nullptr)
        return;
    const int handle = std::atoi(slot->Location.c_str());
    if (handle <= 0)
        return;
    const std::uint32_t ms = options_.SimulateSwapMs;
    const int next = ++boardsSwapped_;
    loop_.PostDelayed(ms, [this, handle, next, ms] {
        if (station_->Stopping())
            return;
        // Boards of another station process (on the same database) never
        // carry the same numbers.
        char serial[48];
        std::snprintf(serial, sizeof serial, "QZ47SIM%04d-%lu-%d", handle, ProcessNumber(), next);
        sim_->Call([&] {
            if (sim_->Backend().IsPlugged(handle))
                sim_->Backend().Unplug(handle);
        });
        loop_.PostDelayed(ms, [this, handle, serial = std::string(serial)] {
            if (station_->Stopping())
                return;
            sim_->Call([&] {
                sim_->Backend().SetSerial(handle, serial);
                if (!sim_->Backend().IsPlugged(handle))
                    sim_->Backend().Plug(handle);
            });
        });
    });
}

void StationHost::Tick()
{
    station_->Refresh();
    if (OnTick)
        OnTick();
    loop_.PostDelayed(TickMs, [this] { Tick(); });
}

int StationHost::Run(const std::atomic<bool>& stop)
{
    station_->Start();
    loop_.PostDelayed(TickMs, [this] { Tick(); });
    const auto done = [this] {
        const StationCounts& counts = station_->Model().Counts();
        return options_.Boards > 0 && counts.Passed + counts.Failed + counts.Refused >= options_.Boards;
    };
    while (!stop && !done() && !station_->Stopping())
        loop_.ProcessMessages();
    const bool failedItself = station_->Stopping();  // the records could not be written
    station_->Close();
    while (station_->Running() > 0) {
        if (stop)
            station_->Stop();
        loop_.ProcessMessages();
    }
    station_->Refresh();
    if (stop)
        return ExitInterrupted;
    return station_->Model().Counts().Failed == 0 && !failedItself ? ExitOk : ExitFailure;
}
