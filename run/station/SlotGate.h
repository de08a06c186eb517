#pragma once
// The gate of a station's attempt, right before its erase pass (EraseGate):
// the line database's "passed before" awaited, while the attempt's mode
// entry and init ran meanwhile, then the board's unit serial.
#include "operations/EraseGate.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The line database's answer to "passed before?".
enum class LineVerdict { Passed, NotPassed, NoAnswer };

// The line database's answer about the board in a slot, settled once: by the
// answer, or as no answer when the bound is up. Settled on the station's
// loop, awaited on the attempt's thread.
class LineAnswerWait {
public:
    // The first verdict counts: true when this one did.
    bool Settle(LineVerdict verdict);
    std::optional<LineVerdict> Verdict() const;
    // Until the verdict is there, keeping board's run going; nullopt when the
    // run was aborted or the board left first.
    std::optional<LineVerdict> Await(EraseGateBoard& board);

private:
    mutable std::mutex mutex_;
    std::optional<LineVerdict> verdict_;
    EraseGateBoard* waiting_ = nullptr;  // woken when the verdict comes
};

// What an attempt's gate decided; the station reads it once the attempt ended.
struct GateVerdict {
    bool PassedBefore = false;  // the line database knows the board as passed: refused, nothing erased
    std::string Stop;           // why else the gate stopped the attempt; empty: it did not
};

// The gate of one attempt: line's answer awaited (null: not asked), then
// serial (null: no unit serial). Null when there is nothing to do.
EraseGate SlotGate(std::shared_ptr<LineAnswerWait> line, EraseGate serial, std::shared_ptr<GateVerdict> verdict);
