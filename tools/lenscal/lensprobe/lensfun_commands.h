#pragma once

#include <initializer_list>

// Runs argv[1] when it is one of the lensfun subcommands; false otherwise.
bool runLensfunCommand(int argc, char **argv, int &status);

// The same for the manual-analysis subcommands (trace, and edges with two
// arguments).
bool runManualAnalysisCommand(int argc, char **argv, int &status);

// True, with "error 2 ..." printed and status 1, when output is one of the inputs (the
// same name, a symbolic or hard link to it): the command then reads and writes nothing.
bool refuseOutputOverInput(const char *output, std::initializer_list<const char *> inputs, int &status);
