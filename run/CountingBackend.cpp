#include "run/CountingBackend.h"

#include "protocol/CommandPacket.h"

#include <utility>

namespace {

class CountingConnection : public HidConnection {
public:
    CountingConnection(std::unique_ptr<HidConnection> inner, std::shared_ptr<CommandCount> count)
        : inner_(std::move(inner)), count_(std::move(count))
    {
    }

    bool Write(const std::uint8_t* data, std::size_t length) override
    {
        const bool written = inner_->Write(data, length);
        if (written && IsDownloadCommand(data, length))
            ++count_->Sent;
        return written;
    }
    bool SetFeature(const std::uint8_t* data, std::size_t length) override { return inner_->SetFeature(data, length); }
    void StartReading(std::function<void(const std::uint8_t*, std::size_t)> sink) override
    {
        inner_->StartReading(std::move(sink));
    }

private:
    std::unique_ptr<HidConnection> inner_;
    std::shared_ptr<CommandCount> count_;
};

}  // namespace

bool IsDownloadCommand(const std::uint8_t* data, std::size_t length)
{
    return length == sizeof(CommandPacket) && data[PacketField::ReportID] == DownloadReportID &&
           data[PacketField::Command] != CmdFiller;
}

CountingBackend::CountingBackend(std::unique_ptr<HidBackend> inner, std::shared_ptr<CommandCount> count)
    : inner_(std::move(inner)), count_(std::move(count))
{
}

std::vector<HidInterfaceInfo> CountingBackend::Scan()
{
    return inner_->Scan();
}

std::unique_ptr<HidConnection> CountingBackend::Open(const HidInterfaceInfo& info, std::string& error)
{
    auto connection = inner_->Open(info, error);
    if (!connection)
        return nullptr;
    return std::make_unique<CountingConnection>(std::move(connection), count_);
}

void CountingBackend::Watch(std::function<void()> changed)
{
    inner_->Watch(std::move(changed));
}
