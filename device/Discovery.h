#pragma once
#include "core/Session.h"

#include <cstdint>
#include <string_view>

class HidDevice;
struct IdRange;

// The window's own caption; every walk appends "..." and the On Board count.
inline constexpr std::string_view AppCaption = "QZ47 Flash Download App";

// One walk over all HID interfaces; keep false checks everything back in.
bool RefreshDevices(Session& session, bool keep);
bool HidCtrlEnumerate(Session& session, HidDevice& hidDev, int idx);
bool HasDownloadReport(HidDevice& device);
// Whether the interface carries the download protocol: 64-byte input and
// output reports and the download value report.
bool PassesCapabilityTest(HidDevice& device);
void ReleaseDevices(Session& session);
// Whether the IDs match the range's vendor and lie within its product IDs (both ends included).
bool InIdRange(const IdRange& range, std::uint16_t vendorId, std::uint16_t productId);
