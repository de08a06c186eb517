#pragma once
// Command-line parsing shared by the commands of qz47flash-cli.
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct OptionInfo {
    std::string_view Name;  // with its dashes: "--mode"
    bool TakesValue = false;
};

struct ParsedArgs {
    std::vector<std::string> Positional;
    std::map<std::string, std::string, std::less<>> Values;
    std::set<std::string, std::less<>> Flags;

    bool Has(std::string_view name) const { return Flags.contains(name) || Values.contains(name); }
    const std::string* Value(std::string_view name) const;
};

// Accepts "--name value", "--name=value" and flags; "--" ends the options.
// On an unknown option or a missing value returns false with a message.
bool ParseArgs(const std::vector<std::string>& args, std::span<const OptionInfo> options, ParsedArgs& out,
               std::string& error);

// "ext", "bootloader" or "onboard" as the mode selector's item index.
std::optional<int> ParseModeName(std::string_view name);
