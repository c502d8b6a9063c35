#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Small operations that the whole bridge library shares: file names, the working
// folder, the last system error, its one line to the debugger output, byte order and the
// arguments of a started program.

namespace KeloCef {

// File names travel as UTF-8; the wide form is what the 16-bit text helpers give
// (text that is not UTF-8 is taken byte by byte).
std::u16string widenFileName(const std::string &utf8);

// Whether the UTF-8 path names a regular file that opens for reading. A folder, a pipe
// or a device is not one: opening a pipe would wait for a writer.
bool fileOpensForReading(const std::string &path);

// The whole content of a regular file; false for a path that does not open, names no
// regular file (a folder, a pipe, a device) or fails while it is read.
bool readWholeFile(const std::string &path, std::string &out);

// Creates the file, or replaces the regular file, at path: the text is written beside
// it and takes its place only whole. False, with the old file as it was, for a path
// that names anything else (a folder, a pipe, a device), or when a write fails.
bool writeWholeFile(const std::string &path, const std::string &text);

// Why the calling thread's last failed file operation above failed, else the system's
// message for errno.
std::string lastFileErrorText();

// Forgets the calling thread's last file error, before an operation whose failure is
// reported with lastFileErrorText.
void clearFileError();

// Makes reason the calling thread's last file error (what lastFileErrorText gives);
// always false, for a caller that fails with it.
bool setFileError(const std::string &reason);

// The system's message for the calling thread's last error (errno); empty when
// there is none.
std::string lastSystemErrorText();

// Makes folder the working folder and returns the one that was current before;
// whether the change worked is not reported.
std::string changeWorkingFolder(const std::string &folder);

// The library's only log: the text and "\r\n" to the debugger output.
void debugLine(const std::string &text);

// Inside a catch block: "<who>: <reason>" to the debugger output ("out of memory" for
// std::bad_alloc, the text of other exceptions, "an unknown error" for anything else, such
// as a host's handler that throws an int). The line is made on the stack (memory may be
// what ran out), and nothing is thrown.
void reportCaught(const char *who) noexcept;

// What an export gives its caller when its work threw: the value of the export's type that
// says it failed (false, 0, null).
struct ExportFailure {
  template <typename T> operator T() const noexcept { return T(); }
};

// Inside the catch block of an export: the reason, with the export's name, to the debugger
// output; the export returns what this gives (the exported interface never throws).
ExportFailure failedAtBoundary(const char *exportName) noexcept;

// The eight bytes of value in reverse order.
uint64_t reverseByteOrder(uint64_t value);

// A window handle that comes as the hexadecimal text of its eight bytes in reverse
// order ("0100000000000000" is the handle 1); 0, which names no window, for a text
// that is not such a number.
uint64_t windowHandleFromText(const std::string &text);

// The argument vector of a program to start with posix_spawn: pointers into args, which
// must outlive it, and the closing null.
std::vector<char *> spawnArguments(const std::vector<std::string> &args);

} // namespace KeloCef
