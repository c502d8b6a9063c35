#pragma once

// Starting and ending other processes, and the own process id.

// The calling process's id.
int currentProcessId();

// Flags of spawnProcess.
enum SpawnFlags : int {
  kSpawnWait = 1,       // wait for the program; out receives its exit code
  kSpawnReturnPid = 2,  // without kSpawnWait: out receives the new process's id
  kSpawnQuoteArgs = 16, // accepted and ignored: an argument vector needs no quoting
};

// Starts program (looked up in PATH when it has no "/") with the arguments
// (arguments[0] is the program's own name), never through a shell. 0 on
// start; -2 too many or too long arguments, -1 program not found or not
// executable, -3 not enough memory, -4 anything else.
int spawnProcess(const char *program, const char *const *arguments, int count, int flags, int *out);

// Ends the process by SIGKILL: 0; -2 not allowed; -1 no such process (or an
// id that names no single process).
int killProcess(int processId);
