#pragma once
// The HID class driver's calls (hid.dll). Some SDKs' hidsdi.h declares them
// without C linkage when read as C++.
#include <windows.h>

extern "C" {
#include <hidsdi.h>
}
