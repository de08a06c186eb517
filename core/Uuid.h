#pragma once
#include <string>

// A random (version 4) UUID as 36 lower-case characters,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUuid();
// Whether text has that form (any version).
bool IsUuidText(const std::string& text);
