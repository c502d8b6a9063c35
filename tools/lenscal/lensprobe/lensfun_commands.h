#pragma once

// Runs argv[1] when it is one of the lensfun subcommands; false otherwise.
bool runLensfunCommand(int argc, char **argv, int &status);

// The same for the manual-analysis subcommands (trace, and edges with two
// arguments).
bool runManualAnalysisCommand(int argc, char **argv, int &status);
