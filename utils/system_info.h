#pragma once

#include <cstdint>
#include <ctime>

// What the tools ask about the machine and the process: the OS text, the
// command line and program file, the temporary folder, the machine name,
// memory figures (MB = bytes >> 20) and local time and date texts.

namespace KUtils {

// "<system>, version <release>, <build>" as uname reports it, or "Generic
// Linux" when uname fails; cut to size - 1 characters.
void getOSVersionText(char *buf, int size);
// The same text, built once and kept for the life of the process.
const char *getOSVersion();

// The process's arguments joined by blanks (arguments holding blanks quoted).
const char *getCommandLine();
// Full path of the program file, cut to size - 1 characters; always 1.
int getModuleFileName(char *buf, int size);
// The program file's folder with its trailing '/'; always 1.
int getModuleDirectory(char *buf, int size);

// $TMPDIR when it names an absolute folder that exists (as glibc's tmpfile and
// tempnam take it), else "/tmp", without trailing
// separators (one character always stays). "/tmp" (cut) when the folder does
// not fit in size bytes; nothing is written when size is below 1.
void getTempPath(char *buf, int size);

// A folder of this user's own below the temporary folder ("kelo-<uid>", mode
// 0700), made when it is missing; below /tmp when none can be made in the temporary folder
// (a TMPDIR this user cannot write). Files with fixed or guessable names go in
// there rather than into the shared temporary folder. Returns 1 with the path
// in buf, or 0 (buf empty, a line on the debug output) when the folder cannot
// be made or is not safely ours.
int getPrivateTempFolder(char *buf, int size);

// The host name in lower case. *size is the buffer size on entry and the
// value's size (terminator included) on return. 0 on success; -1 with *size 0
// when the name cannot be read or does not fit.
int getComputerName(char *buf, unsigned *size);

// Total physical memory, rounded up to a multiple of 16 MB.
int getTotalPhysicalMemoryMB();
// The process's virtual address space (its limit, or the 47-bit user space),
// rounded up to a multiple of 4 MB.
int getTotalVirtualMemoryMB();
// The smaller of free address space and available physical memory, rounded up
// to a multiple of 16 MB.
int getAvailableMemoryMB();
// Resident set of the process in MB; -1 when it cannot be read.
int64_t getWorkingSetMB();
// "Working set: %lld MB"; 1 when the text fits in size bytes, else 0.
int getWorkingSetText(char *buf, int size);

// How many more descriptors the process could open now (its RLIMIT_NOFILE less those open),
// counted up to atMost: atMost when the limit leaves at least that many, or when the open
// ones cannot be counted (no /proc); 0 when not even the count's own descriptor is free.
int freeDescriptorCount(int atMost);

// "hh:mm:ss" and "yyyy/Mon/d" of t in local time. The length, -1 when the text
// does not fit; 0 with the empty text when the time cannot be converted.
int formatTime(char *buf, int size, time_t t);
int formatDate(char *buf, int size, time_t t);
// Milliseconds of the monotonic clock, cut to 32 bits (it wraps after 49 days).
uint32_t getTickCount();
// Sleeps the calling thread for ms milliseconds.
void sleepMs(unsigned ms);
// Gives the rest of the time slice to another thread.
void yieldThread();

} // namespace KUtils
