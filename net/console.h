#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "utils/locks.h"
#include "utils/plist.h"

class PFileStream;
class PReadableConsole;

// Line-oriented diagnostic output of the network library. The base formats
// lines (an optional line number and time stamp before the text); each
// derived class writes to one destination. Only PBufConsole is thread-safe.
class PConsole {
public:
  enum Flags : int { kLineNumbers = 1, kTimeStamps = 2 };

  PConsole() = default;
  PConsole(const PConsole &) = delete;
  PConsole &operator=(const PConsole &) = delete;
  virtual ~PConsole() = default;

  virtual int open(const char *name, int mode);
  virtual int close();
  virtual void clear() {}
  virtual void write(const char *text, int length) = 0;
  virtual PReadableConsole *getReadable() { return nullptr; }

  // Prefix, then the text.
  void print(const char *text);
  // Prefix, text, CR LF.
  void println(const char *text);
  // "%i:  " with the line counter (when line numbers are on), then the
  // number; one write, never a time stamp.
  void printInt(int number);
  void printlnInt(int number);
  void putChar(char c);
  // Prefix and text as one line of at most 1023 characters, one write.
  void printJoined(const char *text);
  void printf(const char *format, ...) __attribute__((format(printf, 2, 3)));
  void printfln(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // "*** ALERT! " and the formatted text as a line.
  void alert(const char *format, ...) __attribute__((format(printf, 2, 3)));

  void setEnabled(bool on) { enabled = on ? 1 : 0; }
  void setFlags(int f) { flags = f; }
  uint32_t lineCounter() const { return counter.load(); }

private:
  // Writes the prefix for the current flags, taking a line number.
  void writePrefix();
  std::string prefix();

  // Atomic: the library's trace console is shared by every thread.
  std::atomic<uint32_t> counter{0};
  std::atomic<int> enabled{1};
  std::atomic<int> flags{kLineNumbers | kTimeStamps};
};

// "[year/Mon/day|hh:mm:ss]" of the local time; empty when the local time
// cannot be read. The buffer holds at least 64 bytes.
void consoleTimeStamp(char *buffer);

// The debug sink of the deliverable (KELO_DEBUG_OUTPUT; silent by default).
class PDebuggerConsole : public PConsole {
public:
  void write(const char *text, int length) override;
};

// A console in an edit window. There are no such windows here: the window
// calls answer -1 as always and the text is kept in memory.
class PEditConsole : public PConsole {
public:
  int createWindow(void *instance);
  int createInDialog(void *instance, void *dialog, int itemId);
  int attach(void *window);
  void clear() override { text.clear(); }
  int close() override;
  void write(const char *text, int length) override;
  const std::string &contents() const { return text; }

private:
  std::string text;
};

// A console in a file. Mode with low bits 1 appends, anything else empties.
class PFileConsole : public PConsole {
public:
  ~PFileConsole() override;
  int open(const char *name, int mode) override;
  int close() override;
  void write(const char *text, int length) override;
  void flush();
  bool isOpen() const;

private:
  int flushAfterWrite = 0;
  PFileStream *stream = nullptr;
};

class PStdOutConsole : public PConsole {
public:
  int open(const char *, int) override { return 0; }
  int close() override { return 0; }
  void write(const char *text, int length) override;
};

class PStdErrConsole : public PConsole {
public:
  int open(const char *, int) override { return 0; }
  int close() override { return 0; }
  void write(const char *text, int length) override;
};

// Writes to every console of its list (not owned).
class PMultiConsole : public PConsole {
public:
  PMultiConsole() : members(0, 5) {}
  int open(const char *name, int mode) override;
  int close() override;
  void write(const char *text, int length) override;
  void add(PConsole *console) { members.add(console); }
  PConsole *get(int index);

private:
  PList<PConsole *> members;
};

// A position in a readable console: the line it stands before.
struct ConsoleIterator {
  int offset = -1;
  int index = -1;
  PReadableConsole *owner = nullptr;
};

class PReadableConsole {
public:
  virtual ~PReadableConsole() = default;
  virtual ConsoleIterator begin() = 0;
  virtual ConsoleIterator end() = 0;
  virtual void release(ConsoleIterator &) {}
  // The line at the iterator, then past it; null at the end. The text stays
  // valid until the calling thread's next call of next or prev.
  virtual const char *next(ConsoleIterator &it) = 0;
  // Back to the line before the iterator and its text; null at the oldest line.
  virtual const char *prev(ConsoleIterator &it) = 0;
  virtual bool isBegin(const ConsoleIterator &it) = 0;
  virtual bool isEnd(const ConsoleIterator &it) = 0;
};

// The last lines in a ring of fixed size. A line is three tag bytes (never 0),
// the text with control and non-ASCII bytes made blanks, and a NUL. The
// oldest lines give way to new ones.
class PBufConsole : public PConsole, public PReadableConsole {
public:
  explicit PBufConsole(int capacity);
  ~PBufConsole() override;

  void write(const char *text, int length) override;
  PReadableConsole *getReadable() override { return this; }
  // Stores at most 511 characters of the text as one line with the tag.
  void storeLine(const char *text, int length, int tag);
  int lineCount();

  ConsoleIterator begin() override;
  ConsoleIterator end() override;
  const char *next(ConsoleIterator &it) override;
  const char *prev(ConsoleIterator &it) override;
  bool isBegin(const ConsoleIterator &it) override;
  bool isEnd(const ConsoleIterator &it) override;

private:
  void dropOldest();

  char *ring;
  int capacity;
  int oldest = 0;
  int writeAt = 0;
  int wrapAt = 0;
  int lines = 0;
  KUtils::CriticalSection lock;
};

// The library's own trace console (a PDebuggerConsole). The manager's
// initialisation switches it off.
PConsole &netDebugConsole();
