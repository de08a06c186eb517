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
