#pragma once

// Numbered debug log files ("kelo_dbg_log_<n>") for tracing a tool on a
// user's machine. They live in the user's private temporary folder
// (getPrivateTempFolder), never directly in the shared one, where a planted
// link could make us overwrite someone else's file.

namespace KUtils {

// Creates log n, emptying it when it exists.
void createDebugLog(int n);
// Appends the formatted message (cut to 1023 characters, no line end added)
// to log n, creating it when needed. Nothing happens when it cannot be opened.
void debugLog(int n, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The file name of log n; 1 on success, 0 (empty text) when the private
// folder is not available.
int getDebugLogName(int n, char *buf, int size);

} // namespace KUtils
