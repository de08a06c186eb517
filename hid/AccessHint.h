#pragma once
// The message for a device the system did not let us open, as every front
// end shows it.
#include <string>

// The open error as the back end gave it, followed, for a refused permission
// with device tables other than the built-in ones (tablesFile not empty),
// by the command that writes the rule for those tables: the installed rule
// covers the built-in tables only.
std::string AccessHint(const std::string& openError, const std::string& tablesFile);
