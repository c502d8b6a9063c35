#include "utils/default_progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include "utils/debug_output.h"
#include "utils/error_chain.h"
#include "utils/file_names.h"
#include "utils/system_info.h"
#include "utils/console.h"

namespace KUtils {

namespace {

constexpr int kMaxMessage = 511;
constexpr uint32_t kMemoryRefreshMs = 300;

const char *levelPrefix(int level) {
  if (level < 0) return nullptr;
  if (level < 10000) return "error: ";
  if (level < 20000) return "warning: ";
  if (level < 30000) return nullptr;
  return "debug: ";
}

// The log has a fixed name. Rather than the shared temporary folder it goes
// into this user's own folder there and is opened without following a link,
// so nobody can plant a link that makes us truncate another file.
FILE *openPrivateLog(const char *name) {
  char path[1024];
  if (!getPrivateTempFolder(path, sizeof(path))) return nullptr;
  if (appendPath(path, name, sizeof(path)) != static_cast<int>(std::strlen(name))) return nullptr;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *file = fdopen(fd, "w");
  if (!file) ::close(fd);
  return file;
}

// Formats into a message buffer. A message longer than a line takes is cut in its
// middle and marked with "..." rather than lost, so that an error with a long path
// still shows, and so does its reason after the path. False when the formatting itself
// fails.
bool formatMessage(char *buffer, const char *format, va_list args) {
  static_assert(kMaxMessage < DefaultProgress::kMessageBufferSize);
  return formatKeepingEnds(buffer, kMaxMessage + 1, format, args) >= 0;
}

} // namespace

DefaultProgress::DefaultProgress(int flags) : flags(flags) {
  if (flags & FLAG_LOG_FILE) logFile = openPrivateLog("qgllog.txt");
}

DefaultProgress::~DefaultProgress() {
  if (logFile) std::fclose(logFile);
  logFile = nullptr;
}

int DefaultProgress::init(void *module) {
  taskName[0] = 0;
  indentation = 0;
  outputCounter = 1;
  position = 0;
  lastPosition = 0;
  moduleInstance = module;
  startTick = currentTick();
  return 1;
}

void DefaultProgress::setVerboseLevel(int level) {
  switch (level) {
  case 0: threshold = -1; break;
  case 1: threshold = 9999; break;
  case 2: threshold = 19999; break;
  case 3: threshold = 29999; break;
  case 4: threshold = 39999; break;
  default: threshold = 29999; break;
  }
}

uint32_t DefaultProgress::currentTick() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                               static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

int64_t DefaultProgress::measureWorkingSetMB() { return getWorkingSetMB(); }

int DefaultProgress::workingSetText(char *buffer, int size) { return getWorkingSetText(buffer, size); }

time_t DefaultProgress::currentTime() { return std::time(nullptr); }

void DefaultProgress::writePiece(const char *text, FILE *console) {
  if (console) std::fputs(text, console);
  if (flags & FLAG_DEBUG_OUTPUT) debugOutput(text);
  if (logFile) std::fputs(text, logFile);
}

void DefaultProgress::writeText(const char *text) {
  if (outputCounter > 0 && text) writePiece(text, (flags & FLAG_STDOUT) ? stdout : nullptr);
}

bool DefaultProgress::consoleIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void DefaultProgress::log(int, int level, const char *format, ...) {
  if (outputCounter <= 0 || level > threshold) return;

  char line[kLineBufferSize];
  // Two blanks per level. Deep indentation leaves the message less room, never
  // less than none: the line always ends inside its buffer.
  int pad = 0;
  if (indentation > 0) pad = indentation <= (kLineBufferSize - 1) / 2 ? 2 * indentation : kLineBufferSize - 1;
  std::memset(line, ' ', static_cast<size_t>(pad));
  line[pad] = 0;
  int room = kLineBufferSize - pad;
  if (room > kMaxMessage + 1) room = kMaxMessage + 1;
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + pad, static_cast<size_t>(room), format, args);
  va_end(args);
  if (char *lf = std::strchr(line + pad, '\n')) *lf = 0;
  if (char *cr = std::strchr(line + pad, '\r')) *cr = 0;

  if (level > 39999) return;

