#pragma once
// One board among several (--all, a station's slot): its BoardSession on a
// thread of its own, seeing only the board's interfaces, with an operator
// that writes the board's whole log for the thread that watches the runs.
//
//   BoardThread run(options, ui, tables, source, board, output, finished);
//   run.Start();              // the run begins; finished() is called on its thread at its end
//   run.Abort();              // from any thread, as Ctrl-C does
//   run.Record(), run.Log()   // once Ended()
#include "run/BoardOperator.h"
#include "run/Boards.h"
#include "run/RunOptions.h"
#include "run/RunSummary.h"
#include "core/EventQueueLoop.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

class BoardSession;
class DeviceSource;
struct DeviceTables;

// How long a board's own walk may take to find its target.
inline constexpr std::uint32_t BoardSelectMs = 3000;

class BoardThread {
public:
    // options: the command the board runs (options, tables and source outlive
    // the object); ui: the board's operator settings; output: read's file for
    // this board; clock: that of the board's loop.
    BoardThread(const TargetRunOptions& options, const TerminalSettings& ui, const DeviceTables& tables,
                DeviceSource& source, PresentBoard board, std::string output, std::function<void()> finished,
                EventQueueLoop::Clock clock = EventQueueLoop::Clock::Real);
    // Waits for the run's end.
    ~BoardThread();
    BoardThread(const BoardThread&) = delete;
    BoardThread& operator=(const BoardThread&) = delete;

    void Start();
    bool Ended() const { return ended_; }
    void Join();

    // From any thread: Abort for this board, after its command in hand. A
    // run that has not started its command does not start it.
    void Abort();

    const PresentBoard& Board() const { return board_; }
    const std::string& Output() const { return output_; }
    // Once Ended(), or from the run's own thread in finished().
    const RunRecord& Record() const { return record_; }
    std::string Log() const { return log_.str(); }
    // From any thread: the pass under way.
    int Percent() const { return ui_.Percent(); }
    std::string Stage() const { return ui_.Stage(); }

private:
    void Run();
    void RunOn(BoardSession& session);

    const TargetRunOptions& options_;
    const DeviceTables& tables_;
    DeviceSource& source_;
    const PresentBoard board_;
    const std::string output_;
    std::function<void()> finished_;
    const EventQueueLoop::Clock clock_;
    std::ostringstream log_;  // the board's thread while it runs
    BoardOperator ui_;
    RunRecord record_;
    std::thread thread_;
    std::atomic<bool> ended_{false};

    std::mutex mutex_;  // guards what Abort reaches
    bool aborted_ = false;
    BoardSession* session_ = nullptr;
};
