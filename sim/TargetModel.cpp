/*
 * Plays the device side of a command protocol over a 64 KB flash image, and of the feature-report
 * handshake that precedes it. HandleCommand records a command, drops it when the target is stalled
 * or not yet entered, and otherwise executes it against the flash, alters the reply by the
 * scripted faults and passes it to ScheduleReply. Feature reports advance a nine-report sequence
 * that ends in EntryComplete, which either opens the way for commands or starts the slave progress
 * replies. Pending replies and progress steps belong to one stay on the bus, so OnDetached cancels
 * them. Nothing here locks, so calls and scheduled actions must share one thread.
 */
#include "sim/TargetModel.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr std::uint32_t FlashSize = 0x10000;
// Must stay a power of two, because EraseBlock turns it into an address mask.
constexpr std::uint32_t EraseBlockSize = 0x1000;
constexpr std::uint32_t BootLoaderStart = 0xF000;

constexpr std::uint8_t StatusSuccess = 0;
constexpr std::uint8_t StatusPacketError = 1;
constexpr std::uint8_t StatusVerifyError = 3;
constexpr std::uint8_t StatusBootLoaderAddress = 4;
constexpr std::uint8_t StatusUnknownCommand = 255;

// Entry sequences a target may be sent, as bits of a candidate set.
constexpr unsigned SeqBridge = 1;
// Separate bits, because one opening report can leave several tables possible until a later row
// tells them apart.
constexpr unsigned SeqDirect = 2;
constexpr unsigned SeqSlave = 4;
constexpr unsigned SeqAlt = 8;

bool AllZero(const std::uint8_t* data, std::size_t length)
{
    return std::all_of(data, data + length, [](std::uint8_t b) { return b == 0; });
}

// A data length of 1 to 57 bytes that stays inside the flash.
bool ValidSpan(const CommandPacket& command)
{
    // The sum is formed in 32 bits, so it cannot wrap at the end of the flash: address 0xFFF0 with
    // length 0x10 gives 0x10000 and passes, length 0x11 is refused.
    const std::uint32_t length = command[PacketField::Length];
    return length >= 1 && length <= static_cast<std::uint32_t>(PacketDataCapacity) &&
           PacketAddress(command.data()) + length <= FlashSize;
}

}  // namespace

TargetConfig DefaultTargetConfig(TargetMode mode, int variant, std::uint16_t vendorId, std::uint16_t productId)
{
    TargetConfig config;
    config.VendorID = vendorId;
    config.ProductID = productId;
    config.Mode = mode;
    config.Variant = variant;
    config.ProtectBootLoader = mode != TargetMode::ExtDownload;
    if (mode == TargetMode::OnBoard) {
        config.Bridge = BridgeUsage::Config;
        config.RequireEntry = true;
    }
    return config;
}

// Hooks.Schedule must be set, since it is called without a check; the other three hooks may be
// empty.
TargetModel::TargetModel(TargetConfig config, const DeviceTables& tables, Hooks hooks)
    : config_(std::move(config)), tables_(tables), hooks_(std::move(hooks)), alive_(std::make_shared<bool>(true))
{
    // Erased state. Program can only clear bits, so a new target has to start with all of them
    // set.
    flash_.fill(0xFF);
}

TargetModel::~TargetModel() = default;

// Leaves exchanges_ alone, so faults selected by exchange number keep counting from the model's
// creation, not from the last clearing.
void TargetModel::ClearRecords()
{
    commands_.clear();
    features_.clear();
}

void TargetModel::Later(std::uint32_t ms, Action action)
{
    // The weak pointer expires with the model. It has to be tested before epoch_, which is itself
    // a member and must not be read once the model is gone.
    std::weak_ptr<bool> alive = alive_;
    const std::uint32_t epoch = epoch_;
    hooks_.Schedule(ms, [this, alive, epoch, action = std::move(action)] {
        if (!alive.expired() && epoch == epoch_)
            action();
    });
}

