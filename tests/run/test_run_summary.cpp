// The verdict and exit status of a run, from how the core said its command
// ended, and the summary printed for scripts.
#include "core/Controls.h"
#include "run/RunStatus.h"
#include "run/RunSummary.h"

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
    std::vector<CommandOutcome> Outcomes;  // as the core handed them over beside the results
    Colour Last;
    std::vector<std::string> Boxes;
    bool Interrupted;
    int InitStatus;
    bool Success;
    int Exit;
    int RestartStatus = 0;
    bool PresentAtEnd = true;
    const char* Reason = "";
    const char* FailedPass = "";
    const char* Step = "";
    const char* Refusal = "";
};

class Verdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(Verdict, FollowsHowTheCommandEnded)
{
    const VerdictCase& c = GetParam();
    RunRecord run;
    run.Command = c.Command;
    run.Mode = c.Mode;
    run.VerifyOnly = c.VerifyOnly;
    run.Results = c.Results;
    run.Outcomes = c.Outcomes;
    run.ResultColour = c.Last;
    run.Boxes = c.Boxes;
    run.Interrupted = c.Interrupted;
    run.InitStatus = c.InitStatus;
    run.RestartStatus = c.RestartStatus;
    run.PresentAtEnd = c.PresentAtEnd;
    run.Step = c.Step;
    run.Refusal = c.Refusal;
    EXPECT_EQ(RunSucceeded(run), c.Success);
    EXPECT_EQ(ExitStatusOf(run), c.Exit);
    EXPECT_EQ(ReasonOf(run), c.Reason);
    EXPECT_EQ(FailedPassOf(run), c.FailedPass);
}

constexpr TargetCommand D = TargetCommand::Download;
constexpr TargetCommand Restart = TargetCommand::Restart;
constexpr TargetCommand Connect = TargetCommand::Connect;

CommandOutcome Ok(TargetCommand command, int status = -1)
{
    return {CommandEnd::Succeeded, command, status};
}

CommandOutcome Fail(TargetCommand command)
{
    return {CommandEnd::Failed, command};
}

const Colour G = Colour::Green;
const Colour R = Colour::Red;
const Colour B = Colour::Blue;

