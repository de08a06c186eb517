#pragma once
#include "device/DeviceTables.h"

#include <cstdint>
#include <string>
#include <vector>

// Every USB identity the tool may talk to: the rows of DeviceTable, the
// OnBoardRange and the BridgeIdRanges, merged per vendor into disjoint,
// ordered ranges of product IDs.
std::vector<IdRange> TargetIdentities(const DeviceTables& tables);

// Shell glob patterns over four upper-case hexadecimal digits that together
// match exactly the values first..last.
std::vector<std::string> HexRangeGlobs(std::uint16_t first, std::uint16_t last);

// The udev rules that give the logged-in user (uaccess) and the group plugdev
// (mode 0660) access to the hidraw nodes of those identities. They match the parent hid device by its kernel name
// (bus 0003:vendor:product.instance), which USB devices and virtual ones
// created through uhid share.
std::string UdevRulesText(const DeviceTables& tables);
