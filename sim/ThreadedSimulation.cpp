#include "sim/ThreadedSimulation.h"

#include "core/EventQueueLoop.h"
#include "core/Utf8Path.h"
#include "sim/Scenario.h"
#include "sim/SimBackend.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>

class ThreadedSimConnection;

// A device-change notice to one run. As a system's HID stack hands over the
// input it read from a device before it reports that the device left, the
// notice waits behind the reports already queued on each of the run's
// reading connections, and reaches the run once every one has passed it.
struct PendingNotice {
    explicit PendingNotice(std::function<void()> changed) : Changed(std::move(changed)) {}
    void Pass()
    {
        if (--Left == 0)
            Changed();
    }
    std::function<void()> Changed;
    std::atomic<int> Left{1};  // the notifier's own share, passed once it has queued the notice
};

// The connections of one run's back end, for its notices.
struct ConnectionList {
    std::mutex Mutex;
    std::vector<ThreadedSimConnection*> Connections;
};

// One opened interface of a simulated board. Its reports are queued on the
// targets' thread and handed to the sink by the connection's own reading
// thread, which may wait there until the run's loop has handled them.
class ThreadedSimConnection : public HidConnection {
public:
    ThreadedSimConnection(ThreadedSimulation& sim, EventLoop& loop, std::unique_ptr<HidConnection> inner,
                      std::shared_ptr<ConnectionList> list)
        : sim_(sim), loop_(loop), inner_(std::move(inner)), list_(std::move(list))
    {
        std::lock_guard lock(list_->Mutex);
        list_->Connections.push_back(this);
    }

    ~ThreadedSimConnection() override
    {
        {
            std::lock_guard lock(list_->Mutex);
            std::erase(list_->Connections, this);
        }
        // No report is queued once the inner connection is gone.
        sim_.Call([this] { inner_.reset(); });
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        queued_.notify_all();
        if (reader_.joinable())
            reader_.join();
        // Notices the reader did not reach go on without it.
        for (const Queued& item : reports_)
            if (item.Notice)
                item.Notice->Pass();
    }

    // Queues notice behind the reports queued so far; false when nothing
    // reads this connection.
    bool QueueNotice(const std::shared_ptr<PendingNotice>& notice)
    {
        {
            std::lock_guard lock(mutex_);
            if (!reading_ || stop_)
                return false;
            ++notice->Left;
            reports_.push_back({{}, notice});
        }
        queued_.notify_all();
        return true;
    }

    // A command and the fillers written right after it reach the target in
    // one turn of its thread, as they reach a real one back to back (the
    // target counts the fillers that follow a command one turn later): the
    // writes go out once the writing run's loop turns again, after the
    // exchange has written them all and begins to wait.
    bool Write(const std::uint8_t* data, std::size_t length) override
    {
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            writes_.emplace_back(data, data + length);
            first = writes_.size() == 1;
        }
        if (first)
            loop_.Post([this, alive = std::weak_ptr<bool>(alive_)] {
                if (!alive.expired())
                    sim_.Post([this] { Flush(); });
            });
        return !failed_;
    }

    bool SetFeature(const std::uint8_t* data, std::size_t length) override
    {
        bool accepted = false;
        sim_.Call([&] {
            Flush();
            accepted = inner_ && inner_->SetFeature(data, length);
        });
        return accepted;
    }

    void StartReading(std::function<void(const std::uint8_t*, std::size_t)> sink) override
    {
        if (reader_.joinable())
            return;
        reader_ = std::thread([this, sink = std::move(sink)] { Read(sink); });
        {
            std::lock_guard lock(mutex_);
            reading_ = true;
        }
        sim_.Call([this] {
            inner_->StartReading([this](const std::uint8_t* report, std::size_t length) {
                {
                    std::lock_guard lock(mutex_);
                    reports_.push_back({{report, report + std::min<std::size_t>(length, 64)}, nullptr});
                }
                queued_.notify_all();
            });
        });
    }

