// The command line's operator: log lines with their colours, results, boxes
// and settings, as a terminal and a log file see them.
#include "cli/TerminalOperator.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

const std::string Red = "\033[31m";
const std::string Green = "\033[32m";
const std::string Blue = "\033[34m";
const std::string Gray = "\033[90m";
const std::string Reset = "\033[0m";

struct Terminal {
    std::ostringstream log;
    std::ostringstream messages;
    std::ostringstream file;
    std::istringstream answers;

    TerminalStreams Streams(bool colour, bool withFile = false, bool withAnswers = false)
    {
        TerminalStreams streams;
        streams.Log = &log;
        streams.LogColour = colour;
        streams.Messages = &messages;
        streams.File = withFile ? &file : nullptr;
        streams.Answers = withAnswers ? &answers : nullptr;
        return streams;
    }
};

TEST(TerminalLog, LinesAreWrittenAtOnceInTheirColourBlackUnmarked)
{
    Terminal t;
    TerminalOperator ui({}, t.Streams(true));
    ui.LogLine("(EXT) Write to Flash...", Colour::Blue, false);
    EXPECT_EQ(t.log.str(), Blue + "(EXT) Write to Flash..." + Reset + "\n");
    ui.LogSeparator();
    ui.LogLine("No Response!", Colour::Red, true);
    ui.LogLine("", Colour::Green, false);
    EXPECT_EQ(t.log.str(), Blue + "(EXT) Write to Flash..." + Reset + "\n------------------------------\n" + Red +
                               "No Response!" + Reset + "\n\n");
}

TEST(TerminalLog, WithoutColourThereAreNoEscapes)
{
    Terminal t;
    TerminalOperator ui({}, t.Streams(false));
    ui.LogLine("Write 8000 ~ 8038...Success.", Colour::Green, false);
    ui.LogLine("Read...Fail!", Colour::Red, false);
    EXPECT_EQ(t.log.str(), "Write 8000 ~ 8038...Success.\nRead...Fail!\n");
}

TEST(TerminalLog, LengthCountsEveryLineBreakAsTwo)
{
    Terminal t;
    TerminalOperator ui({}, t.Streams(false));
    EXPECT_EQ(ui.LogLength(), 0u);
    ui.LogLine("ab", Colour::Black, false);
    ui.BeginLogUpdate();
    ui.LogLine("cde", Colour::Black, false);
    EXPECT_EQ(ui.LogLength(), 9u);  // also while a line waits for the end of the update
    ui.EndLogUpdate();
    EXPECT_EQ(ui.LogLength(), 9u);
    ui.ClearLog();
    EXPECT_EQ(ui.LogLength(), 0u);
    ui.LogLine("f", Colour::Black, false);
    EXPECT_EQ(ui.LogLength(), 3u);
}

// The mismatch report with Show Detail: a line in the match colour whose
// prefix and differing digits are recoloured by their log positions.
TEST(TerminalLog, RecolouringInsideAnUpdateShowsOnTheTerminal)
{
    Terminal t;
    TerminalOperator ui({}, t.Streams(true, true));
    ui.LogLine("first", Colour::Black, false);  // 7 characters with its line break
    ui.BeginLogUpdate();
    ui.LogLine("[W]8000: 01 02 03 ", Colour::Gray, false);
    const std::size_t start = ui.LogLength();
    ui.LogLine("[R]8000: 01 FF 03 ", Colour::Green, false);
    EXPECT_EQ(t.log.str(), "first\n");  // nothing of the update yet
    ui.RecolourLog(start + 12, 2, Colour::Red);  // the digits FF
    ui.RecolourLog(start, 9, Colour::Red);       // "[R]8000: "
    ui.EndLogUpdate();
    EXPECT_EQ(t.log.str(), "first\n" + Gray + "[W]8000: 01 02 03 " + Reset + "\n" + Red + "[R]8000: " + Reset + Green +
                               "01 " + Reset + Red + "FF" + Reset + Green + " 03 " + Reset + "\n");
    EXPECT_EQ(t.file.str(), "first\n[W]8000: 01 02 03 \n[R]8000: 01 FF 03 \n");
}

TEST(TerminalLog, RecolouringReachesAcrossLinesAndStopsAtTheLogsEnd)
{
    Terminal t;
    TerminalOperator ui({}, t.Streams(true));
    ui.BeginLogUpdate();
    ui.LogLine("abc", Colour::Black, false);
    ui.LogLine("de", Colour::Black, false);
    ui.RecolourLog(2, 100, Colour::Blue);  // "c", the line break, "de", then nothing
    ui.EndLogUpdate();
    EXPECT_EQ(t.log.str(), "ab" + Blue + "c" + Reset + "\n" + Blue + "de" + Reset + "\n");
}

