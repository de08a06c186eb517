/*
 * Takes each input report, drops it unless it belongs to the wait in progress, and rebuilds the
 * 64-byte packet from it. The outcome goes into session.ReplyState, which WaitForReply polls
 * between turns of the event loop. In an ordinary exchange the data is captured first and the
 * reply is then judged against the address and length that ExchangeCommand stored before sending.
 * In a slave wait both steps are skipped, and progress replies restart the silence timer instead.
 * The text functions build the log lines and also serve callers outside the handler.
 */
#include "protocol/ReplyHandler.h"

#include "hid/HidController.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Longest line: "Erase Block -2147483648, FFFFFFFF ~ FFFFFFFF" + "..." + "Unknown Status...255".
constexpr std::size_t LineCapacity = 128;

// Formats into a fixed buffer and returns the length written (clamped to the buffer).
template <typename... Args>
std::size_t Format(char* out, std::size_t capacity, const char* format, Args... args)
{
    const int n = std::snprintf(out, capacity, format, args...);
    if (n < 0)
        return 0;
    // snprintf returns the length the whole text would have had: 200 characters into 128 bytes
    // give 127 here. LogReply relies on this to keep its second write inside the line.
    return static_cast<std::size_t>(n) < capacity ? static_cast<std::size_t>(n) : capacity - 1;
}

const char* KnownStatusText(std::uint8_t status)
{
    switch (status) {
    case 0: return "Success.";
    case 1: return "Packet checksum Error!";
    case 2: return "Device Init Fail!";
    case 3: return "Verify Error!";
    case 4: return "Access To BootLoader Address!";
    case 255: return "Unknown Command!";
    default: return nullptr;
    }
}

std::size_t FormatStatus(char* out, std::size_t capacity, std::uint8_t status)
{
    if (const char* text = KnownStatusText(status))
        return Format(out, capacity, "%s", text);
    return Format(out, capacity, "Unknown Status...%d", static_cast<int>(status));
}

// End addresses are signed sums of the zero-extended fields; %04X shows a
// negative one as its 32-bit pattern.
unsigned Hex(std::int64_t value)
{
    // A write of length 0 at address 0 ends at -1 and is shown as FFFFFFFF.
    return static_cast<std::uint32_t>(value);
}

std::size_t FormatDescription(char* out, std::size_t capacity, const std::uint8_t* packet, bool fullRange,
                              std::int32_t eraseBlockSize)
{
    // 64-bit values keep the end address from overflowing even with the largest 32-bit erase block
    // size.
    const std::int64_t address = PacketAddress(packet);
    const std::int64_t length = packet[PacketField::Length];
    const std::uint8_t command = packet[PacketField::Command];
    switch (command) {
    case CmdInit:
        return Format(out, capacity, "Init device");
    case CmdEraseBlock: {
        // A zero block size would divide by zero; the region never has one.
        const std::int64_t block = eraseBlockSize != 0 ? address / eraseBlockSize : 0;
        // With 512-byte blocks, address 0400 gives "Erase Block 2, 0400 ~ 05FF".
        return Format(out, capacity, "Erase Block %d, %04X ~ %04X", static_cast<int>(block), Hex(address),
                      Hex(address + eraseBlockSize - 1));
    }
    case CmdWrite:
        if (fullRange)
            return Format(out, capacity, "Write %04X ~ %04X", Hex(address), Hex(address + length - 1));
        // Slave progress replies take this form: their length has not been compared with any
        // command, so no end address is derived from it.
        return Format(out, capacity, "Write %04X ~ ...", Hex(address));
    case CmdRead:
        return Format(out, capacity, "Read %04X ~ %04X", Hex(address), Hex(address + length - 1));
    case CmdRestart:
        return Format(out, capacity, "End, Restart Device");
    case CmdSlaveDone:
        return Format(out, capacity, "Update Slave Finish");
    default:
        return Format(out, capacity, "Unknown command(%d)", static_cast<int>(command));
    }
}

// One log line: the packet's description, "..." and a reason, without the refresh flag.
void LogReply(Session& session, const CommandPacket& reply, bool fullRange, const char* reason, Colour colour)
{
    char line[LineCapacity];
    std::size_t n = FormatDescription(line, sizeof line, reply.data(), fullRange, session.FlashRegion.EraseBlockSize);
    // n is at most the capacity minus one, so there is room left for at least the terminator.
    n += Format(line + n, sizeof line - n, "...%s", reason);
    session.Ui.LogLine(std::string_view(line, n), colour, false);
}

void LogStatus(Session& session, const CommandPacket& reply, bool fullRange)
{
    // The longest text, "Access To BootLoader Address!", has 29 characters, so 32 bytes hold every
    // status uncut.
    char status[32];
    FormatStatus(status, sizeof status, reply[PacketField::Status]);
    LogReply(session, reply, fullRange, status, reply[PacketField::Status] == 0 ? Colour::Green : Colour::Red);
}

bool FitsInFlash(std::int32_t address, std::int32_t length)
{
    // The sum is taken in 32 bits so that it cannot wrap at 64 KB: 57 bytes at FFC7 end exactly at
    // the limit and pass, while at FFC8 they are refused. The first test keeps the copy from
    // reading past the packet's data bytes.
    return length <= PacketDataCapacity && address + length <= 0x10000;
}

