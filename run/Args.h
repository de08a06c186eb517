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
    char Short = 0;         // "-y" for --yes; 0: none
};

struct ParsedArgs {
    std::vector<std::string> Positional;
    std::map<std::string, std::string, std::less<>> Values;
    std::set<std::string, std::less<>> Flags;

    bool Has(std::string_view name) const { return Flags.contains(name) || Values.contains(name); }
    const std::string* Value(std::string_view name) const;
};

// Accepts "--name value", "--name=value", flags, short flags ("-y", also
// together: "-yq") and "-m value" for a short option with a value; a short
// option is stored under its long name. "--" ends the options. On an unknown
// option or a missing value returns false with a message, which names a
// close option when there is one.
bool ParseArgs(const std::vector<std::string>& args, std::span<const OptionInfo> options, ParsedArgs& out,
               std::string& error);

// The one candidate close to word (a typo of it), or empty when none or more
// than one is equally close.
std::string_view ClosestName(std::string_view word, std::span<const std::string_view> candidates);

// " (did you mean 'X'?)" for the closest candidate, or empty.
std::string DidYouMean(std::string_view word, std::span<const std::string_view> candidates);

// The variables the window reads; the command line reads them too, and its
// options win over them.
inline constexpr const char* SimulateVariable = "QZ47_SIMULATE";
inline constexpr const char* DeviceTablesVariable = "QZ47_DEVICE_TABLES";
// The variable's value; empty when unset.
std::string EnvironmentSetting(const char* name);

// "ext", "bootloader" or "onboard" as the mode selector's item index.
std::optional<int> ParseModeName(std::string_view name);
