#pragma once

// Helpers of the bridge library's tests: a record of the scene events raised, the
// lines sent to the debugger output, scratch folders, and the system Python as an
// independent reader.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/event_registry.h"
#include "utils/debug_output.h"
#include "utils/tests/files_test_support.h"

namespace kelocef_test {

struct RaisedEvent {
  std::string name;
  std::vector<std::string> args;
  bool wait = false;
  bool operator==(const RaisedEvent &o) const { return name == o.name && args == o.args && wait == o.wait; }
};

inline std::ostream &operator<<(std::ostream &os, const RaisedEvent &e) {
  os << e.name << "[";
  for (const auto &a : e.args) os << a << ";";
  return os << "]";
}

// Registrations last for the whole process, so one recorder per event name is
// registered once and cleared by each test.
class EventLog {
public:
  static EventLog &instance() {
    static EventLog *log = new EventLog;
    return *log;
  }

  void listen(const std::string &name) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!listening_.insert(name).second) return;
    KeloCef::registerEventHandler(name, [this, name](const std::vector<std::string> &args, bool wait) {
      std::lock_guard<std::mutex> g(mutex_);
      events_.push_back({name, args, wait});
    });
  }
  void listenToSceneEvents() {
    for (const char *name : {"pluginUpdated", "pluginDeleted", "assetsPurged", "pluginRenamed"}) listen(name);
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.clear();
  }
  std::vector<RaisedEvent> events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

private:
  std::mutex mutex_;
  std::set<std::string> listening_;
  std::vector<RaisedEvent> events_;
};

// Collects what reaches the debugger output while it lives.
class DebugCapture {
public:
  DebugCapture() { KUtils::setDebugOutputHook(&DebugCapture::collect, this); }
  ~DebugCapture() { KUtils::setDebugOutputHook(nullptr, nullptr); }
  std::string text() {
    std::lock_guard<std::mutex> guard(mutex_);
    return text_;
  }

private:
  static void collect(const char *text, void *user) {
    auto *self = static_cast<DebugCapture *>(user);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->text_ += text;
  }
  std::mutex mutex_;
  std::string text_;
};

// The scratch folder of the file tests (removed with everything in it, read-only parts too).
using files_test::TempDir;

inline void writeFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string sourceDir() {
  const char *dir = std::getenv("KELO_SOURCE_DIR");
  return dir && *dir ? dir : KELO_SOURCE_DIR;
}

// Runs a shell command line and returns what it prints; the exit status goes to *status.
inline std::string runCommand(const std::string &command, int *status = nullptr) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int rc = pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Runs the system python3 on a script with the given text on its standard input and
// returns what it prints; the exit status goes to *status.
inline std::string runPython(const std::string &script, const std::string &input, int *status = nullptr) {
  TempDir dir;
  writeFile(dir / "script.py", script);
  writeFile(dir / "input", input);
  return runCommand("/usr/bin/python3 '" + (dir / "script.py") + "' < '" + (dir / "input") + "'", status);
}

} // namespace kelocef_test
