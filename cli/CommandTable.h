#pragma once
// The commands of qz47flash-cli, in the order of the command list.
#include "cli/Command.h"

#include <span>
#include <string_view>

std::span<const Command* const> AllCommands();
// The command of that name, or nullptr.
const Command* FindCommand(std::string_view name);
