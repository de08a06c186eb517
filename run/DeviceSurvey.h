#pragma once
// The HID interfaces as the device walk judges them, for `list` and for the
// messages of the target commands when no target of the mode was found.
#include "hid/HidTypes.h"

#include <string>
#include <vector>

class HidController;
struct DeviceTables;

struct SurveyedInterface {
    HidInterfaceInfo Info;
    int Mode = -1;      // by the device tables; -1: in no table
    int Variant = 0;
    bool Openable = false;  // only when the survey tried to open it
    std::string OpenError;  // why it could not be opened (empty: it could, or not tried)
};

struct DeviceSurvey {
    int Interfaces = 0;  // HID interfaces seen at all
    // Those that pass the capability test of the walk (64-byte reports both
    // ways with the download report), in the walk's order.
    std::vector<SurveyedInterface> Capable;

    bool AnyIdentified() const;
};

// One walk over the controller's interfaces; with tryOpen each capable one is
// checked out and in again to learn whether the system lets us open it.
DeviceSurvey SurveyDevices(HidController& hid, const DeviceTables& tables, bool tryOpen);

// Where the device tables in use come from, for messages: "the built-in device
// tables (placeholders that match no real product)" or "the device tables of FILE".
std::string TablesInUse(const std::string& tablesFile);

// Lines that say why no target was found, for a survey in which none of the
// mode (mode -1: of any mode) was selected. Empty when there is nothing to add.
std::vector<std::string> WhyNoTarget(const DeviceSurvey& survey, int mode, const std::string& tablesFile);
