#include "packaging/UdevRules.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

std::string Hex4(std::uint32_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value & 0xFFFF));
    return text;
}

// A run of digits inside a bracket expression; ranges never cross from 9
// to A, whose character codes are not adjacent.
void AppendRun(std::string& out, unsigned first, unsigned last)
{
    out += HexDigits[first];
    if (last > first)
        out += (last == first + 1 ? "" : "-") + std::string(1, HexDigits[last]);
}

// One glob character for the digit values first..last.
std::string DigitClass(unsigned first, unsigned last)
{
    if (first == last)
        return std::string(1, HexDigits[first]);
    if (first == 0 && last == 15)
        return "?";
    std::string out = "[";
    if (first <= 9)
        AppendRun(out, first, std::min(last, 9u));
    if (last >= 10)
        AppendRun(out, std::max(first, 10u), last);
    return out + "]";
}

// Globs over `digits` hex digits after prefix, matching first..last.
void AppendGlobs(std::vector<std::string>& out, const std::string& prefix, std::uint32_t first, std::uint32_t last,
                 int digits)
{
    if (digits == 0) {
        out.push_back(prefix);
        return;
    }
    const std::uint32_t span = 1u << (4 * (digits - 1));  // values per leading digit
    std::uint32_t lead = first / span;
    const std::uint32_t lastLead = last / span;
    if (lead == lastLead) {
        AppendGlobs(out, prefix + HexDigits[lead], first % span, last % span, digits - 1);
        return;
    }
    if (first % span != 0) {
        AppendGlobs(out, prefix + HexDigits[lead], first % span, span - 1, digits - 1);
        ++lead;
    }
    const bool partialTail = last % span != span - 1;
    const std::uint32_t fullEnd = partialTail ? lastLead - 1 : lastLead;
    if (lead <= fullEnd)
        out.push_back(prefix + DigitClass(lead, fullEnd) + std::string(static_cast<std::size_t>(digits - 1), '?'));
    if (partialTail)
        AppendGlobs(out, prefix + HexDigits[lastLead], 0, last % span, digits - 1);
}

}  // namespace

std::vector<IdRange> TargetIdentities(const DeviceTables& tables)
{
    std::vector<IdRange> ranges;
    for (const auto& row : tables.DeviceTable)
        ranges.push_back({row.VendorID, row.ProductID, row.ProductID});
    ranges.push_back(tables.OnBoardRange);
    for (const auto& range : tables.BridgeIdRanges)
        ranges.push_back(range);

    std::sort(ranges.begin(), ranges.end(), [](const IdRange& a, const IdRange& b) {
        return a.VendorID != b.VendorID ? a.VendorID < b.VendorID : a.FirstProductID < b.FirstProductID;
    });
    std::vector<IdRange> merged;
    for (const auto& range : ranges) {
        if (range.FirstProductID > range.LastProductID)
            continue;  // empty
        IdRange* last = merged.empty() ? nullptr : &merged.back();
        if (last != nullptr && last->VendorID == range.VendorID &&
            std::uint32_t{range.FirstProductID} <= std::uint32_t{last->LastProductID} + 1) {
            last->LastProductID = std::max(last->LastProductID, range.LastProductID);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

std::vector<std::string> HexRangeGlobs(std::uint16_t first, std::uint16_t last)
{
    std::vector<std::string> globs;
    if (first <= last)
        AppendGlobs(globs, "", first, last, 4);
    return globs;
}

std::string UdevRulesText(const DeviceTables& tables)
{
    std::string text =
        "# Access to the HID interfaces of the targets and bridges known to\n"
        "# qz47flash: for the logged-in user (uaccess) and for the members of the\n"
        "# group plugdev, so that a machine without a local seat (a line PC, a\n"
        "# service, an SSH session) can flash too. Generated from the device\n"
        "# tables (qz47flash-cli udev-rules [--device-table FILE]); do not edit.\n";
    for (const auto& range : TargetIdentities(tables)) {
        text += "\n# vendor " + Hex4(range.VendorID) + ", products " + Hex4(range.FirstProductID);
        if (range.LastProductID != range.FirstProductID)
            text += " to " + Hex4(range.LastProductID);
        text += "\n";
        for (const auto& glob : HexRangeGlobs(range.FirstProductID, range.LastProductID))
            text += "SUBSYSTEM==\"hidraw\", SUBSYSTEMS==\"hid\", KERNELS==\"0003:" + Hex4(range.VendorID) + ":" +
                    glob + ".*\", TAG+=\"uaccess\", MODE=\"0660\", GROUP=\"plugdev\"\n";
    }
    return text;
}
