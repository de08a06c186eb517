#include "sim/Scenario.h"

#include "device/DeviceTables.h"
#include "device/Discovery.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <utility>

namespace {

// A serial number's start: letters, digits, '-' and '_', as a label would print it.
bool GoodSerialPrefix(const std::string& text)
{
    return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Accepts decimal, or hexadecimal after 0x, and demands that the whole text is a number: "0x1F"
// gives 31, while "12ms", "-1", "0x" and anything beyond 32 bits fail. After a failure value may
// already have changed ("12ms" leaves 12), so callers must go by the result.
bool ParseNumber(const std::string& text, std::uint32_t& value)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    const auto result = std::from_chars(first, last, value, hex ? 16 : 10);
    return first != last && result.ec == std::errc() && result.ptr == last;
}

// The wide value is checked before it is narrowed, so 0x100 is refused instead of becoming 0, and
// value keeps its old content on failure.
bool ParseByte(const std::string& text, std::uint8_t& value)
{
    std::uint32_t wide = 0;
    if (!ParseNumber(text, wide) || wide > 0xFF)
        return false;
    value = static_cast<std::uint8_t>(wide);
    return true;
}

// An empty part comes out between two separators but not after a last one: "a,,b" gives "a", ""
// and "b", "a," gives just "a", and an empty text gives no parts.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
        parts.push_back(part);
    return parts;
}

bool CommandNamed(const std::string& name, std::uint8_t& command)
{
    static const std::pair<const char*, std::uint8_t> names[] = {
        {"init", CmdInit}, {"erase", CmdEraseBlock}, {"write", CmdWrite}, {"read", CmdRead}, {"restart", CmdRestart}};
    for (const auto& [text, code] : names)
        if (name == text) {
            command = code;
            return true;
        }
    return false;
}

// KIND[:ARG]@WHERE, WHERE an exchange number or a command name.
bool ParseFault(const std::string& text, TargetFault& fault)
{
    const auto at = text.find('@');
    if (at == std::string::npos)
        return false;
    const std::string where = text.substr(at + 1);
    std::string kind = text.substr(0, at);
    std::string arg;
    if (const auto colon = kind.find(':'); colon != std::string::npos) {
        arg = kind.substr(colon + 1);
        kind.resize(colon);
    }

    std::uint32_t exchange = 0;
    if (ParseNumber(where, exchange) && exchange >= 1)
        fault.Exchange = static_cast<int>(exchange);
    else if (!CommandNamed(where, fault.Command))
        return false;

    static const std::pair<const char*, FaultKind> plain[] = {
        {"noreply", FaultKind::NoReply}, {"badsum", FaultKind::BadChecksum}, {"addr", FaultKind::WrongAddress},
        {"len", FaultKind::WrongLength}, {"stall", FaultKind::Stall},        {"unplug", FaultKind::Unplug},
        {"corrupt", FaultKind::Corrupt}};
    for (const auto& [name, value] : plain)
        if (kind == name) {
            fault.Kind = value;
            return arg.empty();
        }
    if (kind == "status") {
        fault.Kind = FaultKind::Status;
        return ParseByte(arg, fault.Value);
    }
    if (kind == "othercmd") {
        fault.Kind = FaultKind::OtherCommand;
        return ParseByte(arg, fault.Value);
    }
    if (kind == "late") {
        fault.Kind = FaultKind::Late;
        return ParseNumber(arg, fault.DelayMs);
    }
    return false;
}

// A product ID of vendor 0xFFFD that no identity of the tables covers: a
// board that talks the protocol but that the tables do not know.
std::uint16_t UnlistedProductId(const DeviceTables& tables)
{
    constexpr std::uint16_t Vendor = 0xFFFD;
    auto listed = [&](std::uint16_t product) {
        if (InIdRange(tables.OnBoardRange, Vendor, product))
            return true;
        return std::any_of(tables.DeviceTable.begin(), tables.DeviceTable.end(), [&](const DeviceTableRow& row) {
            return row.VendorID == Vendor && row.ProductID == product;
        });
    };
    // The search runs upward from 0x4700: with 0x4700 and 0x4701 listed, the result is 0x4702.
    std::uint16_t product = 0x4700;
    while (listed(product))
        ++product;
    return product;
}

