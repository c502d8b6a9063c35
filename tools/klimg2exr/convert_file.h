#pragma once

// The converter's driver: the console entry with its options, the batch loop
// over a wildcard pattern, the default output name, the message sink and the
// conversion of one file, pass by pass and output by output.

#include <functional>
#include <string>

namespace Klimg2Exr {

// Messages of a run: printed at once in verbose mode, else collected here.
typedef std::string MessageCollector;

// printf-style text of at most 499 characters; lineEnd adds "\n".
void logMessage(MessageCollector *messages, bool lineEnd, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The same for an error or a warning, one line: on standard error in the console.
void logError(MessageCollector *messages, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The window front end's entry (argc, argv) -> exit status.
typedef int (*WindowEntry)(int argc, char **argv);

// The program: options, then one conversion or a batch; without arguments
// the window, when there is one and a display for it. The exit status.
int runKlimg2Exr(int argc, char **argv, WindowEntry window = nullptr);

// -1 without a pattern, 10 when nothing matches, else 0.
int convertBatch(const char *pattern, MessageCollector *messages);
// The input name with its extension replaced by ".exr" (".exr" appended when
// it has none).
void exrNameFor(const char *input, char *output, int size);
// How far one conversion has come, for a caller on another thread (the window): called now
// and then with the fraction of the file converted (0 to 1); answering false stops the
// conversion, which then writes nothing and fails.
typedef std::function<bool(double fraction)> ConversionProgress;

// 0 converted, -1 failed. outputFromCommandLine: the output is the second name of the command
// line (a refusal of it then says to quote a pattern of inputs).
int convertFile(const char *input, const char *output, MessageCollector *messages,
                const ConversionProgress *progress = nullptr, bool outputFromCommandLine = false);

// The usage text of -help.
std::string usageText();

} // namespace Klimg2Exr
