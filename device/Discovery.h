#pragma once
#include "core/Session.h"

#include <cstdint>
#include <functional>
#include <string_view>

class HidDevice;
struct DeviceTables;
struct IdRange;

// The window's own caption; every walk appends "..." and the On Board count.
inline constexpr std::string_view AppCaption = "QZ47 Flash Download App";

// One walk over all HID interfaces; keep false checks everything back in.
bool RefreshDevices(Session& session, bool keep);
bool HidCtrlEnumerate(Session& session, HidDevice& hidDev, int idx);
bool HasDownloadReport(HidDevice& device);

// The device walk's judgement of one interface, the same for the session's
// walk, `list` and every board of --all.
// The capability test: 64-byte reports both ways (report ID byte included)
// and the download report.
bool PassesCapabilityTest(HidDevice& device);
struct DeviceClass {
    int Mode = NoMode;
    int Variant = 0;         // the handshake variant of the deciding table row
    int OnBoardMatches = 0;  // the On Board range, or each matching On Board row, counts once
};
// The classification by USB IDs: the On Board range first, then every
// matching row of the device table, a later one overriding an earlier one.
DeviceClass ClassifyIds(const DeviceTables& tables, std::uint16_t vendorId, std::uint16_t productId);
void ReleaseDevices(Session& session);
// Whether the IDs match the range's vendor and lie within its product IDs (both ends included).
bool InIdRange(const IdRange& range, std::uint16_t vendorId, std::uint16_t productId);
// Whether a row, the On Board range or a bridge range of the tables names the IDs.
bool NamedInTables(const DeviceTables& tables, std::uint16_t vendorId, std::uint16_t productId);
// The same question for the system's back end, asked long after the call:
// it keeps its own copy of the tables.
std::function<bool(std::uint16_t, std::uint16_t)> StringsWantedFor(const DeviceTables& tables);
