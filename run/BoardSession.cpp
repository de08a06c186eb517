#include "run/BoardSession.h"

#include "run/RunOperator.h"
#include "run/Boards.h"
#include "run/CountingBackend.h"
#include "run/DeviceFilter.h"
#include "run/FlashFiles.h"
#include "run/RunWaits.h"
#include "core/Reporting.h"
#include "core/Session.h"
#include "device/Discovery.h"
#include "device/FlashRegion.h"
#include "hid/Backends.h"
#include "hid/DeviceSource.h"
#include "hid/HidController.h"
#include "image/HexReader.h"
#include "operations/Commands.h"

#include <algorithm>

BoardSession::BoardSession(const TargetRunOptions& options, const DeviceTables& tables, RunOperator& ui,
                           DeviceSource& source, std::string boardKey, EventQueueLoop::Clock clock)
    : options_(options),
      tables_(tables),
      ui_(ui),
      source_(source),
      key_(std::move(boardKey)),
      loop_(clock, clock == EventQueueLoop::Clock::Real && source.SystemDevices() ? MakeSystemLoopWaiter() : nullptr),
      count_(std::make_shared<CommandCount>())
{
}

BoardSession::~BoardSession()
{
    if (!session_)
        return;
    hid_->OnDeviceChange = nullptr;
    hid_->OnDeviceData = nullptr;
    ReleaseDevices(*session_);
}

bool BoardSession::Open(std::string& error)
{
    std::unique_ptr<HidBackend> backend = source_.MakeBackend(loop_, error);
    if (!backend)
        return false;
    if (!key_.empty())
        backend = std::make_unique<BoardFilterBackend>(std::move(backend), key_);
    else if (!options_.DevicePath.empty())
        backend = std::make_unique<DeviceFilterBackend>(std::move(backend), options_.DevicePath);
    backend = std::make_unique<CountingBackend>(std::move(backend), count_);

    // As the window's constructor: the controller queues its first
    // device-change notice, the session starts without devices, and the
    // region is that of the mode selected (none yet, unless --mode).
    hid_ = std::make_unique<HidController>(loop_, std::move(backend));
    session_ = std::make_unique<Session>(ui_, loop_, *hid_, tables_);
    BindRun(*hid_, *session_, tally_);
    // The image a Download has just loaded is judged before it is confirmed,
    // so that nothing is sent for one the options refuse. A run of --all or
    // --repeat loads the file again: it must pass the same rules.
    ui_.SetConfirmCheck([this] {
        ImageRules rules = options_.Image;
        rules.AssumeYes = options_.Ui.AssumeYes;
        const auto refusal = RefuseImage(session_->ImageFindings, ImageChecksum(session_->FlashImage), rules);
        if (refusal) {
            imageRefusal_ = refusal->Reason;
            return refusal->Message;
        }
        return std::string();
    });
    if (options_.Command == TargetCommand::Download)
        session_->BeforeErase = options_.BeforeErase;
    session_->DownloadDevice = nullptr;
    session_->BridgeDevice = nullptr;
    SelectRegionForMode(*session_);
    return true;
}

bool BoardSession::Present() const
{
    return session_ && session_->DownloadDevice != nullptr;
}

bool BoardSession::PumpUntil(const std::function<bool()>& done, std::uint32_t ms)
{
    return ::PumpUntil(loop_, done, ms, [this] { return Aborted(); });
}

bool BoardSession::WaitForTarget(std::uint32_t ms)
{
    PumpUntil([this] { return tally_.Changes > 0; }, 0);
    if (!Present() && ms != 0 && !Aborted())
        PumpUntil([this] { return Present(); }, ms);
    return Present() && !Aborted();
}

bool BoardSession::LetArrivalSettle()
{
    ::LetArrivalSettle(loop_, tally_.Changes, [this] { return Aborted(); });
    return Present() && !Aborted();
}

void BoardSession::Abort()
{
    aborted_ = true;
    // The abort reaches the session on the loop thread, like a click on Abort.
    loop_.Post([this] {
        if (!running_)
            return;
        BitBtn1Click(*session_);
        // The slave update cannot be cut short: the target runs it to its end.
        if (options_.Command == TargetCommand::SlaveUpdate && session_->CommandRunning)
            ui_.Notice("Abort received: the slave update runs on in the target until it ends; "
                       "press Ctrl-C again to end the program at once.");
    });
}

void BoardSession::BoardLeft()
{
    loop_.Post([this] {
        if (running_)
            BitBtn1Click(*session_);
    });
}

// Before the run's result line: the file that read fills, and the checksum
// of what it read (the 64 KB image, erased bytes outside the region).
void BoardSession::SaveReadBack(RunRecord& run, const std::string& outputFile)
{
    if (!Succeeded(ui_.Outcomes(), TargetCommand::Read) || Aborted())
        return;
    run.Checksum = ChecksumText(ImageChecksum(readBack_));
    std::string error;
    if (!WriteFlashFile(outputFile, readBack_, RegionForMode(run.Mode), error)) {
        ui_.Say(error, Colour::Red, true);
        run.OutputFailed = true;
        return;
    }
    run.Output = outputFile;
    ui_.Say("Checksum: " + run.Checksum, Colour::Black);
    ui_.Say("Saved to " + outputFile, Colour::Black);
}

RunRecord BoardSession::Run(const std::string& outputFile)
{
    RunRecord run;
    run.Command = options_.Command;
    run.Mode = ui_.ModeIndex();
    run.VerifyOnly = options_.Ui.VerifyOnly;
    if (const HidDevice* device = session_->DownloadDevice) {
        run.HaveDevice = true;
        run.VendorID = device->VendorID();
        run.ProductID = device->ProductID();
        run.Serial = device->Info().Serial;
    } else {
        if (!hid_->LastOpenError().empty())
            ui_.Say(hid_->LastOpenError(), Colour::Red, true);
        run.Results = {"No Device."};
        run.ResultColour = Colour::Gray;
        run.Outcomes = {{CommandEnd::BoardGone}};
        run.Elapsed = ElapsedText(0);
        run.Interrupted = Aborted();
        ui_.Say("No Device.", Colour::Gray, true);
        return run;
    }
    if (Aborted()) {
        run.Interrupted = true;
        run.Elapsed = ElapsedText(0);
        return run;
    }
    ui_.BeginRun();
    imageRefusal_.reset();
    tally_.BeginRun();
    count_->Sent = 0;
    const std::uint32_t start = loop_.TickCount();
    running_ = true;
    RunCoreCommand(*session_, options_.Command, options_.Ui.HexFile, readBack_, options_.Download);
    running_ = false;
    if (options_.Command == TargetCommand::Read)
        SaveReadBack(run, outputFile);
    run.ElapsedMs = loop_.TickCount() - start;
    ui_.EndRun(!options_.Repeat && !options_.All);

    RecordRun(run, ui_, *session_, tally_, count_->Sent);
    run.Interrupted = Aborted();
    if (imageRefusal_)
        run.Refusal = *imageRefusal_;
    return run;
}