  // Errors and warnings go to standard error, so that a listing or a log redirected from
  // standard output still shows them, and keeps only the program's report; what was printed
  // before them goes first.
  FILE *console = nullptr;
  if (flags & FLAG_STDOUT) {
    console = level >= 0 && level < LEVEL_INFO ? stderr : stdout;
    if (console == stderr) KUtils::flushStandardOutput();
  }
  auto writePiece = [&](const char *text) { this->writePiece(text, console); };

  char piece[128];
  if (flags & FLAG_DATE) {
    time_t now = currentTime();
    char date[32], clock[32];
    formatDate(date, sizeof(date), now);
    formatTime(clock, sizeof(clock), now);
    std::snprintf(piece, sizeof(piece), "[%s|%s] ", date, clock);
    writePiece(piece);
  }
  if (flags & FLAG_ELAPSED) {
    uint32_t elapsed = currentTick() - startTick;
    double t = elapsed * 0.001;
    std::snprintf(piece, sizeof(piece), "[%ih %im %.1fs] ", static_cast<int>(std::floor(t / 3600)),
                  static_cast<int>(std::floor(std::fmod(t / 60, 60))), std::fmod(t, 60));
    writePiece(piece);
  }
  if (flags & FLAG_MEMORY) {
    uint32_t now = currentTick();
    if (workingSetMB == -1 || now - workingSetTick > kMemoryRefreshMs) {
      workingSetMB = measureWorkingSetMB();
      workingSetTick = now;
    }
    if (workingSetMB != -1) {
      std::snprintf(piece, sizeof(piece), "[%ld MB] ", static_cast<long>(workingSetMB));
      writePiece(piece);
    }
  }
  if (const char *prefix = levelPrefix(level)) writePiece(prefix);
  writePiece(line);
  writePiece("\n");
  if (console == stderr) std::fflush(stderr);
  flush();
}

void DefaultProgress::message(int level, const char *format, va_list args) {
  char buffer[kMessageBufferSize];
  if (!formatMessage(buffer, format, args)) return;
  log(0, level, "%s", buffer);
}

void DefaultProgress::debug(const char *format, ...) {
  va_list args;
  va_start(args, format);
  message(LEVEL_DEBUG, format, args);
  va_end(args);
}

void DefaultProgress::warning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  message(LEVEL_WARNING, format, args);
  va_end(args);
}

void DefaultProgress::error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  message(LEVEL_ERROR, format, args);
  va_end(args);
}

void DefaultProgress::info(const char *format, ...) {
  va_list args;
  va_start(args, format);
  message(LEVEL_INFO, format, args);
  va_end(args);
}

void DefaultProgress::error(const ErrorChain &err) {
  char buffer[kMessageBufferSize];
  err.getText(buffer, sizeof(buffer));
  log(0, LEVEL_ERROR_CHAIN, "%s", buffer);
}

void DefaultProgress::flush() {
  if (logFile) std::fflush(logFile);
  if (flags & FLAG_STDOUT) KUtils::flushStandardOutput();
}

void DefaultProgress::setTask(const char *task) {
  std::snprintf(taskName, sizeof(taskName), "%s", task ? task : "");
  if (flags & FLAG_STDOUT) info("%s\n", taskName);
}

void DefaultProgress::beginProgress() {
  position = 0;
  lastPosition = 0;
  active = 1;
}

void DefaultProgress::setProgress(int n) {
  position = n;
  if (total == 0) return;
  float now = 100.0f * static_cast<float>(n) / static_cast<float>(total);
  float last = 100.0f * static_cast<float>(lastPosition) / static_cast<float>(total);
  if (now - last < static_cast<float>(progressStep)) return;
  lastPosition = n;
  // The percentages show how far a run is to someone watching it; a pipe or a log file
  // keeps the messages only (the task's line and its "done").
  if (n == 0 || !(flags & FLAG_STDOUT) || !consoleIsTerminal()) return;
  double percent = static_cast<double>(n) * 100.0 / total;
  char memory[128];
  if ((flags & FLAG_MEMORY) && workingSetText(memory, sizeof(memory)))
    info("%s... %04.1f %% (Memory usage %s)\n", taskName, percent, memory);
  else
    info("%s... %04.1f %%\n", taskName, percent);
  KUtils::flushStandardOutput();
}

void DefaultProgress::endProgress() {
  if (flags & FLAG_STDOUT) info("%s... done%60s\n", taskName, " ");
  position = 0;
  active = 0;
}

} // namespace KUtils
