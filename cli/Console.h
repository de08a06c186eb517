#pragma once
// The terminal the command line runs in, on each system: whether a standard
// stream is an interactive terminal, whether it understands the escape
// sequences of the colours and the progress bar, and the program's
// arguments as UTF-8.
#include <string>
#include <vector>

// The standard streams, by their POSIX numbers.
inline constexpr int StdIn = 0;
inline constexpr int StdOut = 1;
inline constexpr int StdErr = 2;

// Sets the terminal up for the program's output once at start: UTF-8 text,
// and on Windows the console's escape-sequence mode. On Windows it also
// takes Ctrl-C, Ctrl-Break and the closing of the console while no target
// command watches for them: the console is put back and the program ends
// with status 130.
void PrepareConsole();

// Puts back what PrepareConsole changed in the console (code pages, modes),
// which belongs to the shell the program was started from. Runs when the
// program ends normally; call it before ending the process any other way.
// Safe to call more than once and from any thread.
void RestoreConsole();

// Ends the program at once with status 130 (interrupted), the console put
// back first: ending the process skips the static destructors.
[[noreturn]] void EndInterrupted();

// Whether the stream is an interactive terminal. On Windows only a console
// counts: files, pipes and the NUL device do not.
bool IsTerminal(int stream);

// Whether the stream is a terminal that takes escape sequences (colours,
// erasing a line).
bool TakesEscapes(int stream);

// The arguments after the program's name, as UTF-8 whatever the system's
// code page (Windows hands a narrow main() its arguments in the ANSI code
// page, which cannot hold every file name).
std::vector<std::string> Utf8Arguments(int argc, char** argv);