// Read and write replies land in their capture buffers before any check, at
// the address they name, as long as they stay inside the 64 KB.
void CaptureReplyData(Session& session, const CommandPacket& reply)
{
    const std::int32_t address = PacketAddress(reply.data());
    const std::int32_t length = reply[PacketField::Length];
    // CapturedCommand and CapturedLength then keep the zeros ExchangeCommand gave them, which
    // shows that nothing was captured.
    if (!FitsInFlash(address, length))
        return;
    const std::uint8_t* data = reply.data() + PacketField::Data;
    const std::uint8_t command = reply[PacketField::Command];
    FlashBuffer* capture = nullptr;
    if (command == CmdWrite)
        capture = &session.WriteEchoCapture;
    else if (command == CmdRead && !session.CalibrationActive)
        capture = &session.ReadCapture;
    if (capture == nullptr)
        return;
    std::memcpy(capture->data() + address, data, static_cast<std::size_t>(length));
    ReplyStateInfo& state = session.ReplyState;
    state.CapturedCommand = command;
    state.CapturedAddress = static_cast<std::uint16_t>(address);
    state.CapturedLength = static_cast<std::uint8_t>(length);
}

// Checksum, address and length against the command in flight. Logs the first
// failure; the verdict is 1 only when all three pass.
bool JudgeReply(Session& session, const CommandPacket& reply)
{
    ReplyStateInfo& state = session.ReplyState;
    // Any nonzero verdict ends WaitForReply, and a negative one makes ExchangeCommand return -1
    // without a line of its own, because the reason is logged here.
    state.ReplyVerdict = -1;
    const char* failure = nullptr;
    // The checksum comes first because a damaged packet may also carry a wrong address or length,
    // and the log should name the cause.
    if (PacketChecksum(reply) != reply[PacketField::Checksum])
        failure = "Packet Checksum Fail!";
    else if (PacketAddress(reply.data()) != state.ExpectedAddress)
        failure = "Addr Error!";
    else if (reply[PacketField::Length] != state.ExpectedLength)
        failure = "Data Length Error!";
    if (failure != nullptr) {
        LogReply(session, reply, true, failure, Colour::Red);
        return false;
    }
    // The command code is not compared here; ExchangeCommand does that before it returns the
    // status.
    state.ReplyVerdict = 1;
    return true;
}

bool IsProgressCommand(std::uint8_t command)
{
    // Read and restart replies are left out, so they do not extend the silence window.
    return command == CmdInit || command == CmdEraseBlock || command == CmdWrite || command == CmdSlaveDone;
}

bool Ignored(Session& session, HidDevice& hidDev, std::uint8_t reportId, std::uint16_t size)
{
    const ReplyStateInfo& state = session.ReplyState;
    // The report ID arrives separately, so a full report has 63 bytes here. With neither wait flag
    // set, a late reply is dropped and cannot disturb the next exchange.
    return session.Loop.Terminated() || session.DownloadDevice == nullptr || &hidDev != session.DownloadDevice ||
           !(state.AwaitingReply || state.SlaveProgressMode) || reportId != DownloadReportID ||
           size != sizeof(CommandPacket) - 1;
}

}  // namespace

void HidCtrlDeviceData(Session& session, HidDevice& hidDev, std::uint8_t reportId, const std::uint8_t* data,
                       std::uint16_t size)
{
    if (Ignored(session, hidDev, reportId, size))
        return;
    CommandPacket reply;
    reply[PacketField::ReportID] = reportId;
    std::memcpy(reply.data() + 1, data, reply.size() - 1);

    ReplyStateInfo& state = session.ReplyState;
    const std::uint8_t command = reply[PacketField::Command];
    // Recorded before the checks, yet WaitForReply tests it only after the event pump returns,
    // when the verdict is set too.
    state.LastReplyCommand = command;
    state.LastReplyStatus = reply[PacketField::Status];

    const bool slaveProgress = state.SlaveProgressMode;
    if (slaveProgress) {
        // Other progress replies leave the verdict at 0, so the wait goes on until the slave
        // reports that it is done.
        if (command == CmdSlaveDone)
            state.ReplyVerdict = 1;
    } else {
        CaptureReplyData(session, reply);
        if (!JudgeReply(session, reply))
            return;
    }

    // Calibration reads stay out of the log unless they fail a check.
    if (!(session.CalibrationActive && command == CmdRead))
        LogStatus(session, reply, !slaveProgress);

    // During a slave update every progress reply buys another full silence window.
    if (slaveProgress && IsProgressCommand(command)) {
        // Off and on restarts the 5000 ms set by AwaitSlaveProgress. The final reply does this as
        // well, so the timer is still enabled when that function checks whether time ran out.
        session.TimerTmo->SetEnabled(false);
        session.TimerTmo->SetEnabled(true);
    }
}

std::string StatusText(std::uint8_t status)
{
    char text[32];
    // FormatStatus runs while the arguments are evaluated, so text is filled before the string
    // copies it.
    return std::string(text, FormatStatus(text, sizeof text, status));
}

std::string DescribePacket(const CommandPacket& packet, bool fullRange, std::int32_t eraseBlockSize)
{
    char text[LineCapacity];
    return std::string(text, FormatDescription(text, sizeof text, packet.data(), fullRange, eraseBlockSize));
}