private:
    // The targets' thread. Calls posted later (the destructor's among them) run after it.
    void Flush()
    {
        std::deque<std::vector<std::uint8_t>> writes;
        {
            std::lock_guard lock(mutex_);
            writes.swap(writes_);
        }
        for (const auto& report : writes)
            if (!inner_ || !inner_->Write(report.data(), report.size()))
                failed_ = true;
    }

    void Read(const std::function<void(const std::uint8_t*, std::size_t)>& sink)
    {
        std::unique_lock lock(mutex_);
        while (true) {
            queued_.wait(lock, [this] { return stop_ || !reports_.empty(); });
            if (stop_)
                return;
            const Queued item = std::move(reports_.front());
            reports_.pop_front();
            lock.unlock();
            if (item.Notice)
                item.Notice->Pass();
            else
                sink(item.Report.data(), item.Report.size());
            lock.lock();
        }
    }

    ThreadedSimulation& sim_;
    EventLoop& loop_;  // of the run that uses the connection, on whose thread it is destroyed
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<HidConnection> inner_;  // the targets' thread only
    std::shared_ptr<ConnectionList> list_;
    // An input report, or a device-change notice queued behind the reports.
    struct Queued {
        std::vector<std::uint8_t> Report;
        std::shared_ptr<PendingNotice> Notice;
    };
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Queued> reports_;
    std::deque<std::vector<std::uint8_t>> writes_;
    std::atomic<bool> failed_{false};
    bool reading_ = false;
    bool stop_ = false;
    std::thread reader_;
};

class ThreadedSimBackend : public HidBackend {
public:
    ThreadedSimBackend(ThreadedSimulation& sim, EventLoop& loop) : sim_(sim), loop_(loop) {}
    ~ThreadedSimBackend() override { sim_.RemoveWatcher(this); }

    std::vector<HidInterfaceInfo> Scan() override
    {
        std::vector<HidInterfaceInfo> present;
        sim_.Call([&] { present = sim_.Backend().Scan(); });
        return present;
    }

    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override
    {
        std::unique_ptr<HidConnection> inner;
        sim_.Call([&] { inner = sim_.Backend().Open(info, error); });
        if (!inner)
            return nullptr;
        return std::make_unique<ThreadedSimConnection>(sim_, loop_, std::move(inner), connections_);
    }

    // The notice leaves the targets' thread behind the reports queued so far
    // (PendingNotice); the controller posts it on to the run's loop.
    void Watch(std::function<void()> changed) override
    {
        sim_.AddWatcher(this, [list = connections_, changed = std::move(changed)] {
            auto notice = std::make_shared<PendingNotice>(changed);
            {
                std::lock_guard lock(list->Mutex);
                for (ThreadedSimConnection* connection : list->Connections)
                    connection->QueueNotice(notice);
            }
            notice->Pass();
        });
    }

private:
    ThreadedSimulation& sim_;
    EventLoop& loop_;
    std::shared_ptr<ConnectionList> connections_ = std::make_shared<ConnectionList>();
};

ThreadedSimulation::~ThreadedSimulation()
{
    if (thread_.joinable()) {
        Call([this] { backend_.reset(); });
        loop_->Terminate();
        thread_.join();
    }
}

