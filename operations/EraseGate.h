#pragma once
// The last word of a front end on a download's board, right before anything
// is erased: after the mode entry and the init, on the run's own thread. A
// station uses it to wait for the line database's answer, to read back what
// the board holds and to put the board's own unit serial into its image.
#include "core/Session.h"

#include <cstdint>
#include <functional>
#include <string>

// What the gate may do with the board and the run.
class EraseGateBoard {
public:
    virtual ~EraseGateBoard() = default;
    // Reads length bytes of the board's flash from address with the read
    // command of the verify pass, into flash at the same addresses. False
    // when a read failed (its reply line says why).
    virtual bool ReadFlash(std::uint16_t address, int length, FlashBuffer& flash) = 0;
    // The image the passes write and verify: the board's own copy, the gate may change it.
    virtual FlashBuffer& Image() = 0;
    // Keeps the run's loop going (device changes, Abort) until ready() holds.
    // False when the run was aborted, the board left or the application is
    // closing first.
    virtual bool WaitUntil(const std::function<bool()>& ready) = 0;
    // From any thread, while WaitUntil runs: ready() may hold now.
    virtual void Wake() = 0;
};

// Empty: the run goes on to the erase pass. Otherwise why it stops there,
// with nothing erased.
using EraseGate = std::function<std::string(EraseGateBoard& board)>;

// Runs session.BeforeErase, if any. False when the run is to stop before the
// erase pass (the gate's reason logged, or an abort).
bool PassEraseGate(Session& session);
