// Strings that cost device I/O (Windows' product and serial requests, which
// can block for seconds) are read once per arrival, only for the devices
// the tables name, and never on the event loop once it runs: a board
// plugged in while another one is written to costs that write nothing.
#include "hid/DeferredStrings.h"

#include "core/EventQueueLoop.h"
#include "device/DeviceChange.h"
#include "device/DeviceTables.h"
#include "device/FlashRegion.h"
#include "fakes/FakeOperator.h"
#include "hid/HidController.h"
#include "operations/Passes.h"
#include "protocol/ReplyHandler.h"
#include "sim/SimBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The system's string requests: they block while held, as on a device that
// does not answer.
class BlockingStrings {
public:
    bool Read(const std::string& path, std::string& product, std::string& serial)
    {
        std::unique_lock lock(mutex_);
        ++reads_[path];
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        --waiting_;
        product = "Board at " + path;
        serial = "S-" + path;
        return true;
    }
    void Hold()
    {
        std::lock_guard guard(mutex_);
        held_ = true;
    }
    void Release()
    {
        std::lock_guard guard(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    int Reads(const std::string& path)
    {
        std::lock_guard guard(mutex_);
        return reads_[path];
    }
    int TotalReads()
    {
        std::lock_guard guard(mutex_);
        int total = 0;
        for (const auto& [path, n] : reads_)
            total += n;
        return total;
    }
    // Whether a string request is held, once the reading thread has got to
    // it: the thread is started by the plug, and on a busy machine it may not
    // have run yet when the pass ends.
    bool Waiting()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> reads_;
    int waiting_ = 0;
    bool held_ = false;
};

// Windows sends one notice per collection of a device: three here for each
// plug change of the simulated targets. Counts the scans.
class NoticePerCollection : public HidBackend {
public:
    explicit NoticePerCollection(std::unique_ptr<HidBackend> inner) : inner_(std::move(inner)) {}
    std::vector<HidInterfaceInfo> Scan() override
    {
        ++Scans;
        return inner_->Scan();
    }
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override
    {
        return inner_->Open(info, error);
    }
    void Watch(std::function<void()> changed) override
    {
        inner_->Watch([changed] {
            for (int i = 0; i < 3; ++i)
                changed();
        });
    }
    std::atomic<int> Scans{0};

private:
    std::unique_ptr<HidBackend> inner_;
};

constexpr std::uint16_t UnlistedVendor = 0x1234;

// The tool on simulated targets as the window wires it, its back end
// wrapped as the Windows one is.
class DeferredStringsTest : public testing::Test {
protected:
    DeferredStringsTest()
    {
        auto sim = std::make_unique<SimBackend>(Loop);
        Sim = sim.get();
        First = Sim->AddTarget(DefaultTargetConfig(TargetMode::ExtDownload, 0, 0xFFF0, 0x4701), Tables);
        Second = Sim->AddTarget(DefaultTargetConfig(TargetMode::ExtDownload, 0, 0xFFF0, 0x4701), Tables);
        Unlisted = Sim->AddTarget(DefaultTargetConfig(TargetMode::ExtDownload, 0, UnlistedVendor, 0x0001), Tables);
        Sim->Unplug(Second);
        auto counted = std::make_unique<NoticePerCollection>(std::move(sim));
        Counted = counted.get();
        auto deferred = std::make_unique<DeferredStrings>(
            std::move(counted),
            [this](const std::string& path, std::string& product, std::string& serial) {
                return Strings.Read(path, product, serial);
            },
            [](std::uint16_t vendorId, std::uint16_t) { return vendorId != UnlistedVendor; });
        Hid = std::make_unique<HidController>(Loop, std::move(deferred));
        Run = std::make_unique<Session>(Ui, Loop, *Hid, Tables);
        Hid->OnDeviceChange = [this] { HidCtrlDeviceChange(*Run); };
        Hid->OnDeviceData = [this](HidDevice& device, std::uint8_t id, const std::uint8_t* data, std::uint16_t size) {
            HidCtrlDeviceData(*Run, device, id, data, size);
        };
        Ui.Mode = ExtDownload;
        Loop.RunUntil([this] { return !Ui.Results.empty(); });
    }

    ~DeferredStringsTest() override { Strings.Release(); }

    // Runs the loop until pred holds: the strings' thread posts to it from
    // outside, which the manual clock's loop does not wait for.
    bool RunUntilFromOutside(const std::function<bool()>& pred)
    {
        for (int i = 0; i < 500 && !pred(); ++i) {
            Loop.RunUntil(pred, 10);
            if (!pred())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred();
    }

    std::vector<std::string> Listed(std::uint16_t vendorId)
    {
        std::vector<std::string> names;
        Hid->Enumerate([&](HidDevice& device, int) {
            if (device.VendorID() == vendorId)
                names.push_back(device.Info().Name + "|" + device.Info().Serial);
            return true;
        });
        return names;
    }

    const DeviceTables& Tables = BuiltInDeviceTables();
    EventQueueLoop Loop{EventQueueLoop::Clock::Manual};
    FakeOperator Ui;
    BlockingStrings Strings;
    SimBackend* Sim = nullptr;
    NoticePerCollection* Counted = nullptr;
    SimHandle First{}, Second{}, Unlisted{};
    std::unique_ptr<HidController> Hid;
    std::unique_ptr<Session> Run;
};

TEST_F(DeferredStringsTest, TheFirstListingHasTheStringsOfTheTablesDevicesOnly)
{
    // Read before the loop watches anything: a listing shows them at once.
    const auto listed = Listed(0xFFF0);
    ASSERT_FALSE(listed.empty());
    for (const auto& entry : listed)
        EXPECT_EQ(entry.rfind("Board at ", 0), 0u) << entry;
    const auto unlisted = Listed(UnlistedVendor);
    ASSERT_FALSE(unlisted.empty()) << "a device outside the tables is still listed";
    Hid->Enumerate([&](HidDevice& device, int) {
        if (device.VendorID() == UnlistedVendor) {
            EXPECT_EQ(Strings.Reads(device.Path()), 0) << "no request to a device outside the tables";
        }
        return true;
    });
}

TEST_F(DeferredStringsTest, ABoardPluggedInDuringAWritePassCostsItNothingAndIsReadOnce)
{
    const int readsBefore = Strings.TotalReads();
    const int listedBefore = static_cast<int>(Listed(0xFFF0).size());
    FlashBuffer image{};
    for (std::size_t a = 0; a < image.size(); ++a)
        image[a] = static_cast<std::uint8_t>(a * 13 + 1);
    Run->FlashImage = image;
    ASSERT_TRUE(Run->DownloadDevice != nullptr) << "the first board is the target";

    // The second board's strings do not come while the pass runs.
    Strings.Hold();
    int scansAtPlug = 0;
    Loop.PostDelayed(30, [&] {
        scansAtPlug = Counted->Scans;
        Sim->Plug(Second);
    });
    std::atomic<bool> passDone{false};
    std::atomic<bool> watchdogFired{false};
    std::thread watchdog([&] {
        // Only for a pass that the read holds up: it would never end.
        for (int i = 0; i < 1000 && !passDone; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!passDone) {
            watchdogFired = true;
            Strings.Release();
        }
    });
    const std::uint32_t start = Loop.TickCount();
    const bool written = WritePass(*Run, RegionForMode(ExtDownload));
    const std::uint32_t took = Loop.TickCount() - start;
    passDone = true;
    watchdog.join();

    EXPECT_TRUE(written);
    EXPECT_FALSE(watchdogFired) << "the pass waited for the string requests";
    EXPECT_GT(took, 30u) << "the board came during the pass";
    EXPECT_TRUE(Strings.Waiting()) << "the second board's strings are being read meanwhile";
    EXPECT_EQ(Counted->Scans - scansAtPlug, 1) << "three notices of one plug event, one scan";
    EXPECT_EQ(static_cast<int>(Listed(0xFFF0).size()), listedBefore) << "listed once its strings are in";

    Strings.Release();
    ASSERT_TRUE(RunUntilFromOutside([&] { return static_cast<int>(Listed(0xFFF0).size()) > listedBefore; }));
    for (const auto& entry : Listed(0xFFF0))
        EXPECT_EQ(entry.rfind("Board at ", 0), 0u) << entry;
    // More notices and scans: nothing read again.
    Sim->Unplug(Unlisted);
    Sim->Plug(Unlisted);
    Loop.RunUntil([] { return false; }, 100);
    EXPECT_EQ(Strings.TotalReads() - readsBefore, static_cast<int>(Listed(0xFFF0).size()) - listedBefore)
        << "one read per interface of the new board";
}

}  // namespace
