#include "cli/Args.h"

#include "core/Controls.h"

namespace {

const OptionInfo* FindOption(std::span<const OptionInfo> options, std::string_view name)
{
    for (const auto& option : options)
        if (option.Name == name)
            return &option;
    return nullptr;
}

}  // namespace

const std::string* ParsedArgs::Value(std::string_view name) const
{
    const auto it = Values.find(name);
    // The pointer refers into the map, so it lasts only as long as the entry does. A flag yields
    // null.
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
        const auto equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const OptionInfo* option = FindOption(options, name);
        if (option == nullptr) {
            error = "unknown option '" + name + "'";
            return false;
        }
        if (!option->TakesValue) {
            if (equals != std::string::npos) {
                error = "option '" + name + "' takes no value";
                return false;
            }
            out.Flags.insert(name);
        } else if (equals != std::string::npos) {
            out.Values[name] = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            out.Values[name] = args[++i];
        } else {
            error = "option '" + name + "' needs a value";
            return false;
        }
    }
    return true;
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