// "none" is a valid name that yields an empty list, unlike an unknown name, which returns false
// and leaves targets untouched.
bool TargetsNamed(const DeviceTables& tables, const std::string& name, std::vector<TargetConfig>& targets)
{
    // Counts rows from 0, one less than the row numbers in the comment below: "onboard-v2" is row
    // 24, thus fromRow(23), and needs a table at least that long.
    auto fromRow = [&](std::size_t row) {
        const DeviceTableRow& r = tables.DeviceTable[row];
        return DefaultTargetConfig(static_cast<TargetMode>(r.Mode), r.Variant, r.VendorID, r.ProductID);
    };
    auto fromRange = [&](std::uint16_t offset) {
        const IdRange& range = tables.OnBoardRange;
        return DefaultTargetConfig(TargetMode::OnBoard, 0, range.VendorID,
                                   static_cast<std::uint16_t>(range.FirstProductID + offset));
    };
    // Rows 1, 2, 3, 10 and 24 are the first of their kind in the table.
    if (name == "ext")
        targets = {fromRow(0)};
    else if (name == "bootloader")
        targets = {fromRow(1)};
    else if (name == "onboard")
        targets = {fromRange(0)};
    else if (name == "onboard-v0")
        targets = {fromRow(2)};
    else if (name == "onboard-v1")
        targets = {fromRow(9)};
    else if (name == "onboard-v2")
        targets = {fromRow(23)};
    else if (name == "two-onboard")
        targets = {fromRange(0), fromRange(1)};
    else if (name == "unlisted")
        targets = {DefaultTargetConfig(TargetMode::ExtDownload, 0, 0xFFFD, UnlistedProductId(tables))};
    else if (name == "none")
        targets.clear();
    else
        return false;
    return true;
}

class OptionParser {
public:
    OptionParser(Scenario& scenario, std::string& error) : s_(scenario), error_(error) {}

    bool Apply(const std::string& option)
    {
        const auto eq = option.find('=');
        const auto at = option.find('@');
        // The first of '=' and '@' decides the form. "fault=noreply@5" has its '=' in front, so
        // the '@' stays in the value for ParseFault; "unplug@500" has no '=' and is a timed
        // change.
        if (eq != std::string::npos && (at == std::string::npos || eq < at))
            return Setting(option.substr(0, eq), option.substr(eq + 1), option);
        if (at != std::string::npos)
            return Timed(option.substr(0, at), option.substr(at + 1), option);
        return Flag(option);
    }

private:
    bool Bad(const std::string& option)
    {
        error_ = "bad scenario option '" + option + "'";
        return false;
    }

    // Does nothing for the scenario "none", whose list is empty, so "none:latency=2" parses
    // without effect.
    template <typename Change>
    void ForEachTarget(Change change)
    {
        for (TargetConfig& target : s_.Targets)
            change(target);
    }

    bool Setting(const std::string& key, const std::string& value, const std::string& option)
    {
        std::uint32_t number = 0;
        if (key == "latency" && ParseNumber(value, number)) {
            ForEachTarget([&](TargetConfig& t) { t.LatencyMs = number; });
        } else if (key == "pacing") {
            std::vector<std::uint32_t> extra;
            for (const auto& part : Split(value, '/')) {
                if (!ParseNumber(part, number))
                    return Bad(option);
                extra.push_back(number);
            }
            if (extra.empty())
                return Bad(option);
            ForEachTarget([&](TargetConfig& t) { t.PacingExtraMs = extra; });
        } else if (key == "fault") {
            TargetFault fault;
            if (!ParseFault(value, fault))
                return Bad(option);
            ForEachTarget([&](TargetConfig& t) { t.Faults.push_back(fault); });
        } else if (key == "refuse" && ParseNumber(value, number) && number <= 8) {
            ForEachTarget([&](TargetConfig& t) { t.RefuseFeatureRows.push_back(static_cast<int>(number)); });
        } else if (key == "bridge" && (value == "config" || value == "touch" || value == "none")) {
            const BridgeUsage usage =
                value == "config" ? BridgeUsage::Config : value == "touch" ? BridgeUsage::Touch : BridgeUsage::None;
            ForEachTarget([&](TargetConfig& t) { t.Bridge = usage; });
        } else if (key == "page" && (value == "0x01FF" || value == "0x000C")) {
            const std::uint16_t page = value == "0x01FF" ? 0x01FF : 0x000C;
            ForEachTarget([&](TargetConfig& t) { t.DownloadValuePage = page; });
        } else if (key == "slave") {
            const auto parts = Split(value, '/');
            std::uint32_t count = 0;
            std::uint32_t spacing = 0;
            std::uint8_t status = 0;
            if (parts.size() != 3 || !ParseNumber(parts[0], count) || !ParseNumber(parts[1], spacing) ||
                !ParseByte(parts[2], status))
                return Bad(option);
            ForEachTarget([&](TargetConfig& t) {
                t.SlaveProgressCount = static_cast<int>(count);
                t.SlaveSpacingMs = spacing;
                t.SlaveDoneStatus = status;
            });
        } else if (key == "entry" && (value == "required" || value == "optional")) {
            ForEachTarget([&](TargetConfig& t) { t.RequireEntry = value == "required"; });
        } else if (key == "timing") {
            CommandTiming timing{};
            const auto parts = Split(value, '/');
            if (value == "flash")
                timing = FlashTiming;
            else if (parts.size() != 3 || !ParseNumber(parts[0], timing.EraseBlockMs) ||
                     !ParseNumber(parts[1], timing.WriteChunkMs) || !ParseNumber(parts[2], timing.ReadChunkMs))
                return Bad(option);
            ForEachTarget([&](TargetConfig& t) { ApplyTiming(t, timing); });
        } else if (key == "replug" && ParseNumber(value, number) && number > 0) {
            s_.ReplugAfterMs = number;
        } else if (key == "serial" && value == "none") {
            s_.NoSerial = true;
        } else if (key == "serial" && GoodSerialPrefix(value)) {
            s_.SerialPrefix = value;
        } else {
            return Bad(option);
        }
        return true;
    }

