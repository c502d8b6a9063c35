#pragma once

// Console output of the tools: the terminal's size and coloured text.
//
// Coloured text carries the escape sequences of the table below. They reach
// standard output only when colours are asked for and standard output is a
// terminal; otherwise every escape sequence is stripped, so redirected output
// holds plain text. Sequences outside the table are never printed.
//
//   ESC[0;31m red, ESC[0;32m green, ESC[0;33m yellow, ESC[0;34m blue,
//   ESC[1;34m bright blue, ESC[0;35m magenta, ESC[0m back to normal.

namespace KUtils {

// The end of a program whose standard output is its result (a listing, a report): the
// output is flushed and closed, and when that fails (a full disk, a closed pipe) or an
// earlier write was lost, the reason goes to standard error and the program fails.
// Returns status, or lostStatus for a status 0 whose output was lost. A program started
// without standard output that wrote nothing to it has lost nothing.
int finishStandardOutput(int status, int lostStatus = 1);

// What standard output carries, for finishStandardOutput. A program's result (a listing, a
// status, the answer to --help) by default. A conversion, whose result is the files it
// writes, prints only messages there: started with standard output closed (">&-", the
// user's own choice of no messages) it succeeds or fails by its files alone. A write that
// fails on an open standard output (a full disk, a closed pipe) fails every program.
enum class StandardOutputRole { Result, Messages };
void setStandardOutputRole(StandardOutputRole role);

// Flushes standard output now, for a line that should show as it happens. A failure
// is kept for finishStandardOutput, which reports it with its reason (the stream's
// error flag does not say why). False when the flush failed.
bool flushStandardOutput();

// Columns and rows of the terminal on standard output; 0 when it is not a
// terminal (the outputs are left alone then), else 1.
int getConsoleSize(int *columns, int *rows);
// The terminal's width; 80 when standard output is not a terminal.
int getConsoleWidth();

} // namespace KUtils

// Formats printf-style and writes the text as above.
void kutils_cprint(bool useColors, const char *format, ...) __attribute__((format(printf, 2, 3)));
void kutils_cprintText(bool useColors, const char *text);