std::unique_ptr<ThreadedSimulation> ThreadedSimulation::Start(const DeviceTables& tables, const SimulationOptions& options,
                                                      std::string& error)
{
    Scenario scenario;
    if (!ParseScenario(tables, options.Scenario, scenario, error))
        return nullptr;
    if (scenario.Targets.empty() && options.UsesTarget()) {
        error = "the --simulate-* aids need a scenario with a target";
        return nullptr;
    }
    std::unique_ptr<ThreadedSimulation> sim(new ThreadedSimulation);
    sim->options_ = options;
    for (std::size_t i = 0; i < scenario.Targets.size(); ++i)
        sim->targets_.push_back(static_cast<int>(i) + 1);  // the scenario's targets come first
    sim->serialPrefix_ = scenario.SerialPrefix;
    sim->noSerial_ = scenario.NoSerial;
    sim->boards_ = static_cast<int>(scenario.Targets.size());

    std::promise<std::string> started;
    auto result = started.get_future();
    ThreadedSimulation* self = sim.get();
    sim->thread_ = std::thread([self, &tables, &started] {
        self->loop_ = std::make_unique<EventQueueLoop>(EventQueueLoop::Clock::Real);
        std::string why;
        self->backend_ = MakeScenario(*self->loop_, tables, self->options_.Scenario, why);
        if (self->backend_) {
            self->backend_->Watch([self] {
                std::lock_guard lock(self->watchersMutex_);
                for (auto& [owner, changed] : self->watchers_)
                    changed();
            });
        }
        const bool ok = self->backend_ != nullptr;
        started.set_value(why);
        if (!ok)
            return;
        while (!self->loop_->Terminated())
            self->loop_->ProcessMessages();
    });
    error = result.get();
    if (!sim->backend_) {
        sim->thread_.join();
        return nullptr;
    }

    std::string prepareError;
    sim->Call([&] {
        if (!options.FlashFile.empty()) {
            for (const int handle : sim->targets_) {
                // FILE.N, as --simulate-dump names target N's flash, where there is one.
                std::string name = options.FlashFile + "." + std::to_string(handle);
                std::ifstream file(PathFromUtf8(name), std::ios::binary);
                if (!file.is_open()) {
                    name = options.FlashFile;
                    file.open(PathFromUtf8(name), std::ios::binary);
                }
                const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
                TargetFlash& flash = sim->backend_->Target(handle).Flash();
                if (!file.is_open() || bytes.size() != flash.size()) {
                    prepareError = name + " is not a flash image of 65536 bytes";
                    return;
                }
                std::copy(bytes.begin(), bytes.end(), flash.begin());
            }
        }
        if (options.LateMs != 0) {
            for (const int handle : sim->targets_) {
                sim->backend_->Unplug(handle);
                sim->PlugLater(handle, options.LateMs * static_cast<std::uint32_t>(handle));
            }
        }
    });
    if (!prepareError.empty()) {
        error = prepareError;
        return nullptr;
    }
    return sim;
}

void ThreadedSimulation::Call(const std::function<void()>& fn)
{
    loop_->InvokeAndWait(fn);
}

void ThreadedSimulation::Post(std::function<void()> fn)
{
    loop_->Post(std::move(fn));
}

std::unique_ptr<HidBackend> ThreadedSimulation::MakeBackend(EventLoop& loop)
{
    return std::make_unique<ThreadedSimBackend>(*this, loop);
}

void ThreadedSimulation::AddWatcher(const void* owner, std::function<void()> changed)
{
    std::lock_guard lock(watchersMutex_);
    watchers_.emplace_back(owner, std::move(changed));
}

void ThreadedSimulation::RemoveWatcher(const void* owner)
{
    std::lock_guard lock(watchersMutex_);
    std::erase_if(watchers_, [owner](const auto& w) { return w.first == owner; });
}

// On the targets' thread.
void ThreadedSimulation::PlugLater(int handle, std::uint32_t ms)
{
    loop_->PostDelayed(ms, [this, handle] {
        if (backend_ && !backend_->IsPlugged(handle))
            backend_->Plug(handle);
    });
}

std::string ThreadedSimulation::NextSerial()
{
    return serialPrefix_.empty() ? std::string() : PrefixedSerial(serialPrefix_, ++boards_);
}

void ThreadedSimulation::SwapBoards()
{
    if (options_.SwapMs == 0)
        return;
    Call([this] {
        for (const int handle : targets_)
            backend_->SwapBoard(handle, options_.SwapMs, NextSerial());
    });
}

bool ThreadedSimulation::Dump(std::string& error)
{
    if (options_.DumpFile.empty())
        return true;
    bool ok = true;
    Call([&] {
        for (const int handle : targets_) {
            const TargetFlash& flash = backend_->Target(handle).Flash();
            const std::string name = options_.DumpFile + "." + std::to_string(handle);
            std::ofstream file(PathFromUtf8(name), std::ios::binary | std::ios::trunc);
            file.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
            file.close();
            if (file.fail() && ok) {
                error = "cannot write " + name;
                ok = false;
            }
        }
    });
    return ok;
}
