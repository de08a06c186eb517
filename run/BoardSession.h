#pragma once
// One board's run of a target command, as the window runs its buttons: the
// back-end stack of the board, its controller, the session with the
// operator bound to it, the confirmation rule for a loaded image, the core
// command, the read-back file, the teardown and the record of each run.
// The single-board command holds one; --all holds one per board, each on a
// thread of its own; a station can hold one per slot the same way.
//
// How to use it:
//   BoardSession board(options, tables, ui, source, key);  // key: BoardKeyOf
//                                         // the board's interfaces; "" every one
//   board.Open(error);                    // on the thread that runs the board
//   board.WaitForTarget(ms);              // the board's download interface selected
//   RunRecord record = board.Run(outputFile);  // one command; again for the next board
//   board.Abort();                        // from any thread, as Ctrl-C does
//   board.BoardLeft();                    // from any thread: the board was pulled
// Destroy it on its own thread: the teardown gives the interfaces back.
// The operator (ui) is the board's: a RunOperator writing where the
// runner wants the board's lines; options.Command and the HEX file of
// options.Ui are what Run runs.
#include "run/CoreRun.h"
#include "run/RunOptions.h"
#include "core/EventQueueLoop.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class DeviceSource;
class HidController;
class Session;
class RunOperator;
struct CommandCount;
struct DeviceTables;

class BoardSession {
public:
    // options, tables, ui and source outlive the object. clock: the board's
    // loop's (a test's manual clock runs every time-out at once).
    BoardSession(const TargetRunOptions& options, const DeviceTables& tables, RunOperator& ui,
                 DeviceSource& source, std::string boardKey = "",
                 EventQueueLoop::Clock clock = EventQueueLoop::Clock::Real);
    ~BoardSession();
    BoardSession(const BoardSession&) = delete;
    BoardSession& operator=(const BoardSession&) = delete;

    // Builds the back-end stack, the controller and the session, as the
    // window's constructor: the first device-change notice is queued, no
    // device is selected yet. False with the reason.
    bool Open(std::string& error);

    // Pumps the board's loop until done() holds, ms have passed (0: no
    // limit) or the run was aborted. Returns done().
    bool PumpUntil(const std::function<bool()>& done, std::uint32_t ms);
    // Until the first walk has run and, for up to ms more (0: no more), until
    // the download interface is selected; true when it is, and not aborted.
    bool WaitForTarget(std::uint32_t ms);
    // A board that has just arrived may bring its interfaces one by one.
    bool LetArrivalSettle();

    // Runs the command once on the board selected (none: nothing is sent and
    // the record says "No Device."). read writes the flash to outputFile.
    RunRecord Run(const std::string& outputFile);

    // From any thread: the Abort button. A command under way stops after the
    // exchange in hand; a run not yet started does not start.
    void Abort();
    // From any thread: the board was pulled (a station's sensor, say). The
    // command under way is aborted; the controller notices the removal itself.
    void BoardLeft();
    bool Aborted() const { return aborted_.load(); }

    bool Present() const;
    int Changes() const { return tally_.Changes; }
    EventQueueLoop& Loop() { return loop_; }
    HidController& Hid() { return *hid_; }
    Session& CoreSession() { return *session_; }
    RunOperator& Operator() { return ui_; }

private:
    void SaveReadBack(RunRecord& run, const std::string& outputFile);

    const TargetRunOptions& options_;
    const DeviceTables& tables_;
    RunOperator& ui_;
    DeviceSource& source_;
    const std::string key_;

    EventQueueLoop loop_;  // on the system's HID devices it reads their input itself
    std::shared_ptr<CommandCount> count_;
    std::unique_ptr<HidController> hid_;
    std::unique_ptr<Session> session_;
    RunTally tally_;
    FlashBuffer readBack_{};  // what read brought back
    std::optional<std::string> imageRefusal_;  // the reason the loaded image was refused
    std::atomic<bool> aborted_{false};
    std::atomic<bool> running_{false};  // Abort reaches the session only while it runs a command
};