// Flash contents, the exchange and restart counts and the I2C flag survive; only the entry, slave
// and stall state starts over.
void TargetModel::OnDetached()
{
    ++epoch_;
    entryStep_ = 0;
    entryCandidates_ = 0;
    entryClean_ = false;
    entered_ = false;
    slaveRunning_ = false;
    stalled_ = false;
}

// ---- protocol commands ----

void TargetModel::OnOutputReport(const std::uint8_t* data, std::size_t length)
{
    if (length < sizeof(CommandPacket) || data[PacketField::ReportID] != DownloadReportID)
        return;
    if (data[PacketField::Command] == CmdFiller) {
        // Counted twice: this counter sets the reply delay and survives ClearRecords, while the
        // count in the record is for whoever inspects Commands().
        ++fillersSinceCommand_;
        if (!commands_.empty())
            ++commands_.back().Fillers;
        return;
    }
    HandleCommand(data);
}

void TargetModel::HandleCommand(const std::uint8_t* data)
{
    ReceivedCommand received;
    std::memcpy(received.Packet.data(), data, received.Packet.size());
    // Numbered and recorded before any check, so commands that are stalled, ignored or damaged
    // also use up an exchange number.
    received.Exchange = ++exchanges_;
    commands_.push_back(received);
    fillersSinceCommand_ = 0;

    const CommandPacket& command = received.Packet;
    const std::uint8_t code = command[PacketField::Command];
    // Comes before the entry check, so a stall fault can take hold even while the target is still
    // ignoring commands.
    if (Stalled(received.Exchange, code))
        return;
    // Still in its touch firmware: the download protocol is not listened to.
    if (config_.RequireEntry && !entered_)
        return;

    Reply reply;
    CommandPacket& packet = reply.Packet;
    packet[PacketField::ReportID] = DownloadReportID;
    packet[PacketField::Command] = code;
    packet[PacketField::AddressLow] = command[PacketField::AddressLow];
    packet[PacketField::AddressHigh] = command[PacketField::AddressHigh];
    packet[PacketField::Length] = command[PacketField::Length];
    // A damaged command is answered but not executed: the flash stays as it was and a damaged
    // restart does not restart the target.
    if (PacketChecksum(command) != command[PacketField::Checksum]) {
        packet[PacketField::Status] = StatusPacketError;
    } else {
        packet[PacketField::Status] = Execute(command, packet);
        if (code == CmdRestart)
            reply.RestartTenths = command[PacketField::Status];
        reply.Restart = code == CmdRestart;
    }
    packet[PacketField::Checksum] = PacketChecksum(packet);

    bool unplug = false;
    ApplyFaults(received.Exchange, code, reply, unplug);
    // The command has already been executed by now, so an unplugged target keeps the erase or
    // write and just never answers.
    if (unplug) {
        Detach();
        return;
    }
    ScheduleReply(std::move(reply));
}

std::uint8_t TargetModel::Execute(const CommandPacket& command, CommandPacket& reply)
{
    switch (command[PacketField::Command]) {
    case CmdInit:
        i2cFlag_ = command[PacketField::Status];
        return StatusSuccess;
    case CmdEraseBlock:
        return EraseBlock(PacketAddress(command.data()));
    case CmdWrite:
        return Program(command, reply);
    case CmdRead:
        return ReadBack(command, reply);
    case CmdRestart:
        return StatusSuccess;
    default:
        return StatusUnknownCommand;
    }
}

bool TargetModel::Protected(std::uint32_t address) const
{
    // Reaches from the boot loader's start to the end of the flash. As that start lies on an erase
    // block boundary, EraseBlock may test the address before rounding it down.
    return config_.ProtectBootLoader && address >= BootLoaderStart;
}