    bool Timed(const std::string& key, const std::string& value, const std::string& option)
    {
        std::uint32_t ms = 0;
        // Zero is refused, as it is for replug, because a stored 0 means that no change is
        // planned.
        if (key != "unplug" || !ParseNumber(value, ms) || ms == 0)
            return Bad(option);
        s_.UnplugAtMs = ms;
        return true;
    }

    bool Flag(const std::string& option)
    {
        if (option == "keyboard")
            s_.Keyboard = true;
        else if (option == "mouse")
            s_.Mouse = true;
        else if (option == "unrelated")
            s_.Unrelated64 = true;
        else
            return Bad(option);
        return true;
    }

    Scenario& s_;
    std::string& error_;
};

bool ParseOneScenario(const DeviceTables& tables, const std::string& text, Scenario& out, std::string& error);

}  // namespace

// Parts joined by '+' add their targets in order; the timed plug changes
// (which act on the first target) come from the first part.
bool ParseScenario(const DeviceTables& tables, const std::string& text, Scenario& out, std::string& error)
{
    const auto parts = Split(text, '+');
    if (parts.size() <= 1)
        return ParseOneScenario(tables, text, out, error);
    Scenario joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        Scenario part;
        if (!ParseOneScenario(tables, parts[i], part, error))
            return false;
        joined.Targets.insert(joined.Targets.end(), part.Targets.begin(), part.Targets.end());
        joined.Keyboard = joined.Keyboard || part.Keyboard;
        joined.Mouse = joined.Mouse || part.Mouse;
        joined.Unrelated64 = joined.Unrelated64 || part.Unrelated64;
        // The station's boards count on under one prefix, whichever part names it.
        if (!part.SerialPrefix.empty())
            joined.SerialPrefix = part.SerialPrefix;
        joined.NoSerial = joined.NoSerial || part.NoSerial;
        if (i == 0) {
            joined.UnplugAtMs = part.UnplugAtMs;
            joined.ReplugAfterMs = part.ReplugAfterMs;
        }
    }
    out = std::move(joined);
    return true;
}

namespace {

bool ParseOneScenario(const DeviceTables& tables, const std::string& text, Scenario& out, std::string& error)
{
    const auto colon = text.find(':');
    const std::string name = text.substr(0, colon);
    Scenario scenario;
    if (!TargetsNamed(tables, name, scenario.Targets)) {
        error = "unknown scenario '" + name + "' (ext, bootloader, onboard, onboard-v0, onboard-v1, onboard-v2, "
                "two-onboard, unlisted or none)";
        return false;
    }
    if (colon != std::string::npos) {
        OptionParser options(scenario, error);
        for (const auto& option : Split(text.substr(colon + 1), ','))
            if (!options.Apply(option))
                return false;
    }
    // Tested after the options, which set these times: "none:unplug@500" fails here, whereas
    // "none:keyboard" passes.
    if (scenario.Targets.empty() && (scenario.UnplugAtMs != 0 || scenario.ReplugAfterMs != 0)) {
        error = "scenario '" + name + "' has no target to unplug";
        return false;
    }
    out = std::move(scenario);
    return true;
}

}  // namespace

std::string PrefixedSerial(const std::string& prefix, int n)
{
    char number[16];
    std::snprintf(number, sizeof number, "%04d", n);
    return prefix + number;
}

std::unique_ptr<SimBackend> MakeScenario(EventLoop& loop, const DeviceTables& tables, const std::string& scenario,
                                         std::string& error)
{
    Scenario parsed;
    if (!ParseScenario(tables, scenario, parsed, error))
        return nullptr;
    auto backend = std::make_unique<SimBackend>(loop);
    std::vector<SimHandle> targets;
    for (const TargetConfig& target : parsed.Targets)
        targets.push_back(backend->AddTarget(target, tables));
    if (parsed.Keyboard)
        backend->AddKeyboard();
    if (parsed.Mouse)
        backend->AddMouse();
    if (parsed.Unrelated64)
        backend->AddUnrelated64();
    if (!parsed.SerialPrefix.empty())
        for (std::size_t i = 0; i < targets.size(); ++i)
            backend->SetSerial(targets[i], PrefixedSerial(parsed.SerialPrefix, static_cast<int>(i) + 1));
    if (parsed.NoSerial)
        for (const SimHandle target : targets)
            backend->SetNoSerial(target);
    if (!targets.empty()) {
        backend->SetReplugDelay(targets.front(), parsed.ReplugAfterMs);
        if (parsed.UnplugAtMs != 0)
            backend->UnplugAfter(targets.front(), parsed.UnplugAtMs);
    }
    return backend;
}