INSTANTIATE_TEST_SUITE_P(
    Runs, Verdict,
    testing::Values(
        VerdictCase{"DownloadSuccess", TargetCommand::Download, ExtDownload, false,
                    {"Download...", "Download Success."},
                    {Ok(D)}, G, {}, false, 0, true, ExitOk},
        VerdictCase{"DownloadFail", TargetCommand::Download, BootLoaderMode, false,
                    {"Download...", "Download Fail!"},
                    {Fail(D)}, R, {}, false, 0, false, ExitFailure, 0, true,
                    "operation failed", "write", "write"},
        // On Board: the restart follows the download and both must succeed.
        VerdictCase{"OnBoardRestarted", TargetCommand::Download, OnBoard, false,
                    {"Download...", "Download Success.", "Restart Device -> Free Run...",
                     "Restart Device -> Free Run...Success."},
                    {Ok(D), Ok(Restart, 0)}, G, {}, false, 0, true, ExitOk},
        VerdictCase{"OnBoardRestartFailed", TargetCommand::Download, OnBoard, false,
                    {"Download...", "Download Success.", "Restart Device -> Free Run...",
                     "Restart Device -> Free Run...Fail!"},
                    {Ok(D), Fail(Restart)}, R, {}, false, 0, false, ExitFailure, -1, true,
                    "operation failed", "restart", "restart"},
        // Any reply to the restart shows success; only status 0 is one for scripts.
        VerdictCase{"OnBoardRestartStatus255", TargetCommand::Download, OnBoard, false,
                    {"Download...", "Download Success.", "Restart Device -> Free Run...",
                     "Restart Device -> Free Run...Success."},
                    {Ok(D), Ok(Restart, 255)}, G, {}, false, 0, false, ExitFailure, 255, true,
                    "operation failed", "restart", "restart"},
        VerdictCase{"RestartStatus255", TargetCommand::Restart, ExtDownload, false,
                    {"Restart Device -> Free Run...", "Restart Device -> Free Run...Success."},
                    {Ok(Restart, 255)}, G, {}, false, -1,
                    false, ExitFailure, 255, true, "operation failed", "restart", "restart"},
        VerdictCase{"Restart", TargetCommand::Restart, ExtDownload, false,
                    {"Restart Device -> Free Run...", "Restart Device -> Free Run...Success."},
                    {Ok(Restart, 0)}, G, {}, false, -1,
                    true, ExitOk, 0},
        VerdictCase{"OnBoardWithoutRestart", TargetCommand::Download, OnBoard, false,
                    {"Download...", "Download Success."},
                    {Ok(D)}, G, {}, false, 0, false, ExitFailure, -1, true,
                    "operation failed"},
        VerdictCase{"OnBoardVerifyOnly", TargetCommand::Download, OnBoard, true,
                    {"Download...", "Download Success."},
                    {Ok(D)}, G, {}, false, 0, true, ExitOk},
        // A device change during the run shows a state, not a verdict.
        VerdictCase{"EndsWithNoDevice", TargetCommand::Download, ExtDownload, false,
                    {"Download...", "Download Success.", "No Device."},
                    {Ok(D), {CommandEnd::BoardGone}}, Colour::Gray, {}, false, 0, false, ExitFailure,
                    0, false, "operation failed", "verify", "verify"},
        VerdictCase{"Abort", TargetCommand::Download, ExtDownload, false,
                    {"Download...", "F/W Update Abort."},
                    {{CommandEnd::Aborted, D}}, B, {}, true, 0, false, ExitInterrupted, 0, true,
                    "interrupted", "", "write"},
        VerdictCase{"SuccessButInterrupted", TargetCommand::Restart, ExtDownload, false,
                    {"Restart Device -> Free Run...", "Restart Device -> Free Run...Success."},
                    {Ok(Restart, 0)}, G, {}, true, 0, false,
                    ExitInterrupted, 0, true, "interrupted"},
        VerdictCase{"FileNotFound", TargetCommand::Download, ExtDownload, false, {"File not found!"},
                    {{CommandEnd::FileNotFound, D}}, R, {}, false, 0,
                    false, ExitUsage, 0, true, "file not found"},
        VerdictCase{"Refused", TargetCommand::Download, OnBoard, false, {"Download...", "Download Fail!"},
                    {{CommandEnd::HardwareRefused}, Fail(D)}, R,
                    {"H/W not support!"}, false, 0, false, ExitRefused, 0, true, "hardware not supported", "", "init"},
        VerdictCase{"MultipleBoards", TargetCommand::SlaveUpdate, OnBoard, false, {},
                    {{CommandEnd::MultipleBoards}}, Colour::Black,
                    {"Find multiple devices!"}, false, 0, false, ExitRefused, 0, true, "multiple devices"},
        VerdictCase{"NotConfirmed", TargetCommand::Download, ExtDownload, false, {},
                    {{CommandEnd::NotConfirmed, D}}, Colour::Black, {}, false, 0, false,
                    ExitFailure, 0, true, "not confirmed"},
        VerdictCase{"ImageRefused", TargetCommand::Download, ExtDownload, false, {},
                    {{CommandEnd::NotConfirmed, D}}, Colour::Black, {}, false, 0, false,
                    ExitUsage, 0, true, "input findings", "", "", "input findings"},
        // A board of --all without a slave controller ends as the single board does: no target.
        VerdictCase{"SlaveUpdateWithoutSlave", TargetCommand::SlaveUpdate, OnBoard, false, {},
                    {}, Colour::Black, {}, false,
                    0, false, ExitNoTarget, 0, true, "no target", "", "", "no target"},
        VerdictCase{"SlaveUpdate", TargetCommand::SlaveUpdate, OnBoard, false, {"Download...", "Download Success."},
                    {Ok(TargetCommand::SlaveUpdate)}, G, {}, false, 0, true, ExitOk},
        VerdictCase{"FlashTest", TargetCommand::FlashTest, BootLoaderMode, false, {"Write...", "Flash Test Success."},
                    {Ok(TargetCommand::FlashTest)}, G, {}, false, 0, true, ExitOk},
        VerdictCase{"FlashTestFail", TargetCommand::FlashTest, ExtDownload, false, {"Write...", "Flash Test Fail!"},
                    {Fail(TargetCommand::FlashTest)},
                    R, {}, false, 0, false, ExitFailure, 0, true, "operation failed", "verify", "verify"},
        // A download's success does not make another command a success.
        VerdictCase{"WrongCommandText", TargetCommand::FlashTest, ExtDownload, false, {"Download Success."},
                    {Ok(D)}, G, {},
                    false, 0, false, ExitFailure, 0, true, "operation failed"},
        VerdictCase{"Connect", TargetCommand::Connect, ExtDownload, false, {"Init Device...", "Init Device...Success!"},
                    {Ok(Connect, 0)}, G, {}, false, 0, true, ExitOk},
        // The panel says success whatever the init status; the exit status does not.
        VerdictCase{"ConnectRefusedInit", TargetCommand::Connect, ExtDownload, false,
                    {"Init Device...", "Init Device...Success!"},
                    {Ok(Connect, 2)}, G, {}, false, 2, false, ExitFailure, 0, true,
                    "operation failed", "init", "init"},
        // Init status 0, but the target went away during the calibration.
        VerdictCase{"ConnectTargetGone", TargetCommand::Connect, ExtDownload, false,
                    {"Init Device...", "Init Device...Success!"},
                    {Ok(Connect, 0)}, G, {}, false, 0, false, ExitFailure, 0, false,
                    "operation failed", "init", "init"},
        VerdictCase{"ConnectFail", TargetCommand::Connect, ExtDownload, false, {"Init Device...", "Init Device...Fail!"},
                    {Fail(Connect)}, R, {}, false, 0, false, ExitFailure, 0, true, "operation failed", "init", "init"}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.Name); });