std::uint8_t TargetModel::EraseBlock(std::uint16_t address)
{
    if (Protected(address))
        return StatusBootLoaderAddress;
    // Any address inside a block selects the whole block: 0x8123 gives 0x8000, and 0x8000 to
    // 0x8FFF are erased.
    const std::uint32_t start = address & ~(EraseBlockSize - 1);
    std::fill_n(flash_.begin() + start, EraseBlockSize, std::uint8_t{0xFF});
    return StatusSuccess;
}

std::uint8_t TargetModel::Program(const CommandPacket& command, CommandPacket& reply)
{
    if (!ValidSpan(command))
        return StatusPacketError;
    const std::uint32_t address = PacketAddress(command.data());
    const std::uint32_t length = command[PacketField::Length];
    // Testing the last byte catches a write that begins below the boot loader and runs into it:
    // 0xEFF0 with length 0x20 ends at 0xF00F and is refused before any cell changes.
    if (Protected(address + length - 1))
        return StatusBootLoaderAddress;
    // NOR flash: programming only clears bits; the echo is what the cells hold now.
    for (std::uint32_t i = 0; i < length; ++i) {
        // A cell holding 0xF0 that is written with 0x3C becomes 0x30, and the echo shows the
        // sender that the block was not erased first.
        flash_[address + i] &= command[PacketField::Data + i];
        reply[PacketField::Data + i] = flash_[address + i];
    }
    return StatusSuccess;
}

std::uint8_t TargetModel::ReadBack(const CommandPacket& command, CommandPacket& reply)
{
    if (!ValidSpan(command))
        return StatusPacketError;
    const std::uint32_t address = PacketAddress(command.data());
    const std::uint32_t length = command[PacketField::Length];
    // The flash contents go into the reply before the comparison, so a failed verify still returns
    // what is really there.
    std::memcpy(reply.data() + PacketField::Data, flash_.data() + address, length);
    const std::uint8_t* expected = command.data() + PacketField::Data;
    // With this setting a verify against all-zero data cannot be told from a plain read and
    // succeeds whatever the flash holds.
    if (config_.ZeroReadIsPlain && AllZero(expected, length))
        return StatusSuccess;
    return std::memcmp(expected, flash_.data() + address, length) == 0 ? StatusSuccess : StatusVerifyError;
}

bool TargetModel::Matches(const TargetFault& fault, int exchange, std::uint8_t command)
{
    return (fault.Exchange == 0 || fault.Exchange == exchange) && (fault.Command == 0 || fault.Command == command);
}

bool TargetModel::Stalled(int exchange, std::uint8_t command)
{
    // The flag latches: removing the fault through MutableConfig does not end the stall, leaving
    // the bus does.
    for (const TargetFault& fault : config_.Faults)
        if (fault.Kind == FaultKind::Stall && Matches(fault, exchange, command))
            stalled_ = true;
    return stalled_;
}

// Matching faults add up in list order: delays are summed, and of two Status faults the later one
// wins. They change the reply, not what the command did, so a restart still happens under a false
// status.
void TargetModel::ApplyFaults(int exchange, std::uint8_t command, Reply& reply, bool& unplug)
{
    CommandPacket& packet = reply.Packet;
    bool badChecksum = false;
    for (const TargetFault& fault : config_.Faults) {
        if (!Matches(fault, exchange, command))
            continue;
        switch (fault.Kind) {
        case FaultKind::NoReply:
            reply.Send = false;
            break;
        case FaultKind::BadChecksum:
            badChecksum = true;
            break;
        case FaultKind::WrongAddress:
            SetPacketAddress(packet, static_cast<std::uint16_t>(PacketAddress(packet.data()) + 1));
            break;
        case FaultKind::WrongLength:
            ++packet[PacketField::Length];
            break;
        case FaultKind::Status:
            packet[PacketField::Status] = fault.Value;
            break;
        case FaultKind::OtherCommand:
            packet[PacketField::Command] = fault.Value;
            break;
        case FaultKind::Late:
            reply.ExtraDelayMs += fault.DelayMs;
            break;
        case FaultKind::Unplug:
            unplug = true;
            break;
        // Already dealt with by Stalled, which drops the command before a reply exists.
        case FaultKind::Stall:
            break;
        }
    }
    // Recomputed so that a reply with a scripted wrong field still has a valid checksum and fails
    // for that field alone. The checksum fault comes last, or this line would undo it.
    packet[PacketField::Checksum] = PacketChecksum(packet);
    if (badChecksum)
        ++packet[PacketField::Checksum];
}

