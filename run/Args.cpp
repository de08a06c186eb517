#include "run/Args.h"

#include "core/Controls.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <optional>

namespace {

const OptionInfo* FindOption(std::span<const OptionInfo> options, std::string_view name)
{
    for (const auto& option : options)
        if (option.Name == name)
            return &option;
    return nullptr;
}

const OptionInfo* FindShort(std::span<const OptionInfo> options, char letter)
{
    for (const auto& option : options)
        if (option.Short != 0 && option.Short == letter)
            return &option;
    return nullptr;
}

// Edits (insert, delete, replace, swap two neighbours) from a to b.
std::size_t EditDistance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    std::iota(previous.begin(), previous.end(), 0);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        before.swap(previous);
        previous.swap(current);
    }
    return previous[b.size()];
}

std::string UnknownOption(std::string_view name, std::span<const OptionInfo> options)
{
    std::vector<std::string_view> names;
    for (const auto& option : options)
        names.push_back(option.Name);
    return "unknown option '" + std::string(name) + "'" + DidYouMean(name, names);
}

// The value of an option that takes one: the one written onto it (-oFILE,
// --output=FILE), else the next argument.
bool TakeValue(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
               const std::optional<std::string>& attached, ParsedArgs& out, std::string& error)
{
    if (attached) {
        out.Values[name] = *attached;
    } else if (i + 1 < args.size()) {
        out.Values[name] = args[++i];
    } else {
        error = "option '" + name + "' needs a value";
        return false;
    }
    return true;
}

// "-yq": flags, each stored under its long name; a letter that takes a value
// takes the rest of the argument or the next one.
bool ParseShort(const std::vector<std::string>& args, std::size_t& i, std::span<const OptionInfo> options,
                ParsedArgs& out, std::string& error)
{
    const std::string& arg = args[i];
    for (std::size_t k = 1; k < arg.size(); ++k) {
        const OptionInfo* option = FindShort(options, arg[k]);
        if (option == nullptr) {
            error = UnknownOption(k == 1 ? arg : "-" + arg.substr(k, 1), options);
            return false;
        }
        const std::string name(option->Name);
        if (!option->TakesValue) {
            out.Flags.insert(name);
            continue;
        }
        return TakeValue(args, i, name, k + 1 < arg.size() ? std::optional(arg.substr(k + 1)) : std::nullopt, out,
                         error);
    }
    return true;
}

}  // namespace

std::string_view ClosestName(std::string_view word, std::span<const std::string_view> candidates)
{
    // A typo: at most one edit in a short word, two in a longer one.
    const std::size_t limit = word.size() <= 5 ? 1 : 2;
    std::string_view best;
    std::size_t bestDistance = limit + 1;
    bool tie = false;
    for (const std::string_view candidate : candidates) {
        const std::size_t distance = EditDistance(word, candidate);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
            tie = false;
        } else if (distance == bestDistance) {
            tie = true;
        }
    }
    return bestDistance <= limit && !tie ? best : std::string_view();
}

std::string DidYouMean(std::string_view word, std::span<const std::string_view> candidates)
{
    const std::string_view closest = ClosestName(word, candidates);
    return closest.empty() ? std::string() : " (did you mean '" + std::string(closest) + "'?)";
}

const std::string* ParsedArgs::Value(std::string_view name) const
{
    const auto it = Values.find(name);
    return it == Values.end() ? nullptr : &it->second;
}

bool ParseArgs(const std::vector<std::string>& args, std::span<const OptionInfo> options, ParsedArgs& out,
               std::string& error)
{
    out = {};
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            out.Positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg[1] != '-') {
            if (!ParseShort(args, i, options, out, error))
                return false;
            continue;
        }
        const auto equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const OptionInfo* option = FindOption(options, name);
        if (option == nullptr) {
            error = UnknownOption(name, options);
            return false;
        }
        if (!option->TakesValue) {
            if (equals != std::string::npos) {
                error = "option '" + name + "' takes no value";
                return false;
            }
            out.Flags.insert(name);
        } else if (!TakeValue(args, i, name,
                              equals != std::string::npos ? std::optional(arg.substr(equals + 1)) : std::nullopt, out,
                              error)) {
            return false;
        }
    }
    return true;
}

std::string EnvironmentSetting(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::optional<int> ParseModeName(std::string_view name)
{
    if (name == "ext")
        return ExtDownload;
    if (name == "bootloader")
        return BootLoaderMode;
    if (name == "onboard")
        return OnBoard;
    return std::nullopt;
}
