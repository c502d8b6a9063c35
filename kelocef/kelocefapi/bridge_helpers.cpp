#include "kelocef/kelocefapi/bridge_helpers.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "sdk/module_dir.h"
#include "sdk/wide_text.h"
#include "utils/debug_output.h"

namespace KeloCef {

std::u16string widenFileName(const std::string &utf8) { return utf8ToWide(utf8); }

bool fileOpensForReading(const std::string &path) {
  if (path.empty()) return false;
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

std::string lastSystemErrorText() {
  const int code = errno;
  if (code == 0) return std::string();
  char buffer[512];
  // The GNU strerror_r returns the message, which need not be in buffer.
  const char *text = strerror_r(code, buffer, sizeof buffer);
  return text ? std::string(text) : std::string();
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

bool readWholeFile(const std::string &path, std::string &out) {
  // A folder opens for reading too, and its read fails (with an exception from a
  // stream); a pipe would wait for a writer.
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::string text;
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return false;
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