// The reply time depends on the fillers that follow the command; they are
// written right after it, so they are counted one scheduler turn later.
void TargetModel::ScheduleReply(Reply reply)
{
    Later(0, [this, reply] {
        const auto& extra = config_.PacingExtraMs;
        std::uint32_t delay = config_.LatencyMs + reply.ExtraDelayMs;
        // With a latency of 1 and extras of 3, 1, 0, 1, no filler gives 4 ms, two give 1 ms, and
        // five use the last entry and give 2 ms.
        if (!extra.empty())
            delay += extra[std::min<std::size_t>(static_cast<std::size_t>(fillersSinceCommand_), extra.size() - 1)];
        Later(delay, [this, reply] {
            if (reply.Send)
                SendInput(reply.Packet);
            // Does not depend on Send: when the reply to a restart is lost, the target restarts
            // all the same.
            if (reply.Restart)
                Later(config_.RestartDetachMs, [this, tenths = reply.RestartTenths] { Restart(tenths); });
        });
    });
}

void TargetModel::SendInput(const CommandPacket& packet)
{
    if (hooks_.SendInput)
        hooks_.SendInput(packet.data(), packet.size());
}

void TargetModel::Detach()
{
    if (hooks_.Detach)
        hooks_.Detach();  // the transport calls OnDetached
    else
        OnDetached();
}

// Off the bus for the given tenths of a second, then back with the new firmware.
void TargetModel::Restart(std::uint8_t tenths)
{
    ++restarts_;
    Detach();
    // Not sent through Later, so another detach in the meantime does not cancel the return; only
    // the end of the model does. A value of 30 brings the target back after 3000 ms.
    std::weak_ptr<bool> alive = alive_;
    hooks_.Schedule(static_cast<std::uint32_t>(tenths) * 100, [this, alive] {
        if (!alive.expired() && hooks_.Attach)
            hooks_.Attach();
    });
}

// ---- download-mode entry ----

bool TargetModel::RefusedRow(int row) const
{
    const auto& rows = config_.RefuseFeatureRows;
    return std::find(rows.begin(), rows.end(), row) != rows.end();
}

// Returns null when this mode or variant has no entry sequence, and every feature report is then
// refused. The bridge port has its own opening whatever the variant; variant 1 starts with two
// tables in question.
const FeatureReport* TargetModel::OpeningFor(TargetPort port, unsigned& candidates) const
{
    candidates = 0;
    if (config_.Mode != TargetMode::OnBoard)
        return nullptr;
    if (port == TargetPort::Bridge) {
        candidates = SeqBridge;
        return &tables_.BridgeOpeningReport;
    }
    if (config_.Variant == 1)
        candidates = SeqDirect | SeqSlave;
    else if (config_.Variant == 2)
        candidates = SeqAlt;
    else
        return nullptr;
    return &tables_.DirectOpeningReport;
}

const EntrySequence& TargetModel::SequenceOf(unsigned bit) const
{
    switch (bit) {
    case SeqBridge:
        return tables_.BridgeEntrySequence;
    case SeqDirect:
        return tables_.DirectEntrySequence;
    case SeqSlave:
        return tables_.SlaveEntrySequence;
    default:
        return tables_.AltEntrySequence;
    }
}

bool TargetModel::OnFeatureReport(TargetPort port, const std::uint8_t* data, std::size_t length)
{
    ReceivedFeature received;
    received.Port = port;
    received.Length = length;
    // A short report is recorded padded with zeros and a long one cut off. Length keeps the true
    // size, and the size test below stops either from being accepted.
    std::memcpy(received.Report.data(), data, std::min(length, received.Report.size()));
    received.Accepted = length == received.Report.size() && FeatureAccepted(port, received.Report);
    features_.push_back(received);
    return received.Accepted;
}

