#pragma once
#include "cli/Command.h"

// info [--mode ext|bootloader|onboard] [--image OUT.bin] FILE.hex
class InfoCommand final : public Command {
public:
    InfoCommand();
    std::span<const OptionInfo> Options() const override;

protected:
    void PrintHelp(std::ostream& out) const override;
    int Run(const ParsedArgs& parsed, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) const override;
};
