#include "run/DeviceSurvey.h"

#include "core/Controls.h"
#include "device/DeviceTables.h"
#include "device/Discovery.h"
#include "hid/HidController.h"
#include "run/RunSummary.h"

#include <algorithm>
#include <cstdio>

namespace {

std::string IdText(const HidInterfaceInfo& info)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", static_cast<unsigned>(info.VendorID),
                  static_cast<unsigned>(info.ProductID));
    return text;
}

}  // namespace

bool DeviceSurvey::AnyIdentified() const
{
    return std::any_of(Capable.begin(), Capable.end(), [](const SurveyedInterface& entry) { return entry.Mode >= 0; });
}

DeviceSurvey SurveyDevices(HidController& hid, const DeviceTables& tables, bool tryOpen)
{
    DeviceSurvey survey;
    hid.Enumerate([&](HidDevice& device, int index) {
        ++survey.Interfaces;
        if (!PassesCapabilityTest(device))
            return true;
        SurveyedInterface entry;
        entry.Info = device.Info();
        const DeviceClass found = ClassifyIds(tables, entry.Info.VendorID, entry.Info.ProductID);
        entry.Mode = found.Mode;
        entry.Variant = found.Variant;
        if (tryOpen) {
            HidDevice* opened = nullptr;
            entry.Openable = hid.CheckOutByIndex(opened, index);
            if (!entry.Openable)
                entry.OpenError = hid.LastOpenError();
            hid.CheckIn(opened);
        }
        survey.Capable.push_back(std::move(entry));
        return true;
    });
    return survey;
}

std::string TablesInUse(const std::string& tablesFile)
{
    if (tablesFile.empty())
        return "the built-in device tables, which are placeholders that match no real product";
    return "the device tables of " + tablesFile;
}

std::vector<std::string> WhyNoTarget(const DeviceSurvey& survey, int mode, const std::string& tablesFile)
{
    std::vector<std::string> lines;
    if (survey.Capable.empty()) {
        lines.push_back("None of the " + std::to_string(survey.Interfaces) +
                        " HID interfaces can carry the download protocol (64-byte reports with the download "
                        "report): no board is attached, or it is not in download mode.");
        return lines;
    }
    if (!survey.AnyIdentified()) {
        lines.push_back(std::to_string(survey.Capable.size()) +
                        " HID interface(s) could carry the download protocol, but none has the USB IDs of a target "
                        "in " + TablesInUse(tablesFile) + ".");
        lines.push_back("Give the real tables with --device-table FILE (or QZ47_DEVICE_TABLES=FILE).");
        return lines;
    }
    if (mode >= 0) {
        for (const SurveyedInterface& entry : survey.Capable)
            if (entry.Mode >= 0 && entry.Mode != mode)
                lines.push_back(std::string("Found a target of the mode '") + ModeName(entry.Mode) + "': " +
                                IdText(entry.Info) + " at " + entry.Info.Path + " (--mode " + ModeName(entry.Mode) +
                                ")");
    }
    return lines;
}