TEST(JsonString, EscapesQuotesBackslashesAndControlCharacters)
{
    EXPECT_EQ(JsonString("Restart Device -> Free Run...Success."), "\"Restart Device -> Free Run...Success.\"");
    EXPECT_EQ(JsonString("C:\\fw\\\"a\".hex"), "\"C:\\\\fw\\\\\\\"a\\\".hex\"");
    EXPECT_EQ(JsonString(std::string("a\nb\tc\x01", 6)), "\"a\\u000ab\\u0009c\\u0001\"");
}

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
    run.Outcomes = {{colour == Colour::Green ? CommandEnd::Succeeded : CommandEnd::Failed, TargetCommand::Download}};
    run.Elapsed = "1.25 s";
    run.ElapsedMs = 1254;
    run.Commands = 1203;
    run.Failures = 1;
    run.Stages[Stage::Init] = 35;
    run.Stages[Stage::Erase] = 168;
    run.Stages[Stage::Write] = 1725;
    run.Stages[Stage::Verify] = 575;
    run.Counts = DownloadCounts{0, 8, 216, 359, 575, false};
    return run;
}

TEST(JsonRun, OneRunWithItsFields)
{
    EXPECT_EQ(JsonRun(Board("Download Success.", Colour::Green), 0),
              "{\"command\":\"download\",\"mode\":\"ext\",\"vendor_id\":\"FFF0\",\"product_id\":\"4701\","
              "\"checksum\":\"00BF-317D\",\"result\":\"Download Success.\",\"success\":true,\"exit_code\":0,"
              "\"reason\":null,\"failed_pass\":null,\"elapsed\":\"1.25 s\",\"elapsed_ms\":1254,\"commands\":1203,"
              "\"failures\":1,\"interrupted\":false,"
              "\"stages\":{\"init\":35,\"erase\":168,\"write\":1725,\"verify\":575},"
              "\"flash\":{\"blocks_erased\":8,\"blocks_kept\":0,\"chunks_written\":216,\"chunks_skipped\":359,"
              "\"chunks_read\":575,\"full_download_followed\":false},\"exit_status\":0}");
    EXPECT_EQ(StagesText(Board("Download Success.", Colour::Green).Stages),
              "init 35 ms, erase 168 ms, write 1725 ms, verify 575 ms");
}

TEST(JsonRun, FailedRunNamesReasonAndPass)
{
    RunRecord run = Board("Download Fail!", Colour::Red);
    run.Step = "erase";
    const std::string json = JsonRun(run, 1, 3);
    EXPECT_TRUE(json.starts_with("{\"board\":3,\"command\":\"download\"")) << json;
    // A board of --all is named; the name is a JSON string, whatever it holds.
    EXPECT_TRUE(JsonRun(run, 1, {{"board", JsonString("a \"b\"")}}).starts_with("{\"board\":\"a \\\"b\\\"\",\"command\""));
    EXPECT_NE(json.find("\"success\":false,\"exit_code\":1,\"reason\":\"operation failed\",\"failed_pass\":\"erase\""),
              std::string::npos)
        << json;
}

TEST(JsonRun, RunWithoutDeviceOrImageHasNulls)
{
    RunRecord run;
    run.Command = TargetCommand::Restart;
    const std::string json = JsonRun(run, 1);
    EXPECT_NE(json.find("\"vendor_id\":null,\"product_id\":null,\"checksum\":null,\"result\":\"\""), std::string::npos)
        << json;
    // No stage ran; the flash counts belong to a download.
    EXPECT_NE(json.find("\"stages\":{},\"exit_status\""), std::string::npos) << json;
    EXPECT_EQ(StagesText(run.Stages), "");
}

TEST(SetTotalLine, CountsTheBoards)
{
    EXPECT_EQ(SetTotalLine(4, 4), "4 of 4 boards succeeded");
    EXPECT_EQ(SetTotalLine(0, 1), "0 of 1 boards succeeded");
}

TEST(JsonTotal, CountsTheBoards)
{
    const std::vector<RunRecord> runs = {Board("Download Success.", Colour::Green), Board("Download Fail!", Colour::Red),
                                         Board("Download Success.", Colour::Green)};
    EXPECT_EQ(JsonTotal(runs, 1, false), "{\"boards\":3,\"passed\":2,\"failed\":1,\"success\":false,\"exit_code\":1,"
                                         "\"reason\":\"operation failed\",\"interrupted\":false,\"exit_status\":1}");
    EXPECT_EQ(JsonTotal({runs[0]}, 130, true), "{\"boards\":1,\"passed\":1,\"failed\":0,\"success\":false,"
                                               "\"exit_code\":130,\"reason\":\"interrupted\",\"interrupted\":true,"
                                               "\"exit_status\":130}");
    // --all puts its own fields first: the command, the mode, the set.
    EXPECT_TRUE(JsonTotal(runs, 1, false, {{"mode", "\"ext\""}, {"set", "2"}})
                    .starts_with("{\"mode\":\"ext\",\"set\":2,\"boards\":3,"));
    EXPECT_EQ(TotalLine(runs), "Boards: 3, passed: 2, failed: 1");
    EXPECT_EQ(BoardLine(2, runs[1]), "Board 2: Download Fail! (1.25 s)");
}

}  // namespace
