/*
 * Gives boards their unit serials from one book shared by the attempts, under one lock. Take
 * reserves a number; the gate, run before the erase, settles which number the board gets, puts it
 * in the image and marks it written. The gate reports through the Done state it shares with the
 * caller's BoardSerial, from which Settle, Written and Left read afterwards. Left gives back a
 * number that was never marked written.
 */
#include "run/station/SlotSerials.h"

#include "image/HexReader.h"
#include "station/UnitSerialBook.h"

#include <cstdio>

SlotSerials::SlotSerials(const UnitSerialField& field, std::shared_ptr<Shared> shared)
    : field_(field), shared_(std::move(shared))
{
}

SlotSerials::~SlotSerials() = default;

std::unique_ptr<SlotSerials> SlotSerials::Open(const UnitSerialField& field, const std::string& path,
                                               std::string& message, UnitSerialLeaseSource* leases)
{
    auto shared = std::make_shared<Shared>();
    shared->Book = UnitSerialBook::Open(path, leases, message);
    if (!shared->Book)
        return nullptr;
    return std::unique_ptr<SlotSerials>(new SlotSerials(field, std::move(shared)));
}

SlotSerials::Taken SlotSerials::Take(const std::string& holder, const std::string& job, const std::string& usbSerial,
                       BoardSerial& serial, std::string& message)
{
    UnitSerialGrant grant;
    {
        std::lock_guard<std::mutex> lock(shared_->Lock);
        grant = shared_->Book->Take(field_, {holder, job, usbSerial, std::nullopt});
    }
    using Outcome = UnitSerialGrant::Outcome;
    // Only these two outcomes carry a number. A missing lease is reported as Waiting, and the rest
    // as Refused.
    if (grant.Result != Outcome::Fresh && grant.Result != Outcome::Kept) {
        message = grant.Message.empty() ? "no unit serial for this board" : grant.Message;
        return grant.Result == Outcome::NoLease ? Taken::Waiting : Taken::Refused;
    }
    serial = BoardSerial();
    serial.Number = grant.Number;
    serial.Text = UnitSerialText(field_, grant.Number);
    serial.Done->Number = grant.Number;
    return Taken::Given;
}

namespace {

std::string AddressText(std::uint32_t address)
{
    // Masking to 16 bits keeps the text at six characters plus the terminator, within the buffer:
    // 0x1FFF0 prints as "0xFFF0".
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(address & 0xFFFF));
    return text;
}

}  // namespace

EraseGate SlotSerials::Gate(const std::string& holder, const std::string& job, const BoardSerial& serial,
                            bool readBack)
{
    // Captures the shared book and a copy of the field instead of this object, so the gate does
    // not depend on how long the SlotSerials lives.
    return [shared = shared_, field = field_, holder, job, done = serial.Done, readBack](EraseGateBoard& board) {
        std::int64_t number = 0;
        bool written = false;
        {
            // Held only for the copy: reading the flash below would otherwise keep the other
            // boards from the book.
            std::lock_guard<std::mutex> lock(shared->Lock);
            number = done->Number;
            written = done->Written;
        }
        // Retries keep the number an earlier attempt wrote; only the first
        // attempt at the gate asks the board.
        if (readBack && !written) {
            FlashBuffer flash;
            flash.fill(0xFF);
            if (!board.ReadFlash(static_cast<std::uint16_t>(field.Address), static_cast<int>(UnitSerialWidth(field)),
                                 flash))
                return "cannot read the unit serial field at " + AddressText(field.Address);
            const std::optional<std::int64_t> inFlash = DecodeUnitSerial(field, flash);
            // Given 120 with a field of 100 to 199, a board that holds 117 has the book asked for
            // 117. A number outside the range, or one equal to that given, changes nothing.
            if (inFlash && *inFlash != number && *inFlash >= field.First && *inFlash <= field.Last) {
                std::lock_guard<std::mutex> lock(shared->Lock);
                // Kept when this book wrote it into a board without a USB
                // serial; the number given goes back either way.
                const UnitSerialGrant grant = shared->Book->Take(field, {holder, job, "", inFlash});
                if (grant.Result != UnitSerialGrant::Outcome::Kept && grant.Result != UnitSerialGrant::Outcome::Fresh)
                    return grant.Message.empty() ? std::string("no unit serial for this board") : grant.Message;
                number = grant.Number;
                done->Number = number;
            }
        }
        FlashBuffer copy;
        std::uint32_t checksum = 0;
        if (!MakeBoardImage(field, number, board.Image(), copy, checksum))
            return "unit serial " + std::to_string(number) + " does not fit its field";
        // The number is marked before the image is replaced. If marking fails, the attempt stops
        // with the board's image unchanged and Written still false, so Left can release the
        // number.
        std::lock_guard<std::mutex> lock(shared->Lock);
        std::string message;
        if (!shared->Book->MarkWritten(number, holder, message))
            return "unit serial " + std::to_string(number) + " not marked written: " + message;
        done->Written = true;
        done->Checksum = ChecksumText(checksum);
        board.Image() = copy;
        return std::string();
    };
}

void SlotSerials::Left(const std::string& holder, const BoardSerial& serial)
{
    std::lock_guard<std::mutex> lock(shared_->Lock);
    // A written number stays taken, even if the attempt failed after the gate.
    if (serial.Done->Written)
        return;
    std::string message;
    shared_->Book->Release(serial.Done->Number, holder, message);
}

bool SlotSerials::Written(const BoardSerial& serial, std::string& checksum)
{
    std::lock_guard<std::mutex> lock(shared_->Lock);
    checksum = serial.Done->Checksum;
    return serial.Done->Written;
}

// Takes over a number that the gate changed and returns true for that; a second call finds both
// equal and returns false.
bool SlotSerials::Settle(BoardSerial& serial)
{
    std::lock_guard<std::mutex> lock(shared_->Lock);
    if (serial.Done->Number == serial.Number)
        return false;
    serial.Number = serial.Done->Number;
    serial.Text = UnitSerialText(field_, serial.Number);
    return true;
}
