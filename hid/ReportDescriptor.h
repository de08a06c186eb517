#pragma once
#include "hid/HidTypes.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Reads a HID report descriptor the way the Windows HID parser reports an
// interface:
// - UsagePage and Usage are those of the first top-level collection;
// - each report length is the longest report of its kind (input, output,
//   feature) in bytes, plus one byte for the report ID, counted also when the
//   device uses no report IDs; 0 when there is no report of that kind;
// - the input value capabilities are the Input items that are Variable, not
//   Constant and wider than one bit (one-bit fields are buttons, arrays are
//   button lists, constant fields are padding); one entry per usage or usage
//   range of such an item, each with the usage's page and the item's report ID.
//
// Fills info.Caps, info.InputValueCaps (at most MaxValueCaps entries) and
// info.CapsValid. A truncated or malformed descriptor leaves the capabilities
// zero, the value capabilities empty and CapsValid false. Never reads outside
// the given bytes.
bool ParseReportDescriptor(std::span<const std::uint8_t> descriptor, HidInterfaceInfo& info);
