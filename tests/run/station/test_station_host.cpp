// The station host as both programs use it: the job opened and checked, the
// records opened, simulated boards served on a thread of their own, and the
// station run until the boards asked for are done.
#include "run/RunStatus.h"
#include "run/station/StationHost.h"
#include "run/station/StationLine.h"
#include "station/Records.h"
#include "station/Sha256.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string ExtHex = SamplePath("ext-demo.hex");

struct Host : testing::Test {
    std::filesystem::path dir;
    StationOptions options;
    Job job;

    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() /
              ("qz47-host-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(testing::UnitTest::GetInstance()->random_seed()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        // Beside the job: on Windows the samples' folder, as a path without a drive, would take the job's.
        const std::filesystem::path hex = dir / "ext-demo.hex";
        std::filesystem::copy_file(ExtHex, hex);
        job.Name = "fw";
        job.HexFile = hex.string();
        job.ImageChecksum = "00BF-317D";
        ASSERT_TRUE(Sha256OfFile(job.HexFile, job.FileSha256));
        job.Mode = 0;
        job.Station = "bench";
        job.OperatorName = "ann";
        options.JobFile = (dir / "fw.job").string();
        options.Database = (dir / "records.sqlite").string();
        options.Simulate.Scenario = "ext:latency=0+ext:latency=0";
        WriteTheJob();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void WriteTheJob()
    {
        std::string message;
        ASSERT_TRUE(WriteJob(options.JobFile, job, message)) << message;
    }
    std::vector<AttemptRecord> Rows()
    {
        std::string message;
        auto records = RecordStore::Open(options.Database, message);
        EXPECT_TRUE(records) << message;
        std::vector<AttemptRecord> rows;
        if (records)
            EXPECT_TRUE(records->Query({}, rows, message)) << message;
        return rows;
    }
};

// Runs the station until the boards asked for are done. Without the swaps it
// would wait for boards for ever: it is stopped after 30 s, and ends interrupted.
int RunUntilDone(StationHost& host)
{
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = !ended;
        host.Loop().Post([] {});
    });
    const int exit = host.Run(stop);
    ended = true;
    watchdog.join();
    return exit;
}

// Two slots whose boards are swapped for new ones: every board done is a
// row of its own, each board (serial number) once, and the station ends
// with the boards asked for, not one more (an odd number: the other slot
// has its next board in when the last one passes).
TEST_F(Host, RunsTheBoardsAskedForAndRecordsEach)
{
    options.SimulateSwapMs = 50;
    options.Boards = 5;
    StationHost host;
    std::string message;
    int status = -1;
    ASSERT_TRUE(host.Open(options, message, status)) << message;
    EXPECT_EQ(status, ExitOk);
    EXPECT_EQ(host.DatabasePath(), options.Database);
    std::vector<StationEvent> events;
    host.OnEvent = [&](const StationEvent& event) { events.push_back(event); };
    const int exit = RunUntilDone(host);
    ASSERT_EQ(exit, ExitOk) << "the boards asked for were not done (no swaps?)";

    const StationCounts& counts = host.Engine().Model().Counts();
    EXPECT_EQ(counts.Passed, 5);
    EXPECT_EQ(counts.Failed, 0);
    const auto rows = Rows();
    EXPECT_EQ(static_cast<int>(rows.size()), counts.Passed);
    std::set<std::string> serials;
    for (const AttemptRecord& row : rows) {
        EXPECT_TRUE(row.Success) << row.Reason;
        EXPECT_EQ(row.Job, "fw");
        EXPECT_EQ(row.OperatorName, "ann");
        EXPECT_TRUE(serials.insert(row.Serial).second) << row.Serial << " recorded twice";
    }
    const auto passes = std::count_if(events.begin(), events.end(),
                                      [](const StationEvent& e) { return e.What == StationEvent::Kind::Passed; });
    EXPECT_EQ(passes, counts.Passed);
}

