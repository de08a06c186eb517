#pragma once
// A HID back end without interfaces, for tests that need a Session but no target.
#include "hid/HidBackend.h"

class NullHidBackend : public HidBackend {
public:
    std::vector<HidInterfaceInfo> Scan() override { return {}; }
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo&, std::string& error) override
    {
        error = "no interfaces";
        return nullptr;
    }
    void Watch(std::function<void()>) override {}
};
