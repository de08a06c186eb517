#pragma once
// A back end of interfaces described field by field, for the cases no
// simulated device presents (odd report lengths, value capabilities, usages).
#include "hid/HidBackend.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class InfoBackend : public HidBackend {
public:
    std::vector<HidInterfaceInfo> Interfaces;

    std::vector<HidInterfaceInfo> Scan() override { return Interfaces; }
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo&, std::string&) override
    {
        return std::make_unique<Connection>();
    }
    void Watch(std::function<void()>) override {}

private:
    struct Connection : HidConnection {
        bool Write(const std::uint8_t*, std::size_t) override { return true; }
        bool SetFeature(const std::uint8_t*, std::size_t) override { return true; }
        void StartReading(std::function<void(const std::uint8_t*, std::size_t)>) override {}
    };
};

// An interface that passes the download capability test unless changed.
inline HidInterfaceInfo DownloadInfo(std::string path, std::uint16_t vendorId, std::uint16_t productId)
{
    HidInterfaceInfo info;
    info.Path = std::move(path);
    info.VendorID = vendorId;
    info.ProductID = productId;
    info.Caps = {0xFF00, 0x0001, 64, 64, 9};
    info.CapsValid = true;
    info.InputValueCaps = {{0x01FF, 5}};
    return info;
}
