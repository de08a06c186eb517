#pragma once
#include "core/Session.h"
#include "protocol/CommandPacket.h"

#include <cstdint>

// Completes the packet in place (report ID, checksum, restart delay), writes
// it with PacingCount filler reports and waits up to 3000 ms for the reply.
// Returns -1 for no usable reply, else the device's status byte (0..255).
// Refused with -1 while another exchange or slave wait is outstanding.
int ExchangeCommand(Session& session, CommandPacket& packet);

// Pieces shared by the exchange and the slave-update wait.

// TimerTmo off, the new interval, on again: a full interval from now.
void ArmTimerTmo(Session& session, std::uint32_t intervalMs);

// Pumps events until the application closes, TimerTmo switches itself off,
// a reply with the given command arrives or the reply handler gives a
// verdict. False when DownloadDevice went away during the wait before the
// reply to the command was handled.
bool WaitForReply(Session& session, std::uint8_t command);

// True, after a log line, when an exchange or slave wait is already
// outstanding: there is one ReplyState and one TimerTmo, so a command started
// from inside a waiting one must not run.
bool RefuseOverlappingExchange(Session& session);

// Marks an exchange or slave wait as outstanding for its lifetime.
class ExchangeInFlightScope {
public:
    explicit ExchangeInFlightScope(Session& session) : session_(session) { session_.ExchangeInFlight = true; }
    ~ExchangeInFlightScope() { session_.ExchangeInFlight = false; }
    ExchangeInFlightScope(const ExchangeInFlightScope&) = delete;
    ExchangeInFlightScope& operator=(const ExchangeInFlightScope&) = delete;

private:
    Session& session_;
};
