// The verdict and exit status of a run, from what the result panel and the
// message boxes showed, and the summary printed for scripts.
#include "cli/Commands.h"
#include "cli/RunSummary.h"
#include "core/Controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct VerdictCase {
    const char* Name;
    TargetCommand Command;
    int Mode;
    bool VerifyOnly;
    std::vector<std::string> Results;
    Colour Last;
    std::vector<std::string> Boxes;
    bool Interrupted;
    int InitStatus;
    bool Success;
    int Exit;
};

class Verdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(Verdict, FollowsTheTextsShown)
{
    const VerdictCase& c = GetParam();
    RunRecord run;
    run.Command = c.Command;
    run.Mode = c.Mode;
    run.VerifyOnly = c.VerifyOnly;
    run.Results = c.Results;
    run.ResultColour = c.Last;
    run.Boxes = c.Boxes;
    run.Interrupted = c.Interrupted;
    run.InitStatus = c.InitStatus;
    EXPECT_EQ(RunSucceeded(run), c.Success);
    EXPECT_EQ(ExitStatusOf(run), c.Exit);
}

const Colour G = Colour::Green;
const Colour R = Colour::Red;
const Colour B = Colour::Blue;

INSTANTIATE_TEST_SUITE_P(
    Runs, Verdict,
    testing::Values(
        VerdictCase{"DownloadSuccess", TargetCommand::Download, ExtDownload, false,
                    {"Download...", "Download Success."}, G, {}, false, 0, true, ExitOk},
        VerdictCase{"DownloadFail", TargetCommand::Download, BootLoaderMode, false,
                    {"Download...", "Download Fail!"}, R, {}, false, 0, false, ExitFailure},
        // On Board: the restart follows the download and both must succeed.
        VerdictCase{"OnBoardRestarted", TargetCommand::Download, OnBoard, false,
                    {"Download...", "Download Success.", "Restart Device -> Free Run...",
                     "Restart Device -> Free Run...Success."}, G, {}, false, 0, true, ExitOk},
        VerdictCase{"OnBoardRestartFailed", TargetCommand::Download, OnBoard, false,
                    {"Download...", "Download Success.", "Restart Device -> Free Run...",
                     "Restart Device -> Free Run...Fail!"}, R, {}, false, 0, false, ExitFailure},
        VerdictCase{"OnBoardWithoutRestart", TargetCommand::Download, OnBoard, false,
                    {"Download...", "Download Success."}, G, {}, false, 0, false, ExitFailure},
        VerdictCase{"OnBoardVerifyOnly", TargetCommand::Download, OnBoard, true,
                    {"Download...", "Download Success."}, G, {}, false, 0, true, ExitOk},
        // A device change during the run shows a state, not a verdict.
        VerdictCase{"EndsWithNoDevice", TargetCommand::Download, ExtDownload, false,
                    {"Download...", "Download Success.", "No Device."}, Colour::Gray, {}, false, 0, false, ExitFailure},
        VerdictCase{"Abort", TargetCommand::Download, ExtDownload, false,
                    {"Download...", "F/W Update Abort."}, B, {}, true, 0, false, ExitInterrupted},
        VerdictCase{"SuccessButInterrupted", TargetCommand::Restart, ExtDownload, false,
                    {"Restart Device -> Free Run...", "Restart Device -> Free Run...Success."}, G, {}, true, 0, false,
                    ExitInterrupted},
        VerdictCase{"FileNotFound", TargetCommand::Download, ExtDownload, false, {"File not found!"}, R, {}, false, 0,
                    false, ExitUsage},
        VerdictCase{"Refused", TargetCommand::Download, OnBoard, false, {"Download...", "Download Fail!"}, R,
                    {"H/W not support!"}, false, 0, false, ExitRefused},
        VerdictCase{"MultipleBoards", TargetCommand::SlaveUpdate, OnBoard, false, {}, Colour::Black,
                    {"Find multiple devices!"}, false, 0, false, ExitRefused},
        VerdictCase{"NothingShown", TargetCommand::Download, ExtDownload, false, {}, Colour::Black, {}, false, 0, false,
                    ExitFailure},
        VerdictCase{"SlaveUpdate", TargetCommand::SlaveUpdate, OnBoard, false, {"Download...", "Download Success."},
                    G, {}, false, 0, true, ExitOk},
        VerdictCase{"FlashTest", TargetCommand::FlashTest, BootLoaderMode, false, {"Write...", "Flash Test Success."},
                    G, {}, false, 0, true, ExitOk},
        VerdictCase{"FlashTestFail", TargetCommand::FlashTest, ExtDownload, false, {"Write...", "Flash Test Fail!"},
                    R, {}, false, 0, false, ExitFailure},
        // A download's success text does not make another command a success.
        VerdictCase{"WrongCommandText", TargetCommand::FlashTest, ExtDownload, false, {"Download Success."}, G, {},
                    false, 0, false, ExitFailure},
        VerdictCase{"Connect", TargetCommand::Connect, ExtDownload, false, {"Init Device...", "Init Device...Success!"},
                    G, {}, false, 0, true, ExitOk},
        // The panel says success whatever the init status; the exit status does not.
        VerdictCase{"ConnectRefusedInit", TargetCommand::Connect, ExtDownload, false,
                    {"Init Device...", "Init Device...Success!"}, G, {}, false, 2, false, ExitFailure},
        VerdictCase{"ConnectFail", TargetCommand::Connect, ExtDownload, false, {"Init Device...", "Init Device...Fail!"},
                    R, {}, false, 0, false, ExitFailure}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.Name); });

