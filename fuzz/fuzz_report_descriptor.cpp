// Feeds arbitrary bytes to the report-descriptor parser: it must never read
// outside them, and what it accepts must be self-consistent.
#include "hid/ReportDescriptor.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    HidInterfaceInfo info;
    const bool valid = ParseReportDescriptor(std::span<const std::uint8_t>(data, size), info);
    if (valid != info.CapsValid || info.InputValueCaps.size() > MaxValueCaps)
        std::abort();
    if (!valid && (info.Caps.InputReportByteLength != 0 || !info.InputValueCaps.empty()))
        std::abort();
    // Value capabilities are only ever found in input reports.
    if (!info.InputValueCaps.empty() && info.Caps.InputReportByteLength < 2)
        std::abort();
    return 0;
}
