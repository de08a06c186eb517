#pragma once
// The exit statuses of a run, shared by every command and the station.
inline constexpr int ExitOk = 0;
inline constexpr int ExitFailure = 1;      // the operation ran and failed
inline constexpr int ExitUsage = 2;        // bad arguments, or a file that cannot be opened
inline constexpr int ExitNoTarget = 3;     // no target of the mode (after --wait)
inline constexpr int ExitRefused = 4;      // "H/W not support!" or "Find multiple devices!"
inline constexpr int ExitInterrupted = 130;  // Ctrl-C or SIGTERM
