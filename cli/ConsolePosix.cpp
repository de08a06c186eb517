/*
 * Nothing in the terminal is changed here, so preparing and restoring are empty and an interrupted
 * end needs only _exit.
 */
#include "cli/Console.h"

#include "cli/Commands.h"

#include <unistd.h>

void PrepareConsole() {}

void RestoreConsole() {}

void EndInterrupted()
{
    ::_exit(ExitInterrupted);
}

bool IsTerminal(int stream)
{
    return ::isatty(stream) == 1;
}

bool TakesEscapes(int stream)
{
    return IsTerminal(stream);
}

std::vector<std::string> Utf8Arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv + 1, argv + argc);
}
