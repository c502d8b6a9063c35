#pragma once

// The library's line to the debugger output. On this platform the debugger output is one
// process-wide sink that stays silent unless KELO_DEBUG_OUTPUT names "stderr" or a file
// path (the file is appended to). Each message reaches the sink in one piece, so lines
// from several threads do not interleave. No line end is added. The sink never holds the
// program: a pipe that nobody reads is no sink, a full one drops lines, and one whose reader
// went away falls silent without a signal.

namespace KUtils {

// Formats printf-style into a 4096-byte buffer (cut to 4095 characters) and sends it.
void debugPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Sends a text as it is (null is ignored).
void debugOutput(const char *text);

// A hook receives every message instead of the sink; tests and hosts with a log window
// install one. Null removes it. Setting it returns once the calls of the one before that other
// threads were in have ended, so its owner may go then.
using DebugOutputHook = void (*)(const char *text, void *user);
void setDebugOutputHook(DebugOutputHook hook, void *user);

// Reads KELO_DEBUG_OUTPUT again (the sink is otherwise chosen at the first message).
void reloadDebugOutputSink();

} // namespace KUtils
