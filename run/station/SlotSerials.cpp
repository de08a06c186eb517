#include "run/station/SlotSerials.h"

#include "image/HexReader.h"
#include "station/UnitSerialBook.h"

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
    if (grant.Result != Outcome::Fresh && grant.Result != Outcome::Kept) {
        message = grant.Message.empty() ? "no unit serial for this board" : grant.Message;
        return grant.Result == Outcome::NoLease ? Taken::Waiting : Taken::Refused;
    }
    serial = BoardSerial();
    serial.Number = grant.Number;
    serial.Text = UnitSerialText(field_, grant.Number);
    return Taken::Given;
}

std::function<std::string(FlashBuffer&)> SlotSerials::BoardImage(const std::string& holder, const BoardSerial& serial)
{
    return [shared = shared_, field = field_, holder, number = serial.Number, done = serial.Done](FlashBuffer& image) {
        std::lock_guard<std::mutex> lock(shared->Lock);
        std::string message;
        if (!shared->Book->MarkWritten(number, holder, message))
            return "unit serial " + std::to_string(number) + " not marked written: " + message;
        done->Written = true;
        FlashBuffer board;
        std::uint32_t checksum = 0;
        if (!MakeBoardImage(field, number, image, board, checksum))
            return "unit serial " + std::to_string(number) + " does not fit its field";
        image = board;
        done->Checksum = ChecksumText(checksum);
        return std::string();
    };
}

void SlotSerials::Left(const std::string& holder, const BoardSerial& serial)
{
    std::lock_guard<std::mutex> lock(shared_->Lock);
    if (serial.Done->Written)
        return;
    std::string message;
    shared_->Book->Release(serial.Number, holder, message);
}

bool SlotSerials::Written(const BoardSerial& serial, std::string& checksum)
{
    std::lock_guard<std::mutex> lock(shared_->Lock);
    checksum = serial.Done->Checksum;
    return serial.Done->Written;
}
