#include "run/BoardThread.h"

#include "core/Reporting.h"
#include "run/BoardSession.h"

namespace {

TerminalStreams LogInto(std::ostringstream& log)
{
    TerminalStreams streams;
    streams.File = &log;
    return streams;
}

}  // namespace

BoardThread::BoardThread(const TargetRunOptions& options, const TerminalSettings& ui, const DeviceTables& tables,
                         DeviceSource& source, PresentBoard board, std::string output, std::function<void()> finished,
                         EventQueueLoop::Clock clock)
    : options_(options),
      tables_(tables),
      source_(source),
      board_(std::move(board)),
      output_(std::move(output)),
      finished_(std::move(finished)),
      clock_(clock),
      ui_(ui, LogInto(log_))
{
}

BoardThread::~BoardThread()
{
    if (thread_.joinable())
        thread_.join();
}

void BoardThread::Start()
{
    thread_ = std::thread([this] {
        Run();
        ended_ = true;
        finished_();
    });
}

void BoardThread::Join()
{
    thread_.join();
}

void BoardThread::Abort()
{
    std::lock_guard lock(mutex_);
    aborted_ = true;
    if (session_ != nullptr)
        session_->Abort();
}

// On the run's own thread, where its BoardSession lives and dies.
void BoardThread::Run()
{
    BoardSession session(options_, tables_, ui_, source_, board_.Key, clock_);
    {
        std::lock_guard lock(mutex_);
        session_ = &session;
        if (aborted_)
            session.Abort();
    }
    RunOn(session);
    std::lock_guard lock(mutex_);
    session_ = nullptr;
}

void BoardThread::RunOn(BoardSession& session)
{
    record_.Command = options_.Command;
    record_.Mode = ui_.ModeIndex();
    record_.VerifyOnly = options_.Ui.VerifyOnly;
    std::string error;
    if (!session.Open(error)) {
        record_.Results = {"Cannot open the HID devices: " + error};
        record_.ResultColour = Colour::Red;
        record_.Elapsed = ElapsedText(0);
        record_.PresentAtEnd = false;
        log_ << record_.Results.back() << '\n';
        return;
    }
    session.WaitForTarget(BoardSelectMs);
    // The slave check of each board, as the single-board command makes it.
    if (session.Present() && options_.Command == TargetCommand::SlaveUpdate && !ui_.MasterToSlaveShown()) {
        record_.HaveDevice = true;
        record_.Refusal = "no target";
        record_.Elapsed = ElapsedText(0);
        log_ << "slave-update needs an On Board target with a slave controller\n";
        return;
    }
    record_ = session.Run(output_);
    for (const std::string& box : record_.Boxes)
        log_ << box << '\n';
}
