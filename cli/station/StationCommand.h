#pragma once
#include "cli/Command.h"

#include <vector>

// station JOB [--db FILE] [--line-db CONNINFO] [--allow-reflash] [--operator NAME] [--boards N] ...
// The production station on the terminal.
class StationCommand final : public Command {
public:
    StationCommand();
    std::span<const OptionInfo> Options() const override;

protected:
    void PrintHelp(std::ostream& out) const override;
    int Run(const ParsedArgs& parsed, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) const override;

private:
    // The window's station reads the same table.
    std::vector<OptionInfo> options_;
};
