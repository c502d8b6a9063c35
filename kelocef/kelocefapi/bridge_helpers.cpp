#include "kelocef/kelocefapi/bridge_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "sdk/module_dir.h"
#include "sdk/wide_text.h"
#include "utils/debug_output.h"
#include "utils/escaped_exception.h"
#include "utils/file_replacement.h"

namespace KeloCef {

std::u16string widenFileName(const std::string &utf8) { return utf8ToWide(utf8); }

namespace {

thread_local std::string fileError;

std::string systemErrorText(int code) {
  char buffer[512];
  // The GNU strerror_r returns the message, which need not be in buffer.
  const char *text = strerror_r(code, buffer, sizeof buffer);
  return text ? std::string(text) : std::string();
}

int failWith(const std::string &reason) {
  fileError = reason;
  return -1;
}

// Opens a regular file and nothing else. The open does not wait (a pipe opened for
// reading would wait for a writer, and for writing for a reader); what it opened is
// checked before a byte moves.
int openRegularFile(const std::string &path, int flags) {
  if (path.empty()) return failWith("no file name");
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return failWith("not a regular file");
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return failWith(systemErrorText(errno));
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return failWith("not a regular file");
  }
  return fd;
}

} // namespace

bool fileOpensForReading(const std::string &path) {
  const int fd = openRegularFile(path, O_RDONLY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string lastFileErrorText() { return fileError.empty() ? lastSystemErrorText() : fileError; }

void clearFileError() {
  fileError.clear();
  errno = 0;
}

bool setFileError(const std::string &reason) {
  failWith(reason);
  return false;
}

// Written beside the file and put in its place only whole: a save that fails (a full
// disk) keeps the file that was there.
bool writeWholeFile(const std::string &path, const std::string &text) {
  if (path.empty()) return failWith("no file name") == 0;
  const int code = KUtils::replaceFileContent(path.c_str(), text.data(), text.size());
  if (code == EISDIR || code == KUtils::kNotRegularFile)
    failWith("not a regular file");
  else if (code != 0)
    failWith(KUtils::fileWriteErrorText(code));
  return code == 0;
}

std::string lastSystemErrorText() {
  const int code = errno;
  if (code == 0) return std::string();
  return systemErrorText(code);
}

std::string changeWorkingFolder(const std::string &folder) {
  const std::string previous = getCurrentDir();
  setCurrentDir(folder);
  return previous;
}

void debugLine(const std::string &text) {
  // One message, so that lines of several threads stay whole on the sink.
  const std::string line = text + "\r\n";
  KUtils::debugOutput(line.c_str());
}

void reportCaught(const char *who) noexcept {
  char reason[512];
  KUtils::currentExceptionReason(reason, sizeof reason);
  char line[640];
  snprintf(line, sizeof line, "%s: %s\r\n", who != nullptr ? who : "kelocefapi", reason);
  KUtils::debugOutput(line);
}

ExportFailure failedAtBoundary(const char *exportName) noexcept {
  reportCaught(exportName);
  return ExportFailure();
}

bool readWholeFile(const std::string &path, std::string &out) {
  const int fd = openRegularFile(path, O_RDONLY);
  if (fd < 0) return false;
  std::string text;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  if (!ok) failWith(systemErrorText(errno));
  ::close(fd);
  if (!ok) return false;
  out.swap(text);
  return true;
}

uint64_t reverseByteOrder(uint64_t value) { return __builtin_bswap64(value); }

uint64_t windowHandleFromText(const std::string &text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return reverseByteOrder(value);
}

std::vector<char *> spawnArguments(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

} // namespace KeloCef
