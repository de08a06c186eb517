#include "line/ConnInfo.h"

#include <libpq-fe.h>

#include <cstring>
#include <vector>

namespace {

constexpr const char* PasswordHelp =
    "put the password in the password file (~/.pgpass, on Windows %APPDATA%\\postgresql\\pgpass.conf), "
    "the PGPASSWORD environment variable or a service file named by PGSERVICE";

void ReplaceAll(std::string& text, const std::string& what, const std::string& with)
{
    if (what.empty())
        return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// The texts that may hold a password, found without libpq (its parser may be
// what failed): a URI's "user:password@", and the value after password=.
std::vector<std::string> PasswordCandidates(const std::string& conninfo)
{
    std::vector<std::string> found;
    const std::size_t scheme = conninfo.find("://");
    if (scheme != std::string::npos) {
        const std::size_t start = scheme + 3;
        const std::size_t end = conninfo.find_first_of("/?", start);
        const std::string authority = conninfo.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t at = authority.rfind('@');
        if (at != std::string::npos) {
            const std::size_t colon = authority.find(':');
            if (colon != std::string::npos && colon < at)
                found.push_back(authority.substr(colon + 1, at - colon - 1));
        }
    }
    for (std::size_t at = conninfo.find("password"); at != std::string::npos; at = conninfo.find("password", at + 1)) {
        std::size_t value = conninfo.find_first_not_of(" \t", at + 8);
        if (value == std::string::npos || conninfo[value] != '=')
            continue;
        value = conninfo.find_first_not_of(" \t", value + 1);
        if (value == std::string::npos)
            continue;
        std::size_t end = value;
        if (conninfo[value] == '\'') {
            ++value;
            end = value;
            while (end < conninfo.size() && conninfo[end] != '\'')
                end += conninfo[end] == '\\' ? 2 : 1;
        } else {
            end = conninfo.find_first_of(" \t&", value);
        }
        found.push_back(conninfo.substr(value, end == std::string::npos ? std::string::npos : end - value));
    }
    return found;
}

}  // namespace

std::string ScrubConnInfo(std::string message, const std::string& conninfo)
{
    ReplaceAll(message, conninfo, "(the connection string)");
    for (const std::string& password : PasswordCandidates(conninfo))
        ReplaceAll(message, password, "***");
    return message;
}

bool CheckConnInfo(const std::string& conninfo, std::string& message)
{
    if (conninfo.find_first_not_of(" \t") == std::string::npos) {
        message = "the line database's connection string is empty";
        return false;
    }
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (options == nullptr) {
        std::string text = error != nullptr ? error : "out of memory";
        PQfreemem(error);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        message = "the line database's connection string cannot be read: " + ScrubConnInfo(text, conninfo);
        return false;
    }
    bool hasPassword = false;
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option)
        if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr && option->val[0] != '\0')
            hasPassword = true;
    PQconninfoFree(options);
    if (hasPassword) {
        message = std::string("the line database's connection string must not carry a password: ") + PasswordHelp;
        return false;
    }
    return true;
}
