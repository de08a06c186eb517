#pragma once
#include "cli/Command.h"

// list [--json] [--device PATH|SERIAL] [--device-table FILE] [--simulate SCENARIO]
class ListCommand final : public Command {
public:
    ListCommand();
    std::span<const OptionInfo> Options() const override;

protected:
    void PrintHelp(std::ostream& out) const override;
    int Run(const ParsedArgs& parsed, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) const override;
};
