#pragma once
// The commands of qz47flash-cli. Each command lives in a file of its own and
// is listed in the command table (CommandTable.cpp).
#include "run/Args.h"
#include "run/RunStatus.h"

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// The line after a usage error: where the help is. command may be empty.
std::string HelpHint(std::string_view command);
