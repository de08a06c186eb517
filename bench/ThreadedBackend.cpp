#include "ThreadedBackend.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

double ThreadCpuSeconds(std::thread& thread)
{
    clockid_t clock;
    timespec ts{};
    if (!thread.joinable() || pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &ts) != 0)
        return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

// The reading thread of one open connection: waits for the target's input
// reports and hands each one to the sink, which returns once it was handled.
class ThreadedConnection : public HidConnection {
public:
    explicit ThreadedConnection(ThreadedBackend& backend) : backend_(backend) { backend_.Attach(this); }
    ~ThreadedConnection() override
    {
        backend_.Detach(this);
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        ready_.notify_all();
        if (reader_.joinable())
            reader_.join();
    }

    bool Write(const std::uint8_t* data, std::size_t length) override
    {
        backend_.Write(data, length);
        return true;
    }
    bool SetFeature(const std::uint8_t*, std::size_t) override { return false; }
    void StartReading(std::function<void(const std::uint8_t*, std::size_t)> sink) override
    {
        sink_ = std::move(sink);
        reader_ = std::thread([this] { Read(); });
    }

    // From the device thread.
    void Input(const std::uint8_t* report, std::size_t length)
    {
        {
            std::lock_guard lock(mutex_);
            std::array<std::uint8_t, 64> copy{};
            std::memcpy(copy.data(), report, std::min(length, copy.size()));
            inputs_.push_back(copy);
        }
        ready_.notify_one();
    }

    double CpuSeconds() { return ThreadCpuSeconds(reader_); }

private:
    void Read()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stop_ || !inputs_.empty(); });
            if (stop_)
                return;
            const std::array<std::uint8_t, 64> report = inputs_.front();
            inputs_.pop_front();
            lock.unlock();
            backend_.Stamp(ThreadedBackend::Read);
            sink_(report.data(), report.size());
            lock.lock();
        }
    }

    ThreadedBackend& backend_;
    std::function<void(const std::uint8_t*, std::size_t)> sink_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::array<std::uint8_t, 64>> inputs_;
    bool stop_ = false;
    std::thread reader_;
};

ThreadedBackend::ThreadedBackend(const TargetConfig& config, const DeviceTables& tables)
{
    TargetModel::Hooks hooks;
    hooks.Schedule = [this](std::uint32_t ms, TargetModel::Action action) {
        timed_.emplace(now_ + std::chrono::milliseconds(ms), std::move(action));
    };
    hooks.SendInput = [this](const std::uint8_t* report, std::size_t length) {
        Stamp(Sent);
        std::lock_guard lock(mutex_);
        if (connection_ != nullptr)
            connection_->Input(report, length);
    };
    model_ = std::make_unique<TargetModel>(config, tables, std::move(hooks));
    target_ = std::thread([this] { RunTarget(); });
}

ThreadedBackend::~ThreadedBackend()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    target_.join();
}

std::vector<HidInterfaceInfo> ThreadedBackend::Scan()
{
    HidInterfaceInfo info;
    info.Path = "bench:0001:download";
    info.Name = "QZ47 benchmark target";
    info.VendorID = model_->Config().VendorID;
    info.ProductID = model_->Config().ProductID;
    info.Caps = HidCaps{0xFF00, 0x0001, 64, 64, 9};
    info.CapsValid = true;
    info.InputValueCaps = {{model_->Config().DownloadValuePage, DownloadReportID}};
    return {info};
}

std::unique_ptr<HidConnection> ThreadedBackend::Open(const HidInterfaceInfo&, std::string&)
{
    return std::make_unique<ThreadedConnection>(*this);
}

void ThreadedBackend::Attach(ThreadedConnection* connection)
{
    std::lock_guard lock(mutex_);
    connection_ = connection;
}

void ThreadedBackend::Detach(ThreadedConnection* connection)
{
    std::lock_guard lock(mutex_);
    if (connection_ == connection)
        connection_ = nullptr;
}

void ThreadedBackend::Write(const std::uint8_t* data, std::size_t length)
{
    Output output;
    output.WrittenAt = Clock::now();
    std::memcpy(output.Report.data(), data, std::min(length, output.Report.size()));
    if (length > PacketField::Command && data[PacketField::Command] != CmdFiller) {
        ++commands_;
        ++byCode_[data[PacketField::Command]];
        stamped_.fetch_add(1);
        Stamp(Written);
    }
    {
        std::lock_guard lock(mutex_);
        outputs_.push_back(output);
    }
    wake_.notify_one();
}

void ThreadedBackend::RunTarget()
{
    // A simulated device keeps its time: no timer slack on its waits, and,
    // where allowed, no other thread of the machine delaying it. The tool's
    // own threads keep their ordinary scheduling.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    sched_param param{};
    param.sched_priority = 1;
    realTime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto ready = [this] { return stop_ || !outputs_.empty(); };
        if (timed_.empty())
            wake_.wait(lock, ready);
        else
            WaitUntilDue(lock, timed_.begin()->first);
        if (stop_)
            return;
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
            auto node = timed_.extract(timed_.begin());
            lock.unlock();
            now_ = node.key();
            node.mapped()();
            lock.lock();
        }
    }
}

// A timed wait of the system wakes tens of microseconds late, which a device
// with its own clock does not. So the wait ends early by the lateness seen so
// far, and the few microseconds left are waited out awake.
void ThreadedBackend::WaitUntilDue(std::unique_lock<std::mutex>& lock, Clock::time_point due)
{
    const auto ready = [this] { return stop_ || !outputs_.empty(); };
    const Clock::time_point wakeAt = due - lead_;
    if (wake_.wait_until(lock, wakeAt, ready))
        return;
    const Clock::time_point woke = Clock::now();
    const auto late = std::max(Clock::duration::zero(), woke - wakeAt);
    lead_ = std::min<Clock::duration>((lead_ * 7 + late) / 8, std::chrono::microseconds(300));
    lock.unlock();
    while (Clock::now() < due) {
    }
    lock.lock();
}

void ThreadedBackend::Stamp(Moment moment)
{
    const std::size_t n = stamped_.load();
    if (n == 0 || n > MaxStamps)
        return;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    stamps_[n - 1][moment].store(now);
}

ThreadedBackend::Spread ThreadedBackend::Span(Moment from, Moment to, bool nextExchange, double delayMs) const
{
    std::vector<double> spans;
    const std::size_t n = std::min(stamped_.load(), MaxStamps);
    const std::size_t step = nextExchange ? 1 : 0;
    for (std::size_t i = 0; i + step < n; ++i) {
        const std::int64_t a = stamps_[i][from].load();
        const std::int64_t b = stamps_[i + step][to].load();
        if (a != 0 && b != 0)
            spans.push_back(static_cast<double>(b - a) * 1e-3 - delayMs * 1e3);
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

double ThreadedBackend::TargetCpuSeconds()
{
    return ThreadCpuSeconds(target_);
}

double ThreadedBackend::ReaderCpuSeconds()
{
    std::lock_guard lock(mutex_);
    return connection_ != nullptr ? connection_->CpuSeconds() : 0.0;
}
