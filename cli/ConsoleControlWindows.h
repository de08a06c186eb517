#pragma once
// The console control handlers of the command line on Windows. The system
// calls the last one registered first; each returns TRUE when it has taken
// the event.
#include <windows.h>

// Registered by PrepareConsole: ends the program (status 130, the console
// put back) for every event no target command has taken.
BOOL WINAPI ConsoleEndHandler(DWORD event);

// Registered while a SignalWatcher exists: Ctrl-C and Ctrl-Break abort the
// run, a second one ends the program; closing the console, logging off or
// shutting down abort the run and give it the system's grace period to end.
BOOL WINAPI SignalWatcherConsoleHandler(DWORD event);
