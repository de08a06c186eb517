/*
 * Expands a refused-permission error into instructions for custom device tables; other errors, or
 * an empty tablesFile, pass through unchanged.
 */
#include "hid/AccessHint.h"

std::string AccessHint(const std::string& openError, const std::string& tablesFile)
{
    if (tablesFile.empty() || !openError.starts_with("No permission"))
        return openError;
    // Keeps the first sentence with its period: "No permission. Try X" becomes "No permission.".
    const auto sentence = openError.find(". ");
    return openError.substr(0, sentence == std::string::npos ? openError.size() : sentence + 1) +
           " The rule for the device tables of " + tablesFile + " comes from 'qz47flash-cli udev-rules --device-table " +
           tablesFile + "': write it to /etc/udev/rules.d/70-qz47flash.rules, run 'udevadm control --reload-rules && "
           "udevadm trigger', then plug the device in again.";
}
