// The command line's operator: log lines with their colours, results, boxes
// and settings, as a terminal and a log file see them.
#include "cli/report/TerminalOperator.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// ANSI escape sequences expected around a coloured line, compared byte for byte. Black has none
// here, because black text is written without marks.
const std::string Red = "\033[31m";
const std::string Green = "\033[32m";
const std::string Blue = "\033[34m";
const std::string Gray = "\033[90m";
const std::string Reset = "\033[0m";

// Holds the streams a test reads back. TerminalStreams gets plain pointers to these members, so a
// Terminal must be declared before the operator that uses it and outlive it.
struct Terminal {
    std::ostringstream log;
    std::ostringstream messages;
    std::ostringstream file;
    std::istringstream answers;

    // A null File or Answers stands for a missing log file or a terminal that cannot answer, so a
    // test gets neither unless it asks. Progress and the clock keep their defaults; BarRig sets
    // them itself.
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
    // Two characters and a break of two give 4, and cde adds 3 + 2, so the length is 9. The held
    // line must count at once because RecolourLog is given positions taken from LogLength.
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
    // Positions run over the whole log: 7 for the first line, then 18 + 2 for the [W] line, so
    // start is 27.
    const std::size_t start = ui.LogLength();
    ui.LogLine("[R]8000: 01 FF 03 ", Colour::Green, false);
    EXPECT_EQ(t.log.str(), "first\n");  // nothing of the update yet
    // The prefix with its space is 9 characters and 01 with its space 3 more, so FF sits at start
    // + 12, which is 39. The line must still be held here, since the stream cannot take back a
    // line once written.
    ui.RecolourLog(start + 12, 2, Colour::Red);  // the digits FF
    ui.RecolourLog(start, 9, Colour::Red);       // "[R]8000: "
    ui.EndLogUpdate();
    // The held lines come out in order at the end of the update, split into runs of one colour,
    // each opened and closed by itself.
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
    // Positions 0 to 2 are abc, 3 and 4 the break, 5 and 6 de. The range from 2 therefore takes c
    // and de, and its length of 100 must be cut at the log's end at 9. No escape spans the break:
    // each line opens and closes its own colour.
    ui.RecolourLog(2, 100, Colour::Blue);  // "c", the line break, "de", then nothing
    ui.EndLogUpdate();
    EXPECT_EQ(t.log.str(), "ab" + Blue + "c" + Reset + "\n" + Blue + "de" + Reset + "\n");
}

TEST(TerminalResults, VerdictComesLastStatesWhereTheyHappenWorkNotAtAll)
{
    Terminal t;
    TerminalOperator ui({}, t.Streams(false, true));
    // Outside BeginRun and EndRun a result changes ResultText, but neither the streams nor
    // Results.
    ui.ShowResult("Ready.", Colour::Black, true);  // before the run: not written
    ui.BeginRun();
    ui.ShowResult("Init Device...", Colour::Blue, true);
    ui.LogLine("Init device...Success.", Colour::Green, false);
    // Held back until EndRun, which is why it lands below the separator that is logged after it.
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
    // A work text prints nothing itself but releases the verdict still waiting, so the download's
    // success stands above the lines of the restart.
    ui.ShowResult("Restart Device -> Free Run...", Colour::Blue, true);
    ui.LogLine("Restart...", Colour::Blue, true);
    ui.LogLine("No Response!", Colour::Red, true);
    // A state is neither work nor verdict, so it goes out at once, after the log lines already
    // written.
    ui.ShowResult("No Device.", Colour::Gray, true);
    ui.ShowResult("Restart Device -> Free Run...Fail!", Colour::Red, false);
    ui.LogSeparator();
    ui.EndRun(true);
    EXPECT_EQ(t.log.str(), "Download Success.\nRestart...\nNo Response!\nNo Device.\n------------------------------\n"
                           "Restart Device -> Free Run...Fail!\n");
    EXPECT_EQ(ui.NoResponses(), 1);
    // A new run starts its count and its results from nothing, so one board's missing responses
    // are not carried into the next.
    ui.BeginRun();
    EXPECT_EQ(ui.NoResponses(), 0);
    EXPECT_TRUE(ui.Results().empty());
}

