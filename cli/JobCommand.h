#pragma once
#include "cli/Command.h"

// job FILE.hex --mode MODE -o JOB.toml [--verify] [--retries N] [--station NAME] ...
class JobCommand final : public Command {
public:
    JobCommand();
    std::span<const OptionInfo> Options() const override;

protected:
    void PrintHelp(std::ostream& out) const override;
    int Run(const ParsedArgs& parsed, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) const override;
};