// serial=PREFIX: the first boards are PREFIX0001 and PREFIX0002, and the
// boards swapped in go on counting with the same prefix.
TEST_F(Host, SimulatedBoardsCountOnWithTheirPrefix)
{
    options.Simulate.Scenario = "ext:latency=0,serial=L2-+ext:latency=0";
    options.SimulateSwapMs = 30;
    options.Boards = 5;
    StationHost host;
    std::string message;
    int status = -1;
    ASSERT_TRUE(host.Open(options, message, status)) << message;
    const int exit = RunUntilDone(host);
    ASSERT_EQ(exit, ExitOk) << "the boards asked for were not done";

    std::set<std::string> serials;
    for (const AttemptRecord& row : Rows())
        EXPECT_TRUE(serials.insert(row.Serial).second) << row.Serial << " recorded twice";
    ASSERT_GE(serials.size(), 5u);
    EXPECT_TRUE(serials.count("L2-0001") && serials.count("L2-0002")) << "the first two boards";
    // Each swap numbers one board: none beyond the boards done and the two in the slots.
    for (const std::string& serial : serials) {
        ASSERT_EQ(serial.rfind("L2-", 0), 0u) << serial;
        const int number = std::stoi(serial.substr(3));
        EXPECT_GE(number, 1) << serial;
        EXPECT_LE(number, static_cast<int>(serials.size()) + 2) << serial;
    }
}

// What the station cannot start with: a line for the operator, the status
// the programs exit with, and no records made.
TEST_F(Host, RefusesWhatItCannotStartWith)
{
    struct Case {
        const char* What;
        std::function<void(Host&)> Spoil;
        int Status;
        const char* Message;
    };
    const Case cases[] = {
        {"no job file", [](Host& h) { h.options.JobFile = (h.dir / "none.job").string(); }, ExitUsage, "none.job"},
        {"a HEX file changed since the job",
         [](Host& h) {
             h.job.FileSha256 = std::string(64, '0');
             h.WriteTheJob();
         },
         ExitUsage, "has changed since the job was made"},
        {"an unknown scenario", [](Host& h) { h.options.Simulate.Scenario = "usb-stick"; }, ExitUsage, "usb-stick"},
        {"records that cannot be opened",
         [](Host& h) { h.options.Database = h.dir.string(); }, ExitFailure, ""},
        {"a line database with a password in its connection string",
         [](Host& h) { h.options.LineDb = "host=db.line dbname=line password=Pw-77"; }, ExitUsage,
         "password"},
        {"the job's line database with a password",
         [](Host& h) {
             h.job.LineDb = "postgresql://flash:Pw-77@db.line/line";
             h.WriteTheJob();
         },
         ExitUsage, "password"},
    };
    for (const Case& c : cases) {
        SetUp();
        c.Spoil(*this);
        StationHost host;
        std::string message;
        int status = -1;
        EXPECT_FALSE(host.Open(options, message, status)) << c.What;
        EXPECT_EQ(status, c.Status) << c.What;
        EXPECT_FALSE(message.empty()) << c.What;
        EXPECT_NE(message.find(c.Message), std::string::npos) << c.What << ": " << message;
        EXPECT_EQ(message.find("Pw-77"), std::string::npos) << c.What << " shows the password: " << message;
        if (!options.LineDb.empty() || !job.LineDb.empty())
            EXPECT_FALSE(std::filesystem::exists(options.Database)) << c.What << ": records made before the refusal";
    }
}

// Stopped: every attempt ends after its command in hand, and the status says interrupted.
TEST_F(Host, StoppedItEndsInterrupted)
{
    StationHost host;
    std::string message;
    int status = -1;
    ASSERT_TRUE(host.Open(options, message, status)) << message;
    std::atomic<bool> stop{false};
    host.OnEvent = [&](const StationEvent& event) {
        if (event.What == StationEvent::Kind::Arrived)
            stop = true;
    };
    EXPECT_EQ(host.Run(stop), ExitInterrupted);
    EXPECT_EQ(host.Engine().Running(), 0);
}

}  // namespace
