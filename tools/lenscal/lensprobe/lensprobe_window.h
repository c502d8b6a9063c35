#pragma once

// lensprobe's subcommands that open windows (they need a display).

// view IMAGE [--screenshot OUT.png]
int viewCommand(int argc, char **argv);
// analyze --dialog PHOTO... [--screenshot OUT.png]
int analyzeDialogCommand(int argc, char **argv);
// startup [--save OUT.kllens] [--screenshot OUT.png] -- LENSCAL-ARGUMENTS...
int startupCommand(int argc, char **argv);
