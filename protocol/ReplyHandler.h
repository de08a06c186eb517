#pragma once
#include "core/Session.h"
#include "protocol/CommandPacket.h"

#include <cstdint>
#include <string>

class HidDevice;

// Handler of every input report of a checked-out interface.
void HidCtrlDeviceData(Session& session, HidDevice& hidDev, std::uint8_t reportId, const std::uint8_t* data,
                       std::uint16_t size);
std::string StatusText(std::uint8_t status);
// eraseBlockSize names erase blocks (never 0).
std::string DescribePacket(const CommandPacket& packet, bool fullRange, std::int32_t eraseBlockSize);
