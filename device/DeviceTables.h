#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// One known target: its USB identity, download mode and handshake variant.
struct DeviceTableRow {
    std::uint16_t VendorID = 0;
    std::uint16_t ProductID = 0;
    std::int32_t Mode = 0;     // 0 EXT-Download, 1 BootLoader, 2 On Board
    std::int32_t Variant = 0;  // 0, 1 or 2
};

// A vendor ID with an inclusive range of product IDs.
struct IdRange {
    std::uint16_t VendorID = 0;
    std::uint16_t FirstProductID = 0;
    std::uint16_t LastProductID = 0;
};

using FeatureReport = std::array<std::uint8_t, 8>;  // byte 0 is the report ID
using EntrySequence = std::array<FeatureReport, 8>;

inline constexpr std::size_t DeviceTableRows = 37;

// The identities of the known targets and the bytes of the download-mode
// entry: configuration data, compiled in from data/device-tables.conf and
// replaceable at run time.
struct DeviceTables {
    std::array<DeviceTableRow, DeviceTableRows> DeviceTable{};
    IdRange OnBoardRange;
    std::array<IdRange, 4> BridgeIdRanges{};
    FeatureReport DirectOpeningReport{};
    FeatureReport BridgeOpeningReport{};
    EntrySequence BridgeEntrySequence{};
    EntrySequence DirectEntrySequence{};
    EntrySequence SlaveEntrySequence{};
    EntrySequence AltEntrySequence{};
};

// The tables compiled into the program.
const DeviceTables& BuiltInDeviceTables();
// Parses and validates a tables file; on a broken structure returns false and
// names the problem (with its line) in error, leaving out untouched.
bool ParseDeviceTables(std::string_view text, DeviceTables& out, std::string& error);
bool LoadDeviceTables(const std::string& path, DeviceTables& out, std::string& error);
// The text of data/device-tables.conf as compiled in.
std::string_view BuiltInDeviceTablesText();
// The tables to use: those of overridePath when it is not empty (loaded once
// and kept for the whole run), else the built-in ones. Null, with the reason
// in error, when the file cannot be read or is broken.
const DeviceTables* ActiveDeviceTables(const std::string& overridePath, std::string& error);
