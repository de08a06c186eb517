#pragma once
#include "core/Session.h"

#include <cstddef>
#include <cstdint>

class HidController;
class HidDevice;

// Sends the download-mode entry sequence of the current target. Returns 2
// when the target refused a row (after "H/W not support!"), otherwise 0.
int EnterDownloadMode(Session& session, bool slaveMode);
bool SendBridgeFeature(Session& session, const std::uint8_t* data, int length, HidDevice* device);
bool IsBridgeConfigInterface(const DeviceTables& tables, HidDevice& device);
bool IsBridgeTouchInterface(const DeviceTables& tables, HidDevice& device);
bool IsBridgeDevice(const DeviceTables& tables, std::uint16_t vendorId, std::uint16_t productId);