TEST(JsonString, EscapesQuotesBackslashesAndControlCharacters)
{
    EXPECT_EQ(JsonString("Restart Device -> Free Run...Success."), "\"Restart Device -> Free Run...Success.\"");
    // The input is C:\fw\"a".hex; each backslash and each quote gains a backslash of its own, so
    // the pair \" becomes four characters.
    EXPECT_EQ(JsonString("C:\\fw\\\"a\".hex"), "\"C:\\\\fw\\\\\\\"a\\\".hex\"");
    EXPECT_EQ(JsonString(std::string("a\nb\tc\x01", 6)), "\"a\\u000ab\\u0009c\\u0001\"");
}

// A finished ExtDownload run with one failed command, used for passing and failing boards alike:
// the text and its colour decide the verdict, since the statuses and Step keep their defaults.
RunRecord Board(const char* result, Colour colour)
{
    RunRecord run;
    run.Command = TargetCommand::Download;
    run.Mode = ExtDownload;
    run.HaveDevice = true;
    run.VendorID = 0xFFF0;
    run.ProductID = 0x4701;
    run.Checksum = "00BF-317D";
    run.Results = {"Download...", result};
    run.ResultColour = colour;
    run.Elapsed = "1.25 s";
    // Kept apart from the rounded text: 1254 ms appears as 1.25 s in elapsed and in full in
    // elapsed_ms.
    run.ElapsedMs = 1254;
    run.Commands = 1203;
    run.Failures = 1;
    return run;
}

TEST(JsonSummary, OneRunWithItsFields)
{
    EXPECT_EQ(JsonSummary({Board("Download Success.", Colour::Green)}, false, 0),
              "{\"command\":\"download\",\"mode\":\"ext\",\"vendor_id\":\"FFF0\",\"product_id\":\"4701\","
              "\"checksum\":\"00BF-317D\",\"result\":\"Download Success.\",\"success\":true,\"elapsed\":\"1.25 s\","
              "\"elapsed_ms\":1254,\"commands\":1203,\"failures\":1,\"interrupted\":false,\"exit_status\":0}");
}

TEST(JsonSummary, RunWithoutDeviceOrImageHasNulls)
{
    RunRecord run;
    run.Command = TargetCommand::Restart;
    const std::string json = JsonSummary({run}, false, 1);
    EXPECT_NE(json.find("\"vendor_id\":null,\"product_id\":null,\"checksum\":null,\"result\":\"\""), std::string::npos)
        << json;
}

TEST(JsonSummary, RepeatListsEveryBoardAndCounts)
{
    const std::vector<RunRecord> runs = {Board("Download Success.", Colour::Green), Board("Download Fail!", Colour::Red),
                                         Board("Download Success.", Colour::Green)};
    const std::string json = JsonSummary(runs, true, 1);
    EXPECT_NE(json.find(",\"exit_status\":1,\"boards\":[{\"command\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"result\":\"Download Fail!\",\"success\":false"), std::string::npos) << json;
    EXPECT_TRUE(json.ends_with("}],\"passed\":2,\"failed\":1}")) << json;
    EXPECT_EQ(TotalLine(runs), "Boards: 3, passed: 2, failed: 1");
    EXPECT_EQ(BoardLine(2, runs[1]), "Board 2: Download Fail! (1.25 s)");
}

}  // namespace
