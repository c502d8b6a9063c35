#include "tools/lenscal/window/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "tools/lenscal/grid_quality.h"
#include "utils/file_replacement.h"
#include "utils/c_locale_scope.h"
#include "utils/program_options.h"

Preferences preferences;

std::string Preferences::filePath() {
  std::string home = wxGetHomeDir().ToUTF8().data();
  if (home.empty() || home.back() != '/') home += '/';
  return home + ".lenscal";
}

void Preferences::reset() {
  for (int i = 0; i < count_; ++i) {
    keys_[i].clear();
    values_[i].clear();
    asked_[i] = false;
  }
  count_ = 0;
}

int Preferences::find(const char *key) const {
  for (int i = 0; i < count_; ++i)
    if (keys_[i] == key) return i;
  return -1;
}

int Preferences::add(const char *key) {
  // A full store gives the new key the last slot that this run has not asked for, so a
  // setting of the program's own never pushes out another (slot 0 only when every one is).
  int slot = count_ < kCapacity ? count_++ : -1;
  for (int i = kCapacity - 1; slot < 0 && i >= 0; --i)
    if (!asked_[i]) slot = i;
  if (slot < 0) slot = 0;
  keys_[slot] = key;
  values_[slot].clear();
  return slot;
}

int Preferences::slotOf(const char *key) {
  int slot = find(key);
  if (slot < 0) slot = add(key);
  asked_[slot] = true;
  return slot;
}

std::string &Preferences::value(const char *key) { return values_[slotOf(key)]; }

std::function<void(const std::string &text)> preferenceWarning = [](const std::string &text) {
  std::fprintf(stderr, "lenscal: %s\n", text.c_str());
};

namespace {

// "The preference KEY = "TEXT" in FILE is <what>".
void warnAboutPreference(const char *key, const std::string &text, const std::string &what) {
  if (preferenceWarning)
    preferenceWarning("The preference " + std::string(key) + " = \"" + text + "\" in " + Preferences::filePath() +
                      " is " + what);
}

} // namespace

int Preferences::getInt(const char *key, int defaultValue) {
  const std::string &text = value(key);
  if (text.empty()) return defaultValue; // never stored
  // The whole value, a decimal number that an int holds; anything else keeps the default,
  // and says so.
  long long n = 0;
  if (KUtils::readIntegerValue(text.c_str(), INT_MIN, INT_MAX, &n) == KUtils::ValueReading::Taken)
    return static_cast<int>(n);
  warnAboutPreference(key, text, "not a number; " + std::to_string(defaultValue) + " is used instead.");
  return defaultValue;
}

bool Preferences::getInts(const char *key, int *out, int count) {
  const std::string &text = value(key);
  if (text.empty()) return false; // never stored
  std::vector<int> numbers;
  size_t at = 0;
  bool whole = true;
  while (whole) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at == text.size()) break;
    const size_t end = text.find_first_of(" \t", at);
    const std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    long long n = 0;
    whole = KUtils::readIntegerValue(word.c_str(), INT_MIN, INT_MAX, &n) == KUtils::ValueReading::Taken;
    numbers.push_back(static_cast<int>(n));
    at = end == std::string::npos ? text.size() : end;
  }
  if (!whole || static_cast<int>(numbers.size()) != count) {
    warnAboutPreference(key, text, "not " + std::to_string(count) + " whole numbers; it is not used.");
    return false;
  }
  std::copy(numbers.begin(), numbers.end(), out);
  return true;
}

void Preferences::setInt(const char *key, int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", n);
  value(key) = text;
}

void Preferences::loadFromText(const char *text, size_t size) {
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && text[end] != '\n') ++end;
    size_t lineEnd = end;
    if (lineEnd > start && text[lineEnd - 1] == '\r') // a file written on Windows
      --lineEnd;
    const char *line = text + start;
    const size_t length = lineEnd - start;
    const char *eq = static_cast<const char *>(std::memchr(line, '=', length));
    // The blanks around the "=" are the file's layout, not the key's or the value's:
    // "mf.posx=100" is the pair that "mf.posx = 100" is.
    if (eq) {
      size_t keyEnd = static_cast<size_t>(eq - line);
      while (keyEnd > 0 && (line[keyEnd - 1] == ' ' || line[keyEnd - 1] == '\t')) --keyEnd;
      size_t valueStart = static_cast<size_t>(eq - line) + 1;
      while (valueStart < length && (line[valueStart] == ' ' || line[valueStart] == '\t')) ++valueStart;
      if (keyEnd > 0 && valueStart < length) {
        if (count_ >= kCapacity) break;
        keys_[count_].assign(line, keyEnd);
        // A repeated key would only take room: lookups find its first value.
        if (find(keys_[count_].c_str()) < 0) {
          values_[count_].assign(line + valueStart, length - valueStart);
          ++count_;
        } else {
          keys_[count_].clear();
        }
      }
    }
    start = end + 1;
  }
}

