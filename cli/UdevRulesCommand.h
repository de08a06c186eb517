/*
 * Declares the command that prints udev rules; its options and help are fixed, and Run does the
 * work.
 */
#pragma once
#include "cli/Command.h"

// udev-rules [--device-table FILE]
class UdevRulesCommand final : public Command {
public:
    UdevRulesCommand();
    std::span<const OptionInfo> Options() const override;

protected:
    void PrintHelp(std::ostream& out) const override;
    int Run(const ParsedArgs& parsed, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) const override;
};
