#pragma once
#include "cli/Command.h"

// records [--db FILE] [--job NAME] [--serial S] [--slot S] [--since T] [--until T] [--result pass|fail] [--csv|--json]
class RecordsCommand final : public Command {
public:
    RecordsCommand();
    std::span<const OptionInfo> Options() const override;

protected:
    void PrintHelp(std::ostream& out) const override;
    int Run(const ParsedArgs& parsed, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) const override;
};
