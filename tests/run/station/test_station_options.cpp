// The station's options, as station and qz47flash-station both read them.
#include "run/station/StationOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ParseStationArgs gets Args, its return value is compared with Expected, and its message is
// searched for Error. Args holds no program name, so its first element is already an option or the
// job file.
struct Case {
    const char* What;
    std::vector<std::string> Args;
    StationArgs Expected;
    const char* Error;  // a part of the message; "" for none
};

// BadUsage is for a command line that does not hold together, such as two jobs or an option
// without its value. BadValue is for a value that is present but cannot be taken, and for a
// simulation option given without --simulate. 3600001 gets the same message as the word "four", so
// the upper limit belongs to the whole-number check.
const Case Cases[] = {
    {"a job", {"job.toml"}, StationArgs::Run, ""},
    {"help", {"--help"}, StationArgs::Help, ""},
    {"help, short", {"-h", "job.toml"}, StationArgs::Help, ""},
    {"no job", {}, StationArgs::BadUsage, "give one job file"},
    {"two jobs", {"a.toml", "b.toml"}, StationArgs::BadUsage, "give one job file"},
    {"an unknown option", {"job.toml", "--fast"}, StationArgs::BadUsage, "--fast"},
    {"a missing value", {"job.toml", "--boards"}, StationArgs::BadUsage, "--boards"},
    {"boards not a number", {"job.toml", "--boards", "four"}, StationArgs::BadValue, "take a whole number"},
    {"boards with a tail", {"job.toml", "--boards", "4x"}, StationArgs::BadValue, "take a whole number"},
    {"boards negative", {"job.toml", "--boards", "-1"}, StationArgs::BadValue, "take a whole number"},
    {"a swap time too long", {"job.toml", "--simulate", "ext", "--simulate-swap", "3600001"}, StationArgs::BadValue,
     "take a whole number"},
    {"a late arrival without boards to simulate", {"job.toml", "--simulate-late", "100"}, StationArgs::BadValue,
     "need --simulate"},
    {"a swap without boards to simulate", {"job.toml", "--simulate-swap", "100"}, StationArgs::BadValue,
     "need --simulate"},
    {"a dump without boards to simulate", {"job.toml", "--simulate-dump", "flash"}, StationArgs::BadValue,
     "need --simulate"},
};

TEST(StationOptions, ReadsOrRefusesTheArguments)
{
    for (const Case& c : Cases) {
        StationOptions options;
        std::string error;
        EXPECT_EQ(ParseStationArgs(c.Args, options, error), c.Expected) << c.What;
        // find returns 0 for an empty search text, so this line lets a row without an Error pass
        // whatever the message is.
        EXPECT_NE(error.find(c.Error), std::string::npos) << c.What << ": " << error;
        // Both refusals must leave a message, even if a new row forgets to fill in its Error.
        if (c.Expected == StationArgs::BadValue || c.Expected == StationArgs::BadUsage) {
            EXPECT_FALSE(error.empty()) << c.What;
        }
    }
}

TEST(StationOptions, EveryOptionReachesTheStation)
{
    StationOptions options;
    std::string error;
    // The list uses each value once, so two options stored in each other's fields would show: 120
    // is the late arrival, 150 the swap. The value of --line-db contains a space and equals signs
    // and still arrives as one element.
    ASSERT_EQ(ParseStationArgs({"job.toml", "--db", "r.sqlite", "--line-db", "host=db.line dbname=line", "--operator", "ann", "--allow-reflash", "--boards",
                                "40", "--simulate", "ext+ext", "--simulate-late", "120", "--simulate-swap", "150",
                                "--simulate-dump", "runs/flash", "--device-table", "t.conf", "--no-sound"},
                               options, error),
              StationArgs::Run)
        << error;
    EXPECT_EQ(options.JobFile, "job.toml");
    EXPECT_EQ(options.Database, "r.sqlite");
    EXPECT_EQ(options.LineDb, "host=db.line dbname=line");
    EXPECT_EQ(options.Operator, "ann");
    EXPECT_TRUE(options.AllowReflash);
    EXPECT_EQ(options.Boards, 40);
    EXPECT_EQ(options.Simulate.Scenario, "ext+ext");
    EXPECT_EQ(options.Simulate.LateMs, 120u);
    EXPECT_EQ(options.SimulateSwapMs, 150u);
    EXPECT_EQ(options.SimulateDumpPrefix, "runs/flash");
    EXPECT_EQ(options.DeviceTableFile, "t.conf");
    // --no-sound works the other way round: it clears a field that is true by default.
    EXPECT_FALSE(options.Sound);

    // A second parse with the job file alone shows the defaults, so the checks above cannot pass
    // on values that were there anyway. Boards is 0 when the option is not given.
    StationOptions plain;
    ASSERT_EQ(ParseStationArgs({"job.toml"}, plain, error), StationArgs::Run);
    EXPECT_TRUE(plain.Sound);
    EXPECT_FALSE(plain.AllowReflash);
    EXPECT_EQ(plain.Boards, 0);
    EXPECT_EQ(plain.SimulateDumpPrefix, "");
    EXPECT_TRUE(plain.LineDb.empty());
}

}  // namespace
