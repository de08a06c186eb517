#pragma once
// Counts the download commands that go out to the targets, for the summary
// of a run: every output report of the download protocol that was written,
// fillers not counted.
#include "hid/HidBackend.h"

#include <atomic>
#include <memory>

struct CommandCount {
    std::atomic<int> Sent{0};
};

// Whether an output report is a download command (not a filler).
bool IsDownloadCommand(const std::uint8_t* data, std::size_t length);

class CountingBackend : public HidBackend {
public:
    CountingBackend(std::unique_ptr<HidBackend> inner, std::shared_ptr<CommandCount> count);

    std::vector<HidInterfaceInfo> Scan() override;
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override;
    void Watch(std::function<void()> changed) override;

private:
    std::unique_ptr<HidBackend> inner_;
    std::shared_ptr<CommandCount> count_;
};
