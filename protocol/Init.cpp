#include "protocol/Init.h"

#include "protocol/CommandPacket.h"
#include "protocol/Exchange.h"

namespace {

constexpr std::uint32_t SlaveSilenceLimitMs = 5000;
constexpr std::int32_t MaxPacingCount = 3;
constexpr int CalibrationReads = 10;

// The trials' times decide the pacing: nothing else of the loop's goes into them.
class TimingSensitive {
public:
    explicit TimingSensitive(EventLoop& loop) : loop_(loop) { loop_.SetTimingSensitive(true); }
    ~TimingSensitive() { loop_.SetTimingSensitive(false); }
    TimingSensitive(const TimingSensitive&) = delete;
    TimingSensitive& operator=(const TimingSensitive&) = delete;

private:
    EventLoop& loop_;
};

// Runs the read exchange up to CalibrationReads times with the current
// PacingCount; true when every one of them succeeded.
bool RunCalibrationTrial(Session& session, CommandPacket& read)
{
    for (int i = 0; i < CalibrationReads; ++i) {
        if (ExchangeCommand(session, read) != 0)
            return false;
    }
    return true;
}

// Tries 0 to 3 fillers per command and keeps the count whose ten one-byte
// reads ran fastest; on equal times the smaller count, measured first, wins.
// No complete trial leaves 0.
void CalibratePacing(Session& session, CommandPacket& packet)
{
    packet[PacketField::Command] = CmdRead;
    SetPacketAddress(packet, static_cast<std::uint16_t>(session.FlashRegion.StartAddress));
    packet[PacketField::Status] = 0;
    packet[PacketField::Length] = 1;

    std::uint32_t bestTime = 0xFFFFFFFF;
    std::int32_t bestCount = 0;
    TimingSensitive measuring(session.Loop);
    for (std::int32_t candidate = 0; candidate <= MaxPacingCount; ++candidate) {
        session.PacingCount = candidate;
        const std::uint32_t t0 = session.Loop.TickCount();
        if (!RunCalibrationTrial(session, packet))
            continue;
        const std::uint32_t elapsed = session.Loop.TickCount() - t0;
        if (elapsed < bestTime) {
            bestTime = elapsed;
            bestCount = candidate;
        }
    }
    session.PacingCount = bestCount;
}

}  // namespace

int InitTarget(Session& session, bool slaveMode)
{
    if (slaveMode)
        return AwaitSlaveProgress(session, CmdSlaveDone);

    session.PacingCount = 0;
    CommandPacket packet{};
    session.CalibrationActive = true;
    packet[PacketField::Command] = CmdInit;
    packet[PacketField::Status] = session.Ui.IsChecked(Control::CheckBoxI2CMode) ? 1 : 0;
    const int result = ExchangeCommand(session, packet);
    if (result == 0)
        CalibratePacing(session, packet);
    session.CalibrationActive = false;
    return result;
}

int AwaitSlaveProgress(Session& session, std::uint8_t command)
{
    if (RefuseOverlappingExchange(session))
        return -1;
    ExchangeInFlightScope inFlight(session);

    ReplyStateInfo& state = session.ReplyState;
    state.SlaveProgressMode = true;
    state.LastReplyCommand = 0;
    state.ReplyVerdict = 0;
    ArmTimerTmo(session, SlaveSilenceLimitMs);

    const bool deviceStayed = WaitForReply(session, command);
    state.SlaveProgressMode = false;
    if (!deviceStayed)
        return -1;  // no line; the timer runs out by itself

    if (session.TimerTmo->Enabled()) {
        session.TimerTmo->SetEnabled(false);
        if (state.LastReplyCommand == command)
            return state.LastReplyStatus;
    }
    session.Ui.LogLine("No Response!", Colour::Red, true);
    return -1;
}

void ConnectDevice(Session& session)
{
    session.Ui.ShowResult("Init Device...", Colour::Blue, true);
    const int result = InitTarget(session, false);
    if (result < 0) {
        session.Ui.ShowResult("Init Device...Fail!", Colour::Red, true);
        session.Ui.Outcome({CommandEnd::Failed, TargetCommand::Connect});
    } else {
        session.Ui.ShowResult("Init Device...Success!", Colour::Green, true);
        session.Ui.Outcome({CommandEnd::Succeeded, TargetCommand::Connect, result});
    }
    session.Ui.LogSeparator();
}
