#pragma once
// UTF-16 texts of the system to and from the UTF-8 the rest of the tool uses.
#include <string>
#include <string_view>

std::string Utf8Of(std::wstring_view text);
std::wstring WideOf(std::string_view utf8);
// The system's description of an error code, without the line end.
std::string ErrorText(unsigned long error);
