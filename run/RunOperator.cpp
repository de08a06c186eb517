/*
 * Turns the calls of a run into text lines on up to three streams. Log lines queue in pending_ and
 * leave through FlushPending, at once or when the outermost bulk update ends; the other writers
 * flush that queue first, so output keeps the order of the calls. Log positions count each line's
 * text plus two characters, split between writtenLength_ and the queue. Results are echoed only
 * between BeginRun and EndRun, and a coloured verdict waits in pendingResult_ until the next
 * result or the end of the run.
 */
#include "run/RunOperator.h"

#include "device/Discovery.h"
#include "sound/Tone.h"

#include <algorithm>
#include <chrono>
#include <istream>
#include <ostream>
#include <utility>

namespace {

// Run-length encodes the colours of a line. Red, red, blue gives {2, red}, {1, blue}; an empty
// line gives no runs.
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

bool AllInk(const std::vector<Colour>& inks, Colour ink)
{
    // all_of is true for an empty range, so without the first test an empty line would count as
    // being of every colour.
    return !inks.empty() && std::all_of(inks.begin(), inks.end(), [ink](Colour c) { return c == ink; });
}

// Returns string literals, so Progress::PassName can keep the bare pointer.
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

std::string Trimmed(const std::string& text)
{
    // The carriage return is trimmed too, because getline leaves it on a line that ends in CR LF.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

RunOperator::RunOperator(TerminalSettings settings, TerminalStreams streams)
    : settings_(std::move(settings)), streams_(streams)
{
}

// --- log --------------------------------------------------------------------

// A black line: on the log stream at the verbose level, in the --log file at
// every level. The window's log has no such line.
void RunOperator::StageTimed(Stage stage, std::int64_t ms)
{
    LogLine(std::string("Stage time ") + StageName(stage) + ": " + std::to_string(ms) + " ms", Colour::Black, false);
}

void RunOperator::LogLine(std::string_view text, Colour colour, bool)
{
    // One ink per character, so that RecolourLog can change part of a line while it is pending.
    pending_.push_back({std::string(text), std::vector<Colour>(text.size(), colour)});
    // Counted when logged, not when written, so the count does not depend on the output level.
    if (text == "No Response!")
        ++noResponses_;
    if (bulkDepth_ == 0)
        FlushPending();
}

// The 2 stands for the line break in log positions, although the streams get a single '\n'.
// FlushPending and RecolourLog must use the same figure. With nothing written and "abc" and "de"
// pending, the length is 5 + 4 = 9.
std::size_t RunOperator::LogLength() const
{
    std::size_t length = writtenLength_;
    for (const PendingLine& line : pending_)
        length += line.Text.size() + 2;
    return length;
}

void RunOperator::RecolourLog(std::size_t position, std::size_t count, Colour colour)
{
    // Lines already written cannot change any more; only pending ones take it.
    const std::size_t end = position + count;
    std::size_t lineStart = writtenLength_;
    for (PendingLine& line : pending_) {
        const std::size_t lineEnd = lineStart + line.Text.size();
        // The range is clipped to each line, so the two break positions take no colour. With
        // writtenLength_ 10 and "Pass" pending, position 12 and count 2 recolour indexes 2 and 3.
        for (std::size_t at = std::max(position, lineStart); at < std::min(end, lineEnd); ++at)
            line.Inks[at - lineStart] = colour;
        lineStart = lineEnd + 2;
    }
}

void RunOperator::BeginLogUpdate()
{
    ++bulkDepth_;
}

// Updates nest, and only the outermost end writes. An end without a begin leaves the depth at 0
// and just flushes.
void RunOperator::EndLogUpdate()
{
    if (bulkDepth_ > 0)
        --bulkDepth_;
    if (bulkDepth_ == 0)
        FlushPending();
}

void RunOperator::ClearLog()
{
    // Flushing comes first because it adds to writtenLength_; the other way round, positions in
    // the emptied log would not start at 0.
    FlushPending();
    writtenLength_ = 0;
}

void RunOperator::ClearLogForRun()
{
    ClearLog();
}

// Does not look at bulkDepth_: a Say or Notice inside a bulk update writes the queued lines early,
// and a later RecolourLog no longer reaches them.
void RunOperator::FlushPending()
{
    for (const PendingLine& line : pending_) {
        Write(line.Text, RunsOf(line.Inks), !Quiet() && ShownOnLog(line));
        // Grows for lines kept off the stream as well, since positions follow the whole log and
        // not what was shown.
        writtenLength_ += line.Text.size() + 2;
    }
    pending_.clear();
}

// Normal level: captions and work under way (blue), verdicts, every line
// with red in it, and the gray lines of the mismatch report (the bytes sent).
bool RunOperator::ShownOnLog(const PendingLine& line) const
{
    // FlushPending has already ruled out Quiet, so this passes everything for Verbose.
    if (settings_.Output != OutputLevel::Normal)
        return true;
    return HasInk(line.Inks, Colour::Red) || AllInk(line.Inks, Colour::Gray) || AllInk(line.Inks, Colour::Blue) ||
           (AllInk(line.Inks, Colour::Green) && line.Text.ends_with("Pass."));
}

// Every line goes to the log file; toLog decides the log stream.
void RunOperator::Write(const std::string& text, const std::vector<ColourRun>& runs, bool toLog)
{
    if (toLog && streams_.Log != nullptr) {
        ClearPassing();
        WriteLog(text, runs);
    }
    if (streams_.File != nullptr) {
        *streams_.File << text << '\n';
        streams_.File->flush();
    }
}

// This version drops the colour runs; an override can use them. Write calls it only when
// streams_.Log is set.
void RunOperator::WriteLog(const std::string& text, const std::vector<ColourRun>&)
{
    *streams_.Log << text << '\n';
    streams_.Log->flush();
}

// The text bypasses pending_ and writtenLength_, so it does not shift the positions that LogLength
// and RecolourLog work with.
void RunOperator::Say(std::string_view text, Colour colour, bool evenWhenQuiet)
{
    FlushPending();
    Write(std::string(text), {{text.size(), colour}}, !Quiet() || evenWhenQuiet);
}

void RunOperator::Notice(std::string_view text)
{
    FlushPending();
    if (streams_.Messages != nullptr) {
        ClearPassing();
        *streams_.Messages << text << '\n';
        streams_.Messages->flush();
    }
    if (streams_.File != nullptr) {
        *streams_.File << text << '\n';
        streams_.File->flush();
    }
}

// --- result panel and progress ---------------------------------------------

void RunOperator::ShowResult(std::string_view text, Colour colour, bool)
{
    // Kept outside a run as well, so ResultText and ResultColour give the latest result even when
    // nothing is echoed.
    resultText_ = text;
    resultColour_ = colour;
    if (!echoResults_)
        return;
    results_.push_back(resultText_);
    // Must stand before the early return: a text of work under way is not written itself, but it
    // still releases the verdict waiting before it.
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

// ShowResult uses the default, so under Quiet a verdict replaced by a later result is dropped.
// Only EndRun can let the last one through.
void RunOperator::FlushResult(bool evenWhenQuiet)
{
    if (!pendingResult_.Waiting)
        return;
    pendingResult_.Waiting = false;
    Say(pendingResult_.Text, pendingResult_.Ink, evenWhenQuiet);
}

void RunOperator::SetProgressPass(PassKind kind)
{
    progress_.PassName = PassName(kind);
}

// Also restarts the clock of the pass, so a rate worked out from StartMs covers this range only.
void RunOperator::SetProgressRange(int min, int max)
{
    progress_.Min = min;
    progress_.Max = max;
    progress_.Position = min;
    progress_.StartMs = Now();
}

void RunOperator::SetProgressPosition(int position)
{
    // std::clamp needs its lower bound not above the upper one; with an empty or reversed range
    // the position stays at Min.
    if (progress_.Max > progress_.Min)
        progress_.Position = std::clamp(position, progress_.Min, progress_.Max);
}

// The steady clock does not jump when the system time is set, but its values mean something only
// as differences.
std::uint64_t RunOperator::Now() const
{
    if (streams_.ClockMs)
        return streams_.ClockMs();
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// --- settings ---------------------------------------------------------------

bool RunOperator::IsChecked(Control control) const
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

bool RunOperator::AskYesNo(std::string_view text, std::string_view title, MessageIcon)
{
    FlushPending();
    std::ostream* messages = streams_.Messages;
    if (messages != nullptr)
        ClearPassing();
    const std::string refusal = confirmCheck_ ? confirmCheck_() : std::string();
    if (!refusal.empty()) {
        if (messages != nullptr) {
            *messages << text << '\n' << title << " No: " << refusal << '\n';
            messages->flush();
        }
        return false;
    }
    // The question cannot be shown without a message stream, so the setting alone decides and
    // Answers is not read.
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
    // End of input counts as No.
    if (!std::getline(*streams_.Answers, answer))
        return false;
    answer = Trimmed(answer);
    // Only these spellings agree: " yes\r" is trimmed and accepted, while an empty line or "yEs"
    // means No.
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

void RunOperator::ShowMessage(std::string_view text, std::string_view title, MessageIcon)
{
    FlushPending();
    // Recorded before the stream is tested, so Boxes() is complete even when there is nowhere to
    // print.
    boxes_.emplace_back(text);
    if (streams_.Messages == nullptr)
        return;
    ClearPassing();
    if (title != AppCaption)
        *streams_.Messages << title << ' ';
    *streams_.Messages << text << '\n';
    streams_.Messages->flush();
}

void RunOperator::Tone(unsigned hz, unsigned ms)
{
    if (settings_.Beep)
        PlayTone(hz, ms);
}

bool RunOperator::ChooseHexFile(std::string& path)
{
    // On a cancel path keeps the caller's value.
    if (settings_.HexFile.empty())
        return false;
    path = settings_.HexFile;
    return true;
}

// --- runs -----------------------------------------------------------------

void RunOperator::BeginRun()
{
    // Log lines left over are still written, but a verdict still waiting is discarded below.
    FlushPending();
    results_.clear();
    boxes_.clear();
    outcomes_.clear();
    timeLabel_ = "---";
    noResponses_ = 0;
    pendingResult_.Waiting = false;
    echoResults_ = true;
}

void RunOperator::EndRun(bool finalWhenQuiet)
{
    // Log lines go before the verdict, which makes the verdict the last line. The results, boxes
    // and outcomes stay readable until the next BeginRun.
    FlushPending();
    FlushResult(finalWhenQuiet);
    ClearPassing();
    echoResults_ = false;
}
