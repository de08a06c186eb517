/*
 * Plays a HID target inside the process and records when each step of an exchange happens. Write
 * queues a report under mutex_ and wakes the reading thread; there Run feeds the queued reports to
 * the model, runs the actions the model scheduled and passes what it sent to the sink. Between the
 * threads, mutex_ guards outputs_ and stop_, while counters and stamps are atomic. Once the reader
 * runs, timed_, sent_ and now_ belong to it alone. stop_ stays set once raised.
 */
#include "ThreadedBackend.h"

#ifdef __linux__
#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>
#endif

#include <algorithm>
#include <cstring>

namespace {

std::int64_t Nanos(ThreadedBackend::Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

class ThreadedConnection : public HidConnection {
public:
    explicit ThreadedConnection(ThreadedBackend& backend) : backend_(backend) {}
    // The reading thread uses this connection, so it is joined before the connection goes. The
    // backend is held by reference and has to outlive it.
    ~ThreadedConnection() override { backend_.Stop(); }

    bool Write(const std::uint8_t* data, std::size_t length) override
    {
        backend_.Write(data, length);
        return true;
    }
    bool SetFeature(const std::uint8_t*, std::size_t) override { return false; }
    void StartReading(std::function<void(const std::uint8_t*, std::size_t)> sink) override
    {
        backend_.reader_ = std::thread([this, sink = std::move(sink)] { backend_.Run(sink); });
    }

private:
    ThreadedBackend& backend_;
};

ThreadedBackend::ThreadedBackend(const TargetConfig& config, const DeviceTables& tables) : config_(config)
{
    TargetModel::Hooks hooks;
    hooks.Schedule = [this](std::uint32_t ms, TargetModel::Action action) {
        // Delays count from now_, the target's time, not from the moment this runs: a command
        // written at 0 us, taken up at 40 us and delayed by 1 ms is due at 1000 us, not 1040.
        timed_.emplace(now_ + std::chrono::milliseconds(ms), std::move(action));
    };
    hooks.SendInput = [this](const std::uint8_t* report, std::size_t length) {
        // Shorter reports are padded with zeros, longer ones cut at 64 bytes. Due gets the
        // target's time, so a late wake-up shows as delay between Due and Read.
        std::array<std::uint8_t, 64> copy{};
        std::memcpy(copy.data(), report, std::min(length, copy.size()));
        sent_.push_back(copy);
        Stamp(Due, now_);
    };
    model_ = std::make_unique<TargetModel>(config, tables, std::move(hooks));
}

ThreadedBackend::~ThreadedBackend()
{
    Stop();
}

std::vector<HidInterfaceInfo> ThreadedBackend::Scan()
{
    HidInterfaceInfo info;
    info.Path = "bench:0001:download";
    info.Name = "QZ47 benchmark target";
    info.VendorID = config_.VendorID;
    info.ProductID = config_.ProductID;
    info.Caps = HidCaps{0xFF00, 0x0001, 64, 64, 9};
    info.CapsValid = true;
    info.InputValueCaps = {{config_.DownloadValuePage, DownloadReportID}};
    return {info};
}

std::unique_ptr<HidConnection> ThreadedBackend::Open(const HidInterfaceInfo&, std::string& error)
{
    if (reader_.joinable()) {
        error = "the benchmark target is already open";
        return nullptr;
    }
    return std::make_unique<ThreadedConnection>(*this);
}

void ThreadedBackend::Stop()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that the reader can't check the flag, miss the change and then
        // sleep through the wake-up. A second call finds reader_ already joined.
        stop_ = true;
    }
    wake_.notify_all();
    if (reader_.joinable())
        reader_.join();
}

void ThreadedBackend::Write(const std::uint8_t* data, std::size_t length)
{
    Output output;
    // Taken before the lock, so waiting for it doesn't move the moment the target's delays start
    // from.
    output.WrittenAt = Clock::now();
    std::memcpy(output.Report.data(), data, std::min(length, output.Report.size()));
    if (length > PacketField::Command && data[PacketField::Command] != CmdFiller) {
        ++commands_;
        ++byCode_[data[PacketField::Command]];
        // Counted and stamped before the report is queued, so the reader finds the new slot in
        // place when it stamps this command's reply. A filler opens no slot.
        stamped_.fetch_add(1);
        Stamp(Written, output.WrittenAt);
    }
    {
        std::lock_guard lock(mutex_);
        outputs_.push_back(output);
    }
    wake_.notify_one();
}

void ThreadedBackend::Run(const std::function<void(const std::uint8_t*, std::size_t)>& sink)
{
#ifdef __linux__
    // The stand-in for an interrupt keeps its time: no timer slack on its waits.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
#endif
    std::unique_lock lock(mutex_);
    while (!stop_) {
        WaitForWork(lock);
        if (stop_)
            break;
        RunTarget(lock);
        if (sent_.empty())
            continue;
        // The sink runs unlocked, since handling a reply may write the next command, which needs
        // the mutex. sent_ is touched on this thread alone.
        lock.unlock();
        for (const auto& report : sent_) {
            Stamp(Read);
            sink(report.data(), report.size());
        }
        sent_.clear();
        lock.lock();
    }
}