// The opening report (re)starts the sequence; each following report must be
// the next row of one of the tables still in question. A refused row is
// counted all the same, so the rows after it are judged by their own place;
// the target enters its new mode only when all nine were accepted.
bool TargetModel::FeatureAccepted(TargetPort port, const FeatureReport& report)
{
    unsigned candidates = 0;
    const FeatureReport* opening = OpeningFor(port, candidates);
    if (opening == nullptr)
        return false;
    // Checked before the step, so an opening report in the middle of a sequence starts it afresh
    // and forgets earlier refusals.
    if (report == *opening) {
        if (RefusedRow(0)) {
            entryStep_ = 0;
            return false;
        }
        entryPort_ = port;
        entryStep_ = 1;
        entryCandidates_ = candidates;
        entryClean_ = true;
        return true;
    }
    // A report out of sequence or from the other port is refused without disturbing the sequence
    // under way.
    if (entryStep_ < 1 || entryStep_ > 8 || port != entryPort_)
        return false;

    const int row = entryStep_++;
    unsigned matching = 0;
    for (unsigned bit : {SeqBridge, SeqDirect, SeqSlave, SeqAlt})
        if ((entryCandidates_ & bit) && SequenceOf(bit)[static_cast<std::size_t>(row - 1)] == report)
            matching |= bit;
    const bool accepted = matching != 0 && !RefusedRow(row);
    // Narrows the choice: from direct and slave (2 | 4 = 6), a row found only in the slave table
    // leaves 4. A row matching no table keeps the set, so later rows can still be accepted, though
    // entryClean_ now bars completion.
    if (matching != 0)
        entryCandidates_ = matching;
    entryClean_ = entryClean_ && accepted;
    if (row == 8) {
        entryStep_ = 0;
        if (entryClean_)
            EntryComplete();
    }
    return accepted;
}

void TargetModel::EntryComplete()
{
    // An exact comparison, so the slave update starts only when the rows ruled out the direct
    // table; if both remain, the target enters download mode. The slave path leaves entered_
    // unset.
    if (entryCandidates_ == SeqSlave) {
        slaveRunning_ = true;
        Later(config_.SlaveSpacingMs, [this] { SlaveStep(1); });
        return;
    }
    entered_ = true;
}

// Progress replies of the slave update: init, erase, write, ... then the finish.
void TargetModel::SlaveStep(int step)
{
    CommandPacket packet{};
    packet[PacketField::ReportID] = DownloadReportID;
    // With a count of 6, steps 1 to 6 report progress and step 7 finishes. A count of 0 finishes
    // at once.
    if (step > config_.SlaveProgressCount) {
        packet[PacketField::Command] = CmdSlaveDone;
        packet[PacketField::Status] = config_.SlaveDoneStatus;
        slaveRunning_ = false;
    } else {
        static constexpr std::uint8_t progress[] = {CmdInit, CmdEraseBlock, CmdWrite};
        const int index = (step - 1) % 3;
        packet[PacketField::Command] = progress[index];
        // The address moves up one block every three steps: steps 1 to 3 report 0x8000, steps 4 to
        // 6 report 0x9000. The flash itself is not touched.
        SetPacketAddress(packet, static_cast<std::uint16_t>(0x8000 + ((step - 1) / 3) * EraseBlockSize));
        packet[PacketField::Length] = progress[index] == CmdWrite ? PacketDataCapacity : 0;
        // Each step schedules the next through Later, so a detach ends the chain.
        Later(config_.SlaveSpacingMs, [this, step] { SlaveStep(step + 1); });
    }
    packet[PacketField::Checksum] = PacketChecksum(packet);
    SendInput(packet);
}