// Only a regular file is read: a pipe of that name would hold the start for ever.
void Preferences::load() {
  const std::string path = filePath();
  // Opened without waiting, and read only when it is a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  FILE *f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : nullptr;
  if (!f) {
    ::close(fd);
    return;
  }
  // Only the lines that can be pairs are kept, and reading stops once the store would be
  // full: a file of any size costs no more than what the store can hold. A line longer
  // than any key and value the program writes is passed over.
  constexpr size_t kMaxLine = 65536;
  std::string kept, line;
  bool overlong = false;
  int pairs = 0;
  auto endLine = [&]() {
    if (!overlong && line.find('=') != std::string::npos) {
      kept += line;
      kept += '\n';
      ++pairs;
    }
    line.clear();
    overlong = false;
  };
  char buffer[4096];
  size_t n;
  while (pairs < kCapacity && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    for (size_t i = 0; i < n && pairs < kCapacity; ++i) {
      if (buffer[i] == '\n')
        endLine();
      else if (line.size() < kMaxLine)
        line += buffer[i];
      else
        overlong = true;
    }
  }
  if (pairs < kCapacity && !line.empty()) endLine();
  const bool failed = std::ferror(f);
  std::fclose(f);
  if (!failed) loadFromText(kept.data(), kept.size());
}

std::string Preferences::toText() const {
  std::string text;
  for (int i = 0; i < count_; ++i) text += keys_[i] + " = " + values_[i] + "\n";
  return text;
}

bool Preferences::save() const {
  const std::string path = filePath();
  const std::string text = toText();
  // A save that fails keeps the preferences that were there.
  const int code = KUtils::replaceFileContent(path.c_str(), text.data(), text.size());
  if (code != 0)
    wxLogMessage("Unable to save the lenscal preferences \"%s\": %s", wxString::FromUTF8(path.c_str()),
                 wxString::FromUTF8(KUtils::fileWriteErrorText(code).c_str()));
  return code == 0;
}

namespace {

const char *const kPerspKey = "et.maxPerspDiff";
const char *const kAxialKey = "et.maxAxial90AngleDev";
const char *const kCentreKey = "et.maxInterCentralDist";
const char *const kRotationKey = "et.maxImageRotationAngle";

// A threshold read from the store: a finite number; anything else (a text, nan, inf,
// 1e999) keeps the threshold as it is and says so.
bool readThreshold(const char *key, double &out) {
  const std::string &text = preferences.value(key);
  if (text.empty()) return false;
  // The whole value, a number that a float holds (the thresholds are floats).
  float v;
  if (KUtils::readFloatValue(text.c_str(), KUtils::kAnyFloat, &v) == KUtils::ValueReading::Taken) {
    out = v;
    return true;
  }
  warnAboutPreference(key, text, "not a threshold; it stays as it was.");
  return false;
}

void loadFloat(const char *key, float &target) {
  double v;
  if (readThreshold(key, v)) target = static_cast<float>(v);
}

void saveFloat(const char *key, float v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", v);
  preferences.value(key) = text;
}

} // namespace

void loadErrorThresholds() {
  KUtils::CLocaleScope cLocale;
  double v;
  if (readThreshold(kPerspKey, v)) maxPerspDiff = v;
  loadFloat(kAxialKey, maxAxial90AngleDev);
  loadFloat(kCentreKey, maxInterCentralDist);
  loadFloat(kRotationKey, maxImageRotationAngle);
}

void saveErrorThresholds() {
  KUtils::CLocaleScope cLocale;
  char text[64];
  std::snprintf(text, sizeof text, "%.6lf", maxPerspDiff);
  preferences.value(kPerspKey) = text;
  saveFloat(kAxialKey, maxAxial90AngleDev);
  saveFloat(kCentreKey, maxInterCentralDist);
  saveFloat(kRotationKey, maxImageRotationAngle);
}