// Blocks until a command was written or the target's next action is due; a
// due action is waited for until its very moment.
void ThreadedBackend::WaitForWork(std::unique_lock<std::mutex>& lock)
{
    const auto ready = [this] { return stop_ || !outputs_.empty(); };
    if (timed_.empty()) {
        wake_.wait(lock, ready);
        return;
    }
    const Clock::time_point due = timed_.begin()->first;
    if (!spin_) {
        wake_.wait_until(lock, due, ready);
        return;
    }
    const Clock::time_point wakeAt = due - lead_;
    if (wake_.wait_until(lock, wakeAt, ready))
        return;
    const auto late = std::max(Clock::duration::zero(), Clock::now() - wakeAt);
    // lead_ moves an eighth of the way to the latest lateness: from 0, a wake-up 80 us late gives
    // 10 us, a second one 18.75 us. The cap keeps very late wake-ups from causing long spins. The
    // lock is then dropped so that the spin doesn't hold up Write.
    lead_ = std::min<Clock::duration>((lead_ * 7 + late) / 8, std::chrono::microseconds(300));
    lock.unlock();
    SpinUntil(due);
    lock.lock();
}

void ThreadedBackend::SpinUntil(Clock::time_point due)
{
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    while (now < due)
        now = Clock::now();
    simulatedNanos_ += Nanos(now - start);
}

// The commands written so far, then every action due by now.
void ThreadedBackend::RunTarget(std::unique_lock<std::mutex>& lock)
{
    const Clock::time_point start = Clock::now();
    // Reports first: the fillers of a command count before its reply is timed.
    while (!outputs_.empty()) {
        const Output output = outputs_.front();
        outputs_.pop_front();
        lock.unlock();
        now_ = output.WrittenAt;
        model_->OnOutputReport(output.Report.data(), output.Report.size());
        lock.lock();
    }
    while (!timed_.empty() && timed_.begin()->first <= Clock::now()) {
        // Taken out before it runs, as an action may schedule another and change timed_. now_
        // becomes its due time, so lateness doesn't pile up over a chain of delays.
        auto node = timed_.extract(timed_.begin());
        lock.unlock();
        now_ = node.key();
        node.mapped()();
        lock.lock();
    }
    simulatedNanos_ += Nanos(Clock::now() - start);
}

double ThreadedBackend::ReaderCpuSeconds() const
{
#ifndef __linux__
    return 0.0;  // measured on Linux only
#else
    clockid_t clock;
    timespec ts{};
    auto& reader = const_cast<std::thread&>(reader_);
    // Once the reader is joined this gives 0, so both readings of a difference must be taken while
    // the target is open.
    if (!reader.joinable() || pthread_getcpuclockid(reader.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &ts) != 0)
        return 0.0;
    const double total = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    return total - SimulatedTargetCpuSeconds();
#endif
}

double ThreadedBackend::SimulatedTargetCpuSeconds() const
{
    return static_cast<double>(simulatedNanos_.load()) * 1e-9;
}

void ThreadedBackend::Stamp(Moment moment, Clock::time_point at)
{
    const std::size_t n = stamped_.load();
    // Slot n - 1 belongs to the latest command, so stamps fit only while one command is in flight;
    // a repeated stamp overwrites. Reports before the first command and commands past 4096 leave
    // none.
    if (n == 0 || n > MaxStamps)
        return;
    stamps_[n - 1][moment].store(Nanos(at.time_since_epoch()));
}

ThreadedBackend::Spread ThreadedBackend::Span(Moment from, Moment to, bool nextExchange) const
{
    std::vector<double> spans;
    const std::size_t n = std::min(stamped_.load(), MaxStamps);
    const std::size_t step = nextExchange ? 1 : 0;
    // With nextExchange each slot is paired with the one after it: 3 commands give the pairs 0-1
    // and 1-2. A zero stamp was never set, and its pair is left out.
    for (std::size_t i = 0; i + step < n; ++i) {
        const std::int64_t a = stamps_[i][from].load();
        const std::int64_t b = stamps_[i + step][to].load();
        if (a != 0 && b != 0)
            spans.push_back(static_cast<double>(b - a) * 1e-3);
    }
    Spread spread;
    if (spans.empty())
        return spread;
    std::sort(spans.begin(), spans.end());
    for (double v : spans)
        spread.Mean += v;
    spread.Mean /= static_cast<double>(spans.size());
    spread.Median = spans[spans.size() / 2];
    spread.P99 = spans[spans.size() * 99 / 100];
    return spread;
}