TEST(TerminalResults, VerdictComesLastStatesWhereTheyHappenWorkNotAtAll)
{
    Terminal t;
    TerminalOperator ui({}, t.Streams(false, true));
    ui.ShowResult("Ready.", Colour::Black, true);  // before the run: not written
    ui.BeginRun();
    ui.ShowResult("Init Device...", Colour::Blue, true);
    ui.LogLine("Init device...Success.", Colour::Green, false);
    ui.ShowResult("Init Device...Success!", Colour::Green, true);
    ui.LogSeparator();
    ui.EndRun(true);
    ui.ShowResult("No Device.", Colour::Gray, true);  // after the run: not written
    const std::string want = "Init device...Success.\n------------------------------\nInit Device...Success!\n";
    EXPECT_EQ(t.log.str(), want);
    EXPECT_EQ(t.file.str(), want);
    EXPECT_EQ(ui.Results(), (std::vector<std::string>{"Init Device...", "Init Device...Success!"}));
    EXPECT_EQ(ui.ResultText(), "No Device.");
}

TEST(TerminalResults, AStateIsWrittenAtOnceAndAVerdictWhenTheNextResultComes)
{
    Terminal t;
    TerminalOperator ui({}, t.Streams(false));
    ui.BeginRun();
    ui.ShowResult("Download Success.", Colour::Green, false);
    ui.ShowResult("Restart Device -> Free Run...", Colour::Blue, true);
    ui.LogLine("Restart...", Colour::Blue, true);
    ui.LogLine("No Response!", Colour::Red, true);
    ui.ShowResult("No Device.", Colour::Gray, true);
    ui.ShowResult("Restart Device -> Free Run...Fail!", Colour::Red, false);
    ui.LogSeparator();
    ui.EndRun(true);
    EXPECT_EQ(t.log.str(), "Download Success.\nRestart...\nNo Response!\nNo Device.\n------------------------------\n"
                           "Restart Device -> Free Run...Fail!\n");
    EXPECT_EQ(ui.NoResponses(), 1);
    ui.BeginRun();
    EXPECT_EQ(ui.NoResponses(), 0);
    EXPECT_TRUE(ui.Results().empty());
}

TEST(TerminalResults, QuietWritesOnlyTheFinalResultButTheFileGetsAll)
{
    for (const bool finalWhenQuiet : {true, false}) {
        Terminal t;
        TerminalSettings settings;
        settings.Quiet = true;
        TerminalOperator ui(settings, t.Streams(false, true));
        ui.BeginRun();
        ui.LogLine("Write 8000 ~ 8038...Success.", Colour::Green, false);
        ui.ShowResult("Download Success.", Colour::Green, false);
        ui.ShowResult("Restart Device -> Free Run...Success.", Colour::Green, false);
        ui.EndRun(finalWhenQuiet);
        ui.Say("Board 1: Download Success. (0.05 s)", Colour::Green, true);
        ui.Say("Remove the board.", Colour::Blue);
        EXPECT_EQ(t.log.str(), std::string(finalWhenQuiet ? "Restart Device -> Free Run...Success.\n" : "") +
                                   "Board 1: Download Success. (0.05 s)\n");
        EXPECT_EQ(t.file.str(), "Write 8000 ~ 8038...Success.\nDownload Success.\n"
                                "Restart Device -> Free Run...Success.\nBoard 1: Download Success. (0.05 s)\n"
                                "Remove the board.\n");
    }
}

struct AnswerCase {
    bool AssumeYes;
    bool Terminal;
    const char* Typed;
    bool Yes;
};

class Confirmation : public testing::TestWithParam<AnswerCase> {};

TEST_P(Confirmation, YesOnlyFromTheOptionOrTheTerminal)
{
    const AnswerCase& c = GetParam();
    Terminal t;
    t.answers.str(c.Typed);
    TerminalSettings settings;
    settings.AssumeYes = c.AssumeYes;
    TerminalOperator ui(settings, t.Streams(false, false, c.Terminal));
    EXPECT_EQ(ui.AskYesNo("File: a.hex\n\nChecksum: 00BF-317D", "Download?", MessageIcon::Question), c.Yes);
    EXPECT_NE(t.messages.str().find("Checksum: 00BF-317D\nDownload?"), std::string::npos) << t.messages.str();
    EXPECT_EQ(t.log.str(), "");  // boxes are not part of the log
}

