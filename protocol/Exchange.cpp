#include "protocol/Exchange.h"

#include "hid/HidController.h"

namespace {

constexpr std::uint32_t ReplyTimeoutMs = 3000;

void LogNoResponse(Session& session)
{
    session.Ui.LogLine("No Response!", Colour::Red, true);
}

// Byte 0, the restart delay of a restart command, then the checksum over both.
void CompletePacket(Session& session, CommandPacket& packet)
{
    if (packet[PacketField::Command] == CmdRestart)
        packet[PacketField::Status] = static_cast<std::uint8_t>(session.Ui.RestartDelaySeconds() * 10);
    packet[PacketField::ReportID] = DownloadReportID;
    packet[PacketField::Checksum] = PacketChecksum(packet);
}

// The command, then PacingCount fillers: copies of it with the filler code in
// byte 1. A filler's byte 63 stays the command's checksum; it is not recomputed.
void SendWithFillers(Session& session, const CommandPacket& packet)
{
    session.DownloadDevice->WriteFile(packet.data(), packet.size());
    CommandPacket filler = packet;
    filler[PacketField::Command] = CmdFiller;
    for (std::int32_t i = 0; i < session.PacingCount && session.DownloadDevice != nullptr; ++i)
        session.DownloadDevice->WriteFile(filler.data(), filler.size());
}

}  // namespace

void ArmTimerTmo(Session& session, std::uint32_t intervalMs)
{
    session.TimerTmo->SetEnabled(false);
    session.TimerTmo->SetInterval(intervalMs);
    session.TimerTmo->SetEnabled(true);
}

bool WaitForReply(Session& session, std::uint8_t command)
{
    const ReplyStateInfo& state = session.ReplyState;
    // The reply handler and the timer's handler run inside the pump.
    while (!session.Loop.Terminated() && session.TimerTmo->Enabled() && state.LastReplyCommand != command &&
           state.ReplyVerdict == 0) {
        session.Loop.ProcessMessages();
        // A board that answers and leaves the bus at once (a restart) may have
        // both handled in one turn: the reply it gave still counts.
        if (session.DownloadDevice == nullptr)
            return state.LastReplyCommand == command;
    }
    return true;
}

bool RefuseOverlappingExchange(Session& session)
{
    if (!session.ExchangeInFlight)
        return false;
    session.Ui.LogLine("Busy: another command is waiting for its reply.", Colour::Red, true);
    return true;
}

int ExchangeCommand(Session& session, CommandPacket& packet)
{
    if (RefuseOverlappingExchange(session))
        return -1;
    ExchangeInFlightScope inFlight(session);

    ReplyStateInfo& state = session.ReplyState;
    state.SlaveProgressMode = false;
    state.AwaitingReply = false;
    state.CapturedCommand = 0;
    state.CapturedLength = 0;
    if (session.DownloadDevice == nullptr) {
        LogNoResponse(session);
        return -1;
    }
    state.LastReplyCommand = 0;
    state.ReplyVerdict = 0;
    state.ExpectedAddress = PacketAddress(packet.data());
    state.ExpectedLength = packet[PacketField::Length];
    CompletePacket(session, packet);
    const std::uint8_t command = packet[PacketField::Command];

    state.AwaitingReply = true;
    SendWithFillers(session, packet);
    ArmTimerTmo(session, ReplyTimeoutMs);

    if (!WaitForReply(session, command)) {
        // The device went away: no line, and the timer runs out by itself.
        state.AwaitingReply = false;
        return -1;
    }
    state.AwaitingReply = false;

    // A timer that switched itself off means the time was up, even when a
    // reply was handled in the same turn.
    if (session.TimerTmo->Enabled()) {
        session.TimerTmo->SetEnabled(false);
        if (state.ReplyVerdict < 0)
            return -1;  // the handler has logged why
        if (state.LastReplyCommand == command)
            return state.LastReplyStatus;
    }
    LogNoResponse(session);
    return -1;
}
