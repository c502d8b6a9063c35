#include "utils/console.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "utils/process_start.h"

namespace {

// The reason of the first write to standard output that failed where nobody looked at
// the result; 0 while none did.
std::atomic<int> lostOutput{0};

void noteLostOutput(int code) {
  int none = 0;
  lostOutput.compare_exchange_strong(none, code ? code : EIO);
}

std::atomic<KUtils::StandardOutputRole> outputRole{KUtils::StandardOutputRole::Result};

} // namespace

namespace KUtils {

void setStandardOutputRole(StandardOutputRole role) { outputRole.store(role); }

int finishStandardOutput(int status, int lostStatus) {
  // Messages the user sent nowhere are no loss.
  if (outputRole.load() == StandardOutputRole::Messages && standardDescriptorWasClosed(STDOUT_FILENO)) {
    std::fflush(stdout);
    std::clearerr(stdout);
    return status;
  }
  // What stdout buffers is written only now: its errors show in the flush, the
  // stream's error flag (an earlier write) or the close.
  errno = 0;
  bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
  int code = ok ? 0 : errno;
  errno = 0;
  // A descriptor that is not open fails only the close; had anything been written, the
  // flush would have failed. (A program started with standard output closed has it on
  // /dev/null opened for reading, utils/process_start.h: writes fail the same way.)
  if (std::fclose(stdout) != 0 && ok && errno != EBADF) {
    ok = false;
    code = errno;
  }
  if (ok && lostOutput.load() == 0) return status;
  if (code == 0) code = lostOutput.load();
  // Named, as every refusal is: in a pipeline the user must tell which program lost it.
  std::fprintf(stderr, "%s: Cannot write the output: %s\n", program_invocation_short_name,
               std::strerror(code ? code : EIO));
  std::fflush(stderr);
  return status == 0 ? lostStatus : status;
}

bool flushStandardOutput() {
  errno = 0;
  if (std::fflush(stdout) == 0) return true;
  noteLostOutput(errno);
  return false;
}

int getConsoleSize(int *columns, int *rows) {
  struct winsize ws;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  if (columns) *columns = ws.ws_col;
  if (rows) *rows = ws.ws_row;
  return 1;
}

int getConsoleWidth() {
  int columns = 0, rows = 0;
  // A pseudo terminal that nobody sized reports 0 columns; callers divide by it.
  if (!getConsoleSize(&columns, &rows) || columns < 1) return 80;
  return columns;
}

} // namespace KUtils

namespace {

constexpr char kEsc = '\x1b';
constexpr size_t kMaxSequence = 64;

// The sequences we pass on to a terminal, in the order they are matched.
const char *const kSequences[] = {
    "\x1b[0;31m", "\x1b[0;32m", "\x1b[0;33m", "\x1b[0;34m", "\x1b[1;34m", "\x1b[0;35m", "\x1b[0m",
};

void writeAll(const std::string &text) {
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      noteLostOutput(errno);
      return;
    }
    p += n;
    left -= size_t(n);
  }
}

} // namespace

void kutils_cprintText(bool useColors, const char *text) {
  if (!text || !*text) return;
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0) {
    // Goes nowhere, like everything else, but says why when someone traces us.
    writeAll("kutils_cprint: Invalid handle!\n");
    return;
  }
  // Whatever the program printed through stdio comes first.
  KUtils::flushStandardOutput();
  const bool colors = useColors && isatty(STDOUT_FILENO);
  std::string out;
  bool coloured = false;
  const char *p = text;
  while (*p) {
    if (*p != kEsc) {
      out.push_back(*p++);
      continue;
    }
    // An escape sequence runs up to and including the next 'm'.
    size_t n = 0;
    bool closed = false;
    while (p[n]) {
      if (colors && n == kMaxSequence) break;
      if (p[n++] == 'm') {
        closed = true;
        break;
      }
    }
    if (!closed) {
      if (colors && n == kMaxSequence) {
        // Not a colour sequence at all: stop here, keep what came before.
        writeAll("kutils_cprint: Incorrect ESC length!\n");
        break;
      }
      p += n; // an unfinished sequence at the end is dropped
      continue;
    }
    if (colors) {
      for (const char *seq : kSequences) {
        const size_t len = std::strlen(seq);
        if (len == n && std::memcmp(p, seq, len) == 0) {
          out.append(seq, len);
          coloured = std::strcmp(seq, "\x1b[0m") != 0;
          break;
        }
      }
    }
    p += n;
  }
  if (coloured) out += "\x1b[0m";
  writeAll(out);
}

void kutils_cprint(bool useColors, const char *format, ...) {
  if (!format || !*format) return;
  char small[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  if (size_t(n) < sizeof small) {
    kutils_cprintText(useColors, small);
    return;
  }
  std::vector<char> big(size_t(n) + 1);
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  kutils_cprintText(useColors, big.data());
}
