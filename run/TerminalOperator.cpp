/*
 * Turns what a run reports into lines on a log stream, a message stream and a log file, and
 * answers its questions from the settings or from typed input. Log lines wait in pending_, where
 * they can still be recoloured, until FlushPending writes them: at once outside a bulk update,
 * otherwise when the update ends or other output has to follow them. A verdict is held apart until
 * the next result or EndRun. Whatever is printed first erases the progress bar, as the streams may
 * share one screen. Results are collected only between BeginRun and EndRun.
 */
#include "run/TerminalOperator.h"

#include "device/Discovery.h"
#include "sound/Tone.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <istream>
#include <ostream>
#include <utility>

namespace {

constexpr const char* AnsiReset = "\033[0m";
constexpr const char* EraseLine = "\r\033[K";
constexpr int ProgressWidth = 24;
constexpr std::uint64_t RedrawIntervalMs = 100;  // at most ten drawings a second

// Null for Black, which AnsiColoured then writes without any escape code, in the terminal's own
// colour.
const char* AnsiCode(Colour colour)
{
    switch (colour) {
    case Colour::Red: return "\033[31m";
    case Colour::Green: return "\033[32m";
    case Colour::Blue: return "\033[34m";
    case Colour::Gray: return "\033[90m";
    case Colour::Black: break;
    }
    return nullptr;
}

// Joins neighbours of one ink: Red, Red, Black gives {2, Red}, {1, Black}. An empty line gives no
// runs.
std::vector<ColourRun> RunsOf(const std::vector<Colour>& inks)
{
    std::vector<ColourRun> runs;
    for (const Colour ink : inks) {
        if (runs.empty() || runs.back().Ink != ink)
            runs.push_back({0, ink});
        ++runs.back().Length;
    }
    return runs;
}

bool WorkUnderWay(std::string_view text)
{
    return text.ends_with("...");
}

bool HasInk(const std::vector<Colour>& inks, Colour ink)
{
    return std::find(inks.begin(), inks.end(), ink) != inks.end();
}

// The test for empty matters: all_of holds for an empty range, so a blank line would otherwise
// count as every colour at once and be shown at the normal level.
bool AllInk(const std::vector<Colour>& inks, Colour ink)
{
    return !inks.empty() && std::all_of(inks.begin(), inks.end(), [ink](Colour c) { return c == ink; });
}

const char* PassName(PassKind kind)
{
    switch (kind) {
    case PassKind::Erase: return "Erase";
    case PassKind::Write: return "Write";
    case PassKind::Verify: return "Verify";
    case PassKind::Read: return "Read";
    }
    return "";
}

// "0:07", "12:30"; "-:--" while unknown.
std::string Minutes(double seconds)
{
    // Written as a negation so that NaN, for which every comparison is false, is caught along with
    // negative values.
    if (!(seconds >= 0) || seconds > 99 * 60)
        return "-:--";
    // Rounds to the nearest second before splitting, so 119.6 becomes 120 and prints as "2:00",
    // never as "1:60".
    const auto whole = static_cast<long>(seconds + 0.5);
    char text[48];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// The carriage return is trimmed too, so that an answer from input with CRLF line ends still
// matches in AskYesNo.
std::string Trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

// Walks the text by the lengths of the runs, whose colours need not cover it exactly: runs past
// the end are cut off or dropped, and text past the last run is added plain. "abcd" with the one
// run {2, Red} gives a red "ab", the reset code and a plain "cd".
std::string AnsiColoured(const std::string& text, const std::vector<ColourRun>& runs)
{
    std::string out;
    std::size_t at = 0;
    for (const ColourRun& run : runs) {
        if (at >= text.size())
            break;
        const std::string_view piece = std::string_view(text).substr(at, run.Length);
        at += piece.size();
        if (const char* code = AnsiCode(run.Ink)) {
            out += code;
            out += piece;
            out += AnsiReset;
        } else {
            out += piece;
        }
    }
    if (at < text.size())
        out += text.substr(at);
    return out;
}

TerminalOperator::TerminalOperator(TerminalSettings settings, TerminalStreams streams)
    : settings_(std::move(settings)), streams_(streams)
{
}

// --- log --------------------------------------------------------------------

// A black line: on the terminal at the verbose level, in the --log file at
// every level. The window's log has no such line.
void TerminalOperator::StageTimed(Stage stage, std::int64_t ms)
{
    LogLine(std::string("Stage time ") + StageName(stage) + ": " + std::to_string(ms) + " ms", Colour::Black, false);
}

void TerminalOperator::LogLine(std::string_view text, Colour colour, bool)
{
    // One ink per character, so that RecolourLog can change a part of the line while it is
    // pending.
    pending_.push_back({std::string(text), std::vector<Colour>(text.size(), colour)});
    if (text == "No Response!")
        ++noResponses_;
    if (bulkDepth_ == 0)
        FlushPending();
}

// Counts each line's end as two characters, although Write puts out a single '\n'. FlushPending
// and RecolourLog count the same way, and all three must agree or positions taken from here would
// point at the wrong characters. Lines "abc" and "de" come to 3 + 2 + 2 + 2 = 9.
std::size_t TerminalOperator::LogLength() const
{
    std::size_t length = writtenLength_;
    for (const PendingLine& line : pending_)
        length += line.Text.size() + 2;
    return length;
}

void TerminalOperator::RecolourLog(std::size_t position, std::size_t count, Colour colour)
{
    // Lines already written cannot change any more; only pending ones take it.
    const std::size_t end = position + count;
    std::size_t lineStart = writtenLength_;
    for (PendingLine& line : pending_) {
        const std::size_t lineEnd = lineStart + line.Text.size();
        // Cuts the range to this line. With the line at 10 to 15, position 12 and count 10
        // recolour its characters 2 to 4, and the rest of the range goes on in the next line,
        // which starts at 17.
        for (std::size_t at = std::max(position, lineStart); at < std::min(end, lineEnd); ++at)
            line.Inks[at - lineStart] = colour;
        lineStart = lineEnd + 2;
    }
}

// Updates may nest; only the outermost EndLogUpdate writes the lines.
void TerminalOperator::BeginLogUpdate()
{
    ++bulkDepth_;
}

void TerminalOperator::EndLogUpdate()
{
    if (bulkDepth_ > 0)
        --bulkDepth_;
    if (bulkDepth_ == 0)
        FlushPending();
}

void TerminalOperator::ClearLog()
{
    // The flush comes first because it adds to writtenLength_; the other way round the cleared log
    // would start at a position other than 0. What was already printed stays on the terminal and
    // in the file.
    FlushPending();
    writtenLength_ = 0;
}

void TerminalOperator::ClearLogForRun()
{
    ClearLog();
}

void TerminalOperator::FlushPending()
{
    for (const PendingLine& line : pending_) {
        // Even a line hidden from the terminal goes through Write, which still puts it in the log
        // file.
        Write(line.Text, RunsOf(line.Inks), !Quiet() && ShownOnTerminal(line));
        writtenLength_ += line.Text.size() + 2;
    }
    pending_.clear();
}

// Normal level: captions and work under way (blue), verdicts, every line
// with red in it, and the gray lines of the mismatch report (the bytes sent).
bool TerminalOperator::ShownOnTerminal(const PendingLine& line) const
{
    if (settings_.Output != OutputLevel::Normal)
        return true;
    return HasInk(line.Inks, Colour::Red) || AllInk(line.Inks, Colour::Gray) || AllInk(line.Inks, Colour::Blue) ||
           (AllInk(line.Inks, Colour::Green) && line.Text.ends_with("Pass."));
}

// Every line goes to the log file; toTerminal decides the log stream.
void TerminalOperator::Write(const std::string& text, const std::vector<ColourRun>& runs, bool toTerminal)
{
    if (toTerminal)
        WriteTerminal(text, runs);
    if (streams_.File != nullptr) {
        *streams_.File << text << '\n';
        streams_.File->flush();
    }
}

void TerminalOperator::WriteTerminal(const std::string& text, const std::vector<ColourRun>& runs)
{
    if (streams_.Log != nullptr) {
        EraseProgress();
        *streams_.Log << (streams_.LogColour ? AnsiColoured(text, runs) : text) << '\n';
        streams_.Log->flush();
    }
}

// Pending lines go out first to keep the order, even inside a bulk update, after which they can no
// longer be recoloured.
void TerminalOperator::Say(std::string_view text, Colour colour, bool evenWhenQuiet)
{
    FlushPending();
    Write(std::string(text), {{text.size(), colour}}, !Quiet() || evenWhenQuiet);
}

// Goes to the message stream instead of the log stream and does not look at the quiet level.
void TerminalOperator::Notice(std::string_view text)
{
    FlushPending();
    if (streams_.Messages != nullptr) {
        EraseProgress();
        *streams_.Messages << text << '\n';
        streams_.Messages->flush();
    }
    if (streams_.File != nullptr) {
        *streams_.File << text << '\n';
        streams_.File->flush();
    }
}

// --- result panel and progress ---------------------------------------------

void TerminalOperator::ShowResult(std::string_view text, Colour colour, bool)
{
    // The current text and colour are kept outside a run as well; only the list and the printing
    // depend on echoResults_.
    resultText_ = text;
    resultColour_ = colour;
    if (!echoResults_)
        return;
    results_.push_back(resultText_);
    FlushResult();
    if (WorkUnderWay(text))
        return;
    // The states "Ready." and "No Device." are written at once, where they
    // happen. A verdict is written when the next result replaces it or the
    // run ends, so the last line of a run is its result even when the log
    // gets a line after it.
    if (colour == Colour::Black || colour == Colour::Gray)
        Say(text, colour);
    else
        pendingResult_ = {resultText_, colour, true};
}

void TerminalOperator::FlushResult(bool evenWhenQuiet)
{
    if (!pendingResult_.Waiting)
        return;
    pendingResult_.Waiting = false;
    Say(pendingResult_.Text, pendingResult_.Ink, evenWhenQuiet);
}

void TerminalOperator::SetProgressPass(PassKind kind)
{
    passName_ = PassName(kind);
}

void TerminalOperator::SetProgressRange(int min, int max)
{
    // Starts a new pass: the rate and the time left are reckoned from this moment, so the range
    // has to be set before the pass reports positions.
    progressMin_ = min;
    progressMax_ = max;
    progressPosition_ = min;
    passStartMs_ = Now();
}

std::uint64_t TerminalOperator::Now() const
{
    // A clock given with the streams takes the place of the system's steady clock.
    if (streams_.ClockMs)
        return streams_.ClockMs();
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void TerminalOperator::SetProgressPosition(int position)
{
    // An empty range is turned away here because DrawProgress divides by its length.
    if (!streams_.Progress || !settings_.Progress || streams_.Messages == nullptr || progressMax_ <= progressMin_)
        return;
    progressPosition_ = std::clamp(position, progressMin_, progressMax_);
    const std::uint64_t now = Now();
    // The first drawing is never held back, as lastDrawMs_ means nothing before it. Later
    // positions within 100 ms of a drawing are stored but not drawn.
    if (drawnOnce_ && now - lastDrawMs_ < RedrawIntervalMs)
        return;
    DrawProgress(now);
}

// "Write  [#########               ]  12,312/32,768 bytes  10.5 KB/s  0:02 left"
void TerminalOperator::DrawProgress(std::uint64_t now)
{
    // With 12312 of 32768 bytes done, 12312 * 24 / 32768 rounds down to 9 filled cells. At 10.5
    // KB/s, or 10752 bytes a second, the 20456 bytes left take 1.9 s, shown as "0:02". The long
    // long product cannot overflow where an int could.
    const long long total = progressMax_ - progressMin_;
    const long long done = progressPosition_ - progressMin_;
    const int filled = static_cast<int>(done * ProgressWidth / total);
    const double seconds = static_cast<double>(now - passStartMs_) / 1000.0;
    // With no time elapsed or nothing done the rate is 0, and Minutes gets -1 and shows the time
    // left as unknown.
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;  // bytes a second
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "  %lld/%lld bytes  %.1f KB/s  %s left", done, total, rate / 1024.0,
                  Minutes(rate > 0 ? static_cast<double>(total - done) / rate : -1).c_str());
    // Buffered log text is pushed out first, or it could land in the middle of the bar's line
    // later.
    if (streams_.Log != nullptr)
        streams_.Log->flush();
    *streams_.Messages << '\r' << passName_ << (*passName_ != '\0' ? "  " : "") << '['
                       << std::string(static_cast<std::size_t>(filled), '#')
                       << std::string(static_cast<std::size_t>(ProgressWidth - filled), ' ') << ']' << numbers
                       << "\033[K";
    streams_.Messages->flush();
    lastDrawMs_ = now;
    drawnOnce_ = true;
    barOnScreen_ = true;
}

// A bar is on screen only after SetProgressPosition found Messages set, so the stream is used here
// without a null test.
void TerminalOperator::EraseProgress()
{
    if (!barOnScreen_)
        return;
    *streams_.Messages << EraseLine;
    streams_.Messages->flush();
    barOnScreen_ = false;
}

// --- settings ---------------------------------------------------------------

bool TerminalOperator::IsChecked(Control control) const
{
    switch (control) {
    case Control::CheckBoxVerify: return settings_.Verify;
    case Control::CheckBoxVerifyOnly: return settings_.VerifyOnly;
    case Control::CheckBoxI2CMode: return settings_.I2C;
    case Control::CheckBoxShowDetail: return settings_.ShowDetail;
    default: return false;
    }
}

// --- boxes, tones, dialog -------------------------------------------------

bool TerminalOperator::AskYesNo(std::string_view text, std::string_view title, MessageIcon)
{
    FlushPending();
    EraseProgress();
    std::ostream* messages = streams_.Messages;
    // Asked before anything else, so that a refusal outweighs AssumeYes and also holds when there
    // is no message stream.
    const std::string refusal = confirmCheck_ ? confirmCheck_() : std::string();
    if (!refusal.empty()) {
        if (messages != nullptr) {
            *messages << text << '\n' << title << " No: " << refusal << '\n';
            messages->flush();
        }
        return false;
    }
    // With nowhere to print the question, nothing is read from Answers either: the setting alone
    // decides.
    if (messages == nullptr)
        return settings_.AssumeYes;
    if (settings_.AssumeYes) {
        if (!Quiet())
            *messages << text << '\n' << title << " Yes (--yes)\n";
        messages->flush();
        return true;
    }
    *messages << text << '\n';
    if (streams_.Answers == nullptr) {
        *messages << title << " No (nobody to answer; give --yes)\n";
        messages->flush();
        return false;
    }
    *messages << title << " [y/N] ";
    messages->flush();
    std::string answer;
    // End of input counts as No, as does any answer not listed below, an empty line included.
    if (!std::getline(*streams_.Answers, answer))
        return false;
    answer = Trimmed(answer);
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

void TerminalOperator::ShowMessage(std::string_view text, std::string_view title, MessageIcon)
{
    FlushPending();
    EraseProgress();
    // Recorded even when there is no message stream to show it on.
    boxes_.emplace_back(text);
    if (streams_.Messages == nullptr)
        return;
    if (title != AppCaption)
        *streams_.Messages << title << ' ';
    *streams_.Messages << text << '\n';
    streams_.Messages->flush();
}

void TerminalOperator::Tone(unsigned hz, unsigned ms)
{
    if (settings_.Beep)
        PlayTone(hz, ms);
}

// On false the caller's path is left as it was.
bool TerminalOperator::ChooseHexFile(std::string& path)
{
    if (settings_.HexFile.empty())
        return false;
    path = settings_.HexFile;
    return true;
}

// --- runs -----------------------------------------------------------------

void TerminalOperator::BeginRun()
{
    // Lines from before the run are written first. A verdict still waiting from an earlier run is
    // dropped further down, not printed.
    FlushPending();
    results_.clear();
    boxes_.clear();
    timeLabel_ = "---";
    noResponses_ = 0;
    pendingResult_.Waiting = false;
    echoResults_ = true;
}

// Writes the held verdict after the pending log lines, so it ends the run's output; finalWhenQuiet
// lets it through at the quiet level. The bar is erased separately for the case that nothing was
// printed over it.
void TerminalOperator::EndRun(bool finalWhenQuiet)
{
    FlushPending();
    FlushResult(finalWhenQuiet);
    EraseProgress();
    echoResults_ = false;
}