TEST(TerminalResults, QuietWritesOnlyTheFinalResultButTheFileGetsAll)
{
    // The flag given to EndRun decides whether a quiet terminal sees the last verdict; with false,
    // the Board 1 line from Say is the only report there.
    for (const bool finalWhenQuiet : {true, false}) {
        Terminal t;
        TerminalSettings settings;
        settings.Output = OutputLevel::Quiet;
        TerminalOperator ui(settings, t.Streams(false, true));
        ui.BeginRun();
        ui.LogLine("Write 8000 ~ 8038...Success.", Colour::Green, false);
        ui.ShowResult("Download Success.", Colour::Green, false);
        // Replaces the verdict before it, which reaches the file but not the quiet terminal.
        ui.ShowResult("Restart Device -> Free Run...Success.", Colour::Green, false);
        ui.EndRun(finalWhenQuiet);
        // The third argument lets a line through at Quiet; the next call leaves it out, and only
        // the file gets that line.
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
    // Whether an answer stream is given at all; without one, Typed cannot be read.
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
    // AssumeYes wins even over a typed n. Otherwise y or yes counts, with spaces around it
    // ignored; yep, an empty line, the end of the input and a missing terminal all mean no, so
    // silence cannot start a download.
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
        // The check captures verdict by reference, so clearing it below changes what the same
        // operator is told. A text that is not empty refuses and is the reason shown; an empty one
        // lets the normal rules decide.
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
    // A box without an icon prints its text alone; the warning below puts its caption in front.
    // Boxes keeps the bare text in both cases.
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
    // No dialog is opened: the path comes from HexFile, and an operator whose settings name no
    // file returns false.
    EXPECT_TRUE(ui.ChooseHexFile(path));
    EXPECT_EQ(path, "fw.hex");

    TerminalOperator none({}, t.Streams(false));
    EXPECT_FALSE(none.ChooseHexFile(path));
}

// The bar: pass, bytes done of total, rate and time left on one line,
// redrawn at most every 100 ms, erased before a line reaches the terminal.
struct BarRig {
    // Members are built in this order. ui comes last because its constructor argument calls
    // Streams, which takes pointers into t, and the clock reads now through this.
    Terminal t;
    std::uint64_t now = 1000;
    TerminalOperator ui;

    explicit BarRig(TerminalSettings settings = {}) : ui(settings, Streams()) {}

    TerminalStreams Streams()
    {
        TerminalStreams streams = t.Streams(false, true);
        streams.Progress = true;
        // Tests move the time by changing now, so none has to sleep. The function holds this, so a
        // BarRig must stay where it was built and must not be copied.
        streams.ClockMs = [this] { return now; };
        return streams;
    }
    // The drawings so far, each without its leading carriage return.
    std::vector<std::string> Drawings() const
    {
        // Each drawing starts with a carriage return, which is where the text is cut. A piece that
        // is only the erase sequence is skipped: \rA\r\033[K\rB gives A and B.
        std::vector<std::string> drawings;
        const std::string text = t.messages.str();
        for (std::size_t at = text.find('\r'); at != std::string::npos;) {
            const std::size_t next = text.find('\r', at + 1);
            const std::string piece = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
            if (piece != "\033[K")
                drawings.push_back(piece);
            at = next;
        }
        return drawings;
    }
};

TEST(TerminalProgress, ShowsPassBytesRateAndTimeLeft)
{
    BarRig rig;
    rig.ui.SetProgressPass(PassKind::Write);
    rig.ui.SetProgressRange(0, 0x8000);
    // No time has passed yet, so there is no rate to divide by: the bar shows 0.0 KB/s and -:--
    // instead of a time.
    rig.ui.SetProgressPosition(0);
    rig.now += 2000;
    rig.ui.SetProgressPosition(0x2000);  // 8 KB in 2 s: 4.0 KB/s, 24 KB (6 s) to go
    const auto drawings = rig.Drawings();
    ASSERT_EQ(drawings.size(), 2u);
    EXPECT_EQ(drawings[0], "Write  [                        ]  0/32768 bytes  0.0 KB/s  -:-- left\033[K");
    // A quarter done fills 6 of the 24 cells.
    EXPECT_EQ(drawings[1], "Write  [######                  ]  8192/32768 bytes  4.0 KB/s  0:06 left\033[K");
}

TEST(TerminalProgress, RedrawnAtMostTenTimesASecond)
{
    BarRig rig;
    rig.ui.SetProgressPass(PassKind::Verify);
    rig.ui.SetProgressRange(0, 1000);
    // The clock runs from 1000 to 2000, so drawings at steps 0, 100 and so on to 1000 make 11. The
    // lower bound of 9 leaves room for a slightly wider spacing.
    for (int step = 0; step <= 1000; ++step) {  // one position a millisecond for a second
        rig.ui.SetProgressPosition(step);
        ++rig.now;
    }
    const auto drawings = rig.Drawings();
    EXPECT_GE(drawings.size(), 9u);
    EXPECT_LE(drawings.size(), 11u);  // the first, then one each 100 ms
    for (const std::string& drawing : drawings)
        EXPECT_EQ(drawing.rfind("Verify  [", 0), 0u) << drawing;
}

TEST(TerminalProgress, ErasedBeforeALineAndNotDrawnWithoutATerminalOrWhenTurnedOff)
{
    BarRig rig;
    rig.ui.SetProgressPass(PassKind::Erase);
    rig.ui.SetProgressRange(0, 100);
    rig.ui.SetProgressPosition(50);
    rig.ui.LogLine("No Response!", Colour::Red, true);
    // The bar and the log are separate streams that can share one screen, so the bar has to be
    // wiped before the line is written.
    EXPECT_TRUE(rig.t.messages.str().ends_with("\r\033[K")) << rig.t.messages.str();
    EXPECT_EQ(rig.t.log.str(), "No Response!\n");

    // The setting turns the bar off although this rig's streams allow it; both have to agree
    // before anything is drawn.
    TerminalSettings off;
    off.Progress = false;
    BarRig noBar(off);
    noBar.ui.SetProgressRange(0, 100);
    noBar.ui.SetProgressPosition(30);
    EXPECT_EQ(noBar.t.messages.str(), "");

    Terminal plain;
    TerminalOperator noTerminal({}, plain.Streams(false));
    noTerminal.SetProgressRange(0, 100);
    noTerminal.SetProgressPosition(30);
    EXPECT_EQ(plain.messages.str(), "");
}

TEST(TerminalProgress, QuietKeepsTheBar)
{
    TerminalSettings quiet;
    quiet.Output = OutputLevel::Quiet;
    BarRig rig(quiet);
    rig.ui.SetProgressPass(PassKind::Read);
    rig.ui.SetProgressRange(0, 100);
    rig.ui.SetProgressPosition(10);
    EXPECT_EQ(rig.Drawings().size(), 1u);
}

// The default level of the command line: what of a run's log reaches the
// terminal. The log file gets every line at every level.
struct LevelLine {
    const char* Text;
    Colour Ink;
    // Not decided by colour alone: a green reply is hidden while a green pass verdict is shown,
    // and a black separator is hidden.
    bool Normal;  // shown at the Normal level
};

const LevelLine RunLog[] = {
    {"(EXT) Write to Flash...", Colour::Blue, true},          // a pass caption
    {"------------------------------", Colour::Black, false},  // separators
    {"Write 8000 ~ 8038...Success.", Colour::Green, false},    // a reply
    {"Write 8039 ~ 8071...Packet Checksum Fail!", Colour::Red, true},
    {"No Response!", Colour::Red, true},
    {"(EXT) Write to Flash...Pass.", Colour::Green, true},    // a verdict
    {"[S-R]8000: Sucecss.", Colour::Green, false},            // a matching group
    {"[S]8010: 01 02 ", Colour::Gray, true},                  // the bytes sent of a differing group
    {"[R]8010: 01 03 ", Colour::Red, true},                   // the bytes read back
    {"Read...Fail!", Colour::Red, true},
    {"Restart...", Colour::Blue, true},
};

TEST(TerminalLevels, EachLevelShowsItsLinesAndTheFileGetsAll)
{
    for (const OutputLevel level : {OutputLevel::Quiet, OutputLevel::Normal, OutputLevel::Verbose}) {
        Terminal t;
        TerminalSettings settings;
        settings.Output = level;
        TerminalOperator ui(settings, t.Streams(false, true));
        ui.BeginRun();
        std::string all;
        std::string normal;
        for (const LevelLine& line : RunLog) {
            ui.LogLine(line.Text, line.Ink, false);
            all += std::string(line.Text) + "\n";
            if (line.Normal)
                normal += std::string(line.Text) + "\n";
        }
        ui.ShowResult("Download Fail!", Colour::Red, false);
        ui.EndRun(true);
        const std::string want = level == OutputLevel::Quiet    ? ""
                                 : level == OutputLevel::Normal ? normal
                                                                : all;
        EXPECT_EQ(t.log.str(), want + "Download Fail!\n") << static_cast<int>(level);
        EXPECT_EQ(t.file.str(), all + "Download Fail!\n") << static_cast<int>(level);
    }
}

// With Show Detail the line read back is green with red digits: it has red in it.
TEST(TerminalLevels, ARecolouredMismatchLineCountsAsRed)
{
    Terminal t;
    TerminalSettings settings;
    settings.Output = OutputLevel::Normal;
    TerminalOperator ui(settings, t.Streams(false));
    ui.BeginLogUpdate();
    ui.LogLine("[W]8000: 01 02 ", Colour::Gray, false);
    // The [W] line takes 15 + 2 positions, so start is 17 and FF lies at 29.
    const std::size_t start = ui.LogLength();
    ui.LogLine("[R]8000: 01 FF ", Colour::Green, false);
    ui.RecolourLog(start + 12, 2, Colour::Red);
    // The level is judged on the final colours. Judged on arrival, the line would count as green
    // like a matching group and be hidden, leaving the [W] line without its counterpart.
    ui.EndLogUpdate();
    EXPECT_EQ(t.log.str(), "[W]8000: 01 02 \n[R]8000: 01 FF \n");
}

}  // namespace
