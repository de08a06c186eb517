#pragma once
// The commands that talk to a target. They share one table of options and
// one way to run (one board, --repeat, --all); each takes the options of the
// table that apply to it and has its own synopsis and description.
#include "cli/Command.h"

#include <vector>

enum class TargetCommand;

class TargetCommandBase : public Command {
public:
    std::span<const OptionInfo> Options() const override { return options_; }

protected:
    TargetCommandBase(TargetCommand command, std::string_view description, std::string_view synopsis,
                      std::string_view help);
    void PrintHelp(std::ostream& out) const override;
    int Run(const ParsedArgs& parsed, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) const override;

private:
    TargetCommand command_;
    std::string_view synopsis_;
    std::string_view help_;
    std::vector<OptionInfo> options_;
};

// The Download button.
class DownloadCommand final : public TargetCommandBase {
public:
    DownloadCommand();
};

// The Flash Test button.
class FlashTestCommand final : public TargetCommandBase {
public:
    FlashTestCommand();
};

// The Reset -> Run button.
class RestartCommand final : public TargetCommandBase {
public:
    RestartCommand();
};

// The Connect button.
class ConnectCommand final : public TargetCommandBase {
public:
    ConnectCommand();
};

// The Master->Slave button.
class SlaveUpdateCommand final : public TargetCommandBase {
public:
    SlaveUpdateCommand();
};

// The flash region into a HEX or binary file.
class ReadCommand final : public TargetCommandBase {
public:
    ReadCommand();
};

// The flash region erased, after a confirmation.
class EraseCommand final : public TargetCommandBase {
public:
    EraseCommand();
};

// The flash region compared with a HEX file, writing nothing.
class VerifyCommand final : public TargetCommandBase {
public:
    VerifyCommand();
};
