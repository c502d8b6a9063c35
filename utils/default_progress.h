#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "utils/progress_callback.h"

namespace KUtils {

// The tools' progress reporter: message lines with levels, indentation and
// optional date, elapsed-time and memory prefixes, written to standard output
// (errors and warnings to standard error), the debugger output and an optional
// log file; progress lines in steps of 10 % while standard output is a terminal;
// and the abort code that jobs poll.
//
// There is no progress window on this platform: the window flag is accepted
// and the window operations do nothing (no tool asks for the window).
class DefaultProgress : public ProgressCallback {
public:
  enum Flags {
    FLAG_LOG_FILE = 0x01, // "qgllog.txt" in the user's private temporary folder
    FLAG_WINDOW = 0x02,   // progress window (not on this platform)
    FLAG_STDOUT = 0x04,
    FLAG_DEBUG_OUTPUT = 0x08,
    FLAG_DATE = 0x10,    // "[date|time] "
    FLAG_ELAPSED = 0x20, // "[1h 2m 5.5s] "
    FLAG_MEMORY = 0x40,  // "[123 MB] " and memory use in progress lines
    DEFAULT_FLAGS = FLAG_STDOUT | FLAG_DEBUG_OUTPUT,
  };

  static constexpr int kTaskNameSize = 512;
  static constexpr int kLineBufferSize = 528;
  static constexpr int kMessageBufferSize = 512;

  explicit DefaultProgress(int flags = DEFAULT_FLAGS);
  ~DefaultProgress() override;
  DefaultProgress(const DefaultProgress &) = delete;
  DefaultProgress &operator=(const DefaultProgress &) = delete;

  // Resets task, indentation, output and position, keeps the module handle
  // and starts the clock of the elapsed-time prefix. Returns 1.
  int init(void *moduleInstance);
  // 0 nothing, 1 errors, 2 and warnings, 3 and information, 4 and debug;
  // anything else is 3.
  void setVerboseLevel(int level);
  void setProgressStep(int percent) { progressStep = percent; }
  // The text as it stands, to every enabled output.
  void writeText(const char *text);

  int open() override { return 0; }
  int close() override { return 1; }
  void setTotal(int n) override { total = n; }
  int getTotal() override { return total; }
  void setProgress(int n) override;
  int getProgress() override { return position; }
  void setTitle(const char *) override {}
  void setTask(const char *task) override;
  int getAbortCode() override { return abortCode; }
  int isAborted() override { return abortCode; }
  void setAbortCode(int code) override { abortCode = code; }
  int needsMessageLoop() override { return 0; }
  void processMessages() override {}
  int spare1() override { return 0; }
  void spare2() override {}
  ProgressCallback *spare3() override { return this; }
  void log(int reserved, int level, const char *format, ...) override __attribute__((format(printf, 4, 5)));
  void disableOutput() override { --outputCounter; }
  void enableOutput() override { ++outputCounter; }
  void indent() override { ++indentation; }
  void unindent() override { --indentation; }
  void spare4() override {}
  void spare5() override {}
  void beginProgress() override;
  void endProgress() override;
  void spare6() override {}
  void spare7() override {}
  void debug(const char *format, ...) override __attribute__((format(printf, 2, 3)));
  void warning(const char *format, ...) override __attribute__((format(printf, 2, 3)));
  void error(const ErrorChain &err) override;
  void error(const char *format, ...) override __attribute__((format(printf, 2, 3)));
  void info(const char *format, ...) override __attribute__((format(printf, 2, 3)));
  void flush() override;

  const char *getTaskName() const { return taskName; }
  bool hasLogFile() const { return logFile != nullptr; }

protected:
  // The clock, memory figure and wall time behind the prefixes; tests replace
  // them to get fixed texts.
  virtual uint32_t currentTick();
  virtual int64_t measureWorkingSetMB();
  virtual int workingSetText(char *buffer, int size);
  virtual time_t currentTime();
  // Whether standard output is a terminal: progress percentages are shown only there.
  virtual bool consoleIsTerminal();

private:
  // To the console stream given (none: not there), the debugger output and the log file.
  void writePiece(const char *text, FILE *console);
  void message(int level, const char *format, va_list args) __attribute__((format(printf, 3, 0)));

  int indentation = 0;
  int outputCounter = 1;
  void *moduleInstance = nullptr;
  void *window = nullptr;
  FILE *logFile = nullptr;
  int abortCode = 0;
  int progressStep = 10;
  int threshold = 39999;
  uint32_t startTick = 0;
  int64_t workingSetMB = -1;
  uint32_t workingSetTick = 0;
  int total = 0;
  int position = 0;
  int lastPosition = 0;
  char taskName[kTaskNameSize] = {};
  int flags;
  int active = 0;
};

} // namespace KUtils
