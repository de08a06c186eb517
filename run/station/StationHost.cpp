#include "run/station/StationHost.h"

#include "hid/DeviceSource.h"
#include "hid/HidController.h"
#include "image/ImageLoad.h"
#include "run/ImageCheck.h"
#include "run/RunStatus.h"
#include "run/station/StationLine.h"
#include "sim/DeviceSources.h"
#include "station/Records.h"
#include "station/UnitSerialBook.h"

namespace {

constexpr std::uint32_t TickMs = 200;

}  // namespace

StationHost::StationHost() = default;

StationHost::~StationHost()
{
    line_.reset();  // no more notices posted to the loop
    station_.reset();  // its attempts end first, while the devices are still there
    serials_.reset();
    leases_.reset();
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
    const std::string& lineDb = options.LineDb.empty() ? job_.LineDb : options.LineDb;
    if (!lineDb.empty() && !StationLine::Check(lineDb, message))
        return false;
    records_ = RecordStore::Open(options.Database.empty() ? DefaultRecordsPath() : options.Database, message);
    if (!records_) {
        status = ExitFailure;
        return false;
    }
    if (job_.UnitSerial) {
        // With a line database the numbers come in its leases, so that no two stations of the line share one.
        if (!lineDb.empty())
            leases_ = StationLine::UnitSerialLeases(lineDb, job_.Station, job_.Name);
        serials_ = SlotSerials::Open(*job_.UnitSerial, records_->Path(), message, leases_.get());
        if (!serials_) {
            status = ExitFailure;
            return false;
        }
    }
    if (!StartLine(lineDb, message))
        return false;
    BoardSwaps swaps{options.SimulateSwapMs, &loop_, [this] { return !station_->Stopping(); },
                     options.SimulateDumpPrefix};
    source_ = MakeStationDeviceSource(*tables, options.Simulate, std::move(swaps), message);
    if (!source_)
        return false;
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
                                         BoardSlotRuns(settings, *tables, *source_));
    station_->UseUnitSerials(serials_.get());
    station_->LimitBoards(options_.Boards);
    if (line_)
        station_->SetLineCheck(
            [this](const std::string& serial, std::function<void(LineVerdict)> done) {
                line_->AskPassed(job_.Name, serial, LineCheckBoundMs, [this, done = std::move(done)](LineVerdict v) {
                    loop_.Post([done, v] { done(v); });
                });
            },
            job_.LineCheckStrict);
    station_->OnEvent = [this](const StationEvent& event) {
        RecordedLocally(event);
        BoardDone(event);
        if (OnEvent)
            OnEvent(event);
    };
    status = ExitOk;
    return true;
}

// The line database's sender on its own thread; its notices come back
// through the loop.
bool StationHost::StartLine(const std::string& conninfo, std::string& message)
{
    if (conninfo.empty())
        return true;
    line_ = StationLine::Start(records_->Path(), conninfo, [this](const std::string& text) {
        loop_.Post([this, text] {
            if (OnLineNotice)
                OnLineNotice(text);
        });
    }, message);
    return line_ != nullptr;
}

// Each attempt's end is committed locally before its slot is told: the
// sender then has a record to send.
void StationHost::RecordedLocally(const StationEvent& event)
{
    using Kind = StationEvent::Kind;
    if (line_ && (event.What == Kind::Passed || event.What == Kind::Failed || event.What == Kind::Retrying))
        line_->Wake();
}

std::string StationHost::LineStatusLine() const
{
    return line_ ? line_->StatusText() : std::string();
}

void StationHost::SetOperator(const std::string& name)
{
    job_.OperatorName = name;
    station_->SetOperator(name);
}

// The board of a slot that shows its result is done: simulated boards are
// swapped for the next one.
void StationHost::BoardDone(const StationEvent& event)
{
    using Kind = StationEvent::Kind;
    if (event.What != Kind::Passed && event.What != Kind::Failed && event.What != Kind::Refused)
        return;
    for (const SlotView& view : station_->Model().Slots())
        if (view.Name == event.Slot)
            source_->BoardDone(view.Location);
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
