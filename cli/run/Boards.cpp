#include "cli/run/Boards.h"

#include "cli/run/DeviceFilter.h"

#include <cctype>
#include <regex>

namespace {

bool IsUsbPortName(const std::string& name)
{
    static const std::regex pattern(R"(\d+-\d+(\.\d+)*)");
    return std::regex_match(name, pattern);
}

}  // namespace

std::string BoardKeyOf(const HidInterfaceInfo& info)
{
    return DeviceOf(info);
}

std::string BoardNameOf(const HidInterfaceInfo& info)
{
    // A simulated board is named as --device and the testing aids name it.
    const std::string key = BoardKeyOf(info);
    if (key.rfind("sim:", 0) == 0)
        return key;
    if (!info.Serial.empty())
        return info.Serial;
    const std::string last = NodeNameOf(key);
    return IsUsbPortName(last) ? last : NodeNameOf(info.Path);
}

std::string BoardOutputName(const std::string& output, const std::string& board)
{
    std::string safe = board;
    for (char& c : safe)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            c = '_';
    const std::size_t dot = output.size() - 4;  // the name ends in .hex or .bin
    return output.substr(0, dot) + "-" + safe + output.substr(dot);
}

std::string BoardFileNames::Next(const std::string& board)
{
    // Compared without case, as Windows compares file names.
    const auto taken = [this](const std::string& file) {
        std::string key = file;
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return !taken_.insert(key).second;
    };
    std::string file = BoardOutputName(output_, board);
    for (int n = 2; taken(file); ++n)
        file = BoardOutputName(output_, board + "-" + std::to_string(n));
    return file;
}

std::vector<HidInterfaceInfo> BoardFilterBackend::Scan()
{
    auto interfaces = inner_->Scan();
    std::erase_if(interfaces, [this](const HidInterfaceInfo& info) { return BoardKeyOf(info) != key_; });
    return interfaces;
}
