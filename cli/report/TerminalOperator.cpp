#include "cli/report/TerminalOperator.h"

#include "run/TextBar.h"

#include <cstdio>
#include <ostream>

namespace {

constexpr const char* AnsiReset = "\033[0m";
// Returns to the start of the row and clears to its end, which removes the bar without moving to a
// new line.
constexpr const char* EraseLine = "\r\033[K";
constexpr int ProgressWidth = 24;
constexpr std::uint64_t RedrawIntervalMs = 100;  // at most ten drawings a second

// Null means no escape codes at all, so black text appears in the terminal's own foreground colour
// and stays readable on a dark background.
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

// "0:07", "12:30"; "-:--" while unknown.
std::string Minutes(double seconds)
{
    // Written as a negated comparison so that NaN is caught along with negative values;
    // DrawProgress passes -1 while the rate is unknown. Above 99 minutes the estimate is not shown
    // either.
    if (!(seconds >= 0) || seconds > 99 * 60)
        return "-:--";
    // Rounds to the nearest second: 6.6 becomes 7 and gives "0:07", 750 gives "12:30".
    const auto whole = static_cast<long>(seconds + 0.5);
    char text[48];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

}  // namespace

std::string AnsiColoured(const std::string& text, const std::vector<ColourRun>& runs)
{
    std::string out;
    std::size_t at = 0;
    for (const ColourRun& run : runs) {
        if (at >= text.size())
            break;
        // substr shortens a run that reaches beyond the text, and the check above keeps at inside
        // it, so runs that are too long do no harm.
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
    // Text that the runs do not cover is added uncoloured, so no character is lost.
    if (at < text.size())
        out += text.substr(at);
    return out;
}

void TerminalOperator::WriteLog(const std::string& text, const std::vector<ColourRun>& runs)
{
    std::ostream& log = *Streams().Log;
    log << (Streams().LogColour ? AnsiColoured(text, runs) : text) << '\n';
    log.flush();
}

void TerminalOperator::SetProgressPosition(int position)
{
    RunOperator::SetProgressPosition(position);
    if (!Streams().Progress || !Settings().Progress || Streams().Messages == nullptr || Pass().Max <= Pass().Min)
        return;
    const std::uint64_t now = Now();
    if (drawnOnce_ && now - lastDrawMs_ < RedrawIntervalMs)
        return;
    DrawProgress(now);
}

// "Write  [#########               ]  12,312/32,768 bytes  10.5 KB/s  0:02 left"
void TerminalOperator::DrawProgress(std::uint64_t now)
{
    const Progress& pass = Pass();
    const long long total = pass.Max - pass.Min;
    const long long done = pass.Position - pass.Min;
    const double seconds = static_cast<double>(now - pass.StartMs) / 1000.0;
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;  // bytes a second
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "  %lld/%lld bytes  %.1f KB/s  %s left", done, total, rate / 1024.0,
                  Minutes(rate > 0 ? static_cast<double>(total - done) / rate : -1).c_str());
    if (Streams().Log != nullptr)
        Streams().Log->flush();
    std::ostream& messages = *Streams().Messages;
    messages << '\r' << pass.PassName << (*pass.PassName != '\0' ? "  " : "") << TextBar(done, total, ProgressWidth)
             << numbers << "\033[K";
    messages.flush();
    lastDrawMs_ = now;
    drawnOnce_ = true;
    barOnScreen_ = true;
}

void TerminalOperator::ClearPassing()
{
    if (!barOnScreen_)
        return;
    *Streams().Messages << EraseLine;
    Streams().Messages->flush();
    barOnScreen_ = false;
}