INSTANTIATE_TEST_SUITE_P(Answers, Confirmation,
                         testing::Values(AnswerCase{true, false, "", true}, AnswerCase{true, true, "n\n", true},
                                         AnswerCase{false, false, "y\n", false}, AnswerCase{false, true, "y\n", true},
                                         AnswerCase{false, true, " yes \n", true}, AnswerCase{false, true, "n\n", false},
                                         AnswerCase{false, true, "\n", false}, AnswerCase{false, true, "", false},
                                         AnswerCase{false, true, "yep\n", false}));

TEST(Confirmation, ARefusingCheckAnswersNoWhateverYesOrTheTerminalSay)
{
    for (const bool assumeYes : {true, false}) {
        Terminal t;
        t.answers.str("y\n");
        TerminalSettings settings;
        settings.AssumeYes = assumeYes;
        TerminalOperator ui(settings, t.Streams(false, false, true));
        std::string verdict = "not this image";
        ui.SetConfirmCheck([&] { return verdict; });
        EXPECT_FALSE(ui.AskYesNo("File: a.hex", "Download?", MessageIcon::Question)) << assumeYes;
        EXPECT_EQ(t.messages.str(), "File: a.hex\nDownload? No: not this image\n") << assumeYes;
        // The terminal's answer was not consumed; a check that passes lets it count.
        verdict.clear();
        EXPECT_TRUE(ui.AskYesNo("File: a.hex", "Download?", MessageIcon::Question)) << assumeYes;
    }
}

TEST(TerminalBoxes, MessagesGoToTheMessageStreamAndAreRemembered)
{
    Terminal t;
    TerminalOperator ui({}, t.Streams(false));
    ui.BeginRun();
    ui.ShowMessage("H/W not support!", "QZ47 Flash Download App", MessageIcon::None);
    ui.ShowMessage("Find multiple devices!", "Warning!", MessageIcon::Warning);
    EXPECT_EQ(t.messages.str(), "H/W not support!\nWarning! Find multiple devices!\n");
    EXPECT_EQ(ui.Boxes(), (std::vector<std::string>{"H/W not support!", "Find multiple devices!"}));
    EXPECT_EQ(t.log.str(), "");
}

TEST(TerminalSettingsRead, CheckBoxesSliderModeAndFile)
{
    Terminal t;
    TerminalSettings settings;
    settings.Verify = true;
    settings.I2C = true;
    settings.RestartDelay = 12;
    settings.HexFile = "fw.hex";
    TerminalOperator ui(settings, t.Streams(false));
    EXPECT_TRUE(ui.IsChecked(Control::CheckBoxVerify));
    EXPECT_FALSE(ui.IsChecked(Control::CheckBoxVerifyOnly));
    EXPECT_TRUE(ui.IsChecked(Control::CheckBoxI2CMode));
    EXPECT_FALSE(ui.IsChecked(Control::CheckBoxShowDetail));
    EXPECT_FALSE(ui.IsChecked(Control::ButtonDownload));
    EXPECT_EQ(ui.RestartDelaySeconds(), 12);
    EXPECT_EQ(ui.ModeIndex(), NoMode);
    ui.SetModeIndex(OnBoard);
    EXPECT_EQ(ui.ModeIndex(), OnBoard);
    std::string path;
    EXPECT_TRUE(ui.ChooseHexFile(path));
    EXPECT_EQ(path, "fw.hex");

    TerminalOperator none({}, t.Streams(false));
    EXPECT_FALSE(none.ChooseHexFile(path));
}

TEST(TerminalProgress, DrawnOnMessagesAndErasedBeforeTheNextLine)
{
    Terminal t;
    TerminalStreams streams = t.Streams(false, true);
    streams.Progress = true;
    TerminalOperator ui({}, streams);
    ui.SetProgressRange(0, 0x8000);
    ui.SetProgressPosition(0x4000);
    ui.SetProgressPosition(0x4001);  // the same percentage: not drawn again
    EXPECT_EQ(t.messages.str(), "\r[####################                    ] 50%");
    ui.LogLine("Write 8000 ~ 8038...Success.", Colour::Green, false);
    EXPECT_EQ(t.messages.str(), "\r[####################                    ] 50%\r\033[K");
    EXPECT_EQ(t.file.str(), "Write 8000 ~ 8038...Success.\n");

    Terminal plain;
    TerminalOperator noBar({}, plain.Streams(false));
    noBar.SetProgressRange(0, 100);
    noBar.SetProgressPosition(30);
    EXPECT_EQ(plain.messages.str(), "");
}

}  // namespace
