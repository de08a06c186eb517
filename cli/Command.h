#pragma once
// A command of qz47flash-cli: its name, its line in the command list, the
// options its parser takes, its help, and what it does with the arguments
// after its name. The base does what every command does alike: parse the
// arguments, show the help for -h/--help and answer a usage error.
#include "run/Args.h"

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class Command {
public:
    Command(std::string_view name, std::string_view description) : name_(name), description_(description) {}
    virtual ~Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    std::string_view Name() const { return name_; }
    // One line of the command list of --help.
    std::string_view Description() const { return description_; }
    // What the parser takes; --list-options prints it for the manual and completions.
    virtual std::span<const OptionInfo> Options() const = 0;

    // args: the arguments after the command's name.
    int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;

protected:
    virtual void PrintHelp(std::ostream& out) const = 0;
    // Called once the arguments parsed and no help was asked for; args as given.
    virtual int Run(const ParsedArgs& parsed, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err) const = 0;
    // "qz47flash-cli NAME: message" and where the help is, on err; returns the usage status.
    int UsageError(std::ostream& err, std::string_view message) const;

private:
    std::string_view name_;
    std::string_view description_;
};

// A command written as one function that parses its own arguments and prints
// its own help (the station's).
class FunctionCommand final : public Command {
public:
    using Function = int (*)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
    using OptionsFunction = std::vector<OptionInfo> (*)();

    FunctionCommand(std::string_view name, std::string_view description, Function run, OptionsFunction options)
        : Command(name, description), run_(run), options_(options())
    {
    }

    std::span<const OptionInfo> Options() const override { return options_; }

protected:
    void PrintHelp(std::ostream& out) const override;
    int Run(const ParsedArgs& parsed, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) const override;

private:
    Function run_;
    std::vector<OptionInfo> options_;
};
