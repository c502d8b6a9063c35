/*
 * Keeps a shared record of calls for the tests: a capped log of lines, a count per name and the
 * number of failures still pending per name. The entry macros reach enter, which counts and logs
 * the call and uses up one pending failure; tests set failures and read the record through the
 * other static methods. These all lock the one mutex in gState while they use the state. The
 * argumentText overloads touch no shared state, and their texts are built before enter takes the
 * lock.
 */
#include "platform/renderer-sdk/call_recorder.h"

#include <charconv>
#include <deque>
#include <map>
#include <mutex>

#include "platform/renderer-sdk/library_object.h"

namespace KeloStandin {

namespace {

// A long-running process must not grow without bound: the oldest lines go first.
constexpr std::size_t kMaxLogLines = 100000;

struct State {
  std::mutex mutex;
  std::deque<std::string> log;
  std::map<std::string, int32_t> failures;
  std::map<std::string, int32_t> counts;
};

LibraryObject<State> gState;

State &state() { return gState.get(); }

// The caller must already hold s.mutex. Locking it here would lock it twice, since enter and note
// call this with it held.
void appendLine(State &s, std::string line) {
  if (s.log.size() >= kMaxLogLines) s.log.pop_front();
  s.log.push_back(std::move(line));
}

} // namespace

// A failed call is counted and logged like one that goes through. After injectFailure(name, 2) the
// next two calls return true, the second one erases the entry, and the third returns false.
bool CallRecorder::enter(const char *name, const std::string &arguments) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.counts[name];
  bool fail = false;
  auto it = s.failures.find(name);
  if (it != s.failures.end() && it->second > 0) {
    fail = true;
    if (--it->second == 0) s.failures.erase(it);
  }
  appendLine(s, std::string(name) + "(" + arguments + ")" + (fail ? " -> injected failure" : ""));
  return fail;
}

void CallRecorder::note(const std::string &line) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  appendLine(s, line);
}

void CallRecorder::injectFailure(const std::string &name, int32_t count) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (count <= 0)
    s.failures.erase(name);
  else
    s.failures[name] = count;
}

std::string CallRecorder::logText() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string text;
  for (const std::string &line : s.log) {
    text += line;
    text += '\n';
  }
  return text;
}

int32_t CallRecorder::callCount(const std::string &name) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.counts.find(name);
  return it == s.counts.end() ? 0 : it->second;
}

void CallRecorder::clear() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.log.clear();
  s.failures.clear();
  s.counts.clear();
}

void releaseCallLog() { gState.release(); }

std::string argumentText(const char *text) {
  if (!text) return "null";
  std::string quoted = "\"";
  // The limit counts the opening quote, so a longer plain text shows its first 199 bytes, with no
  // sign of the cut.
  for (const char *p = text; *p && quoted.size() < 200; ++p) {
    if (*p == '\n')
      quoted += "\\n";
    else if (*p == '"' || *p == '\\')
      quoted += std::string("\\") + *p;
    else
      quoted += *p;
  }
  return quoted + "\"";
}

std::string argumentText(KeloRendererHandle handle) { return handle ? "renderer" : "null"; }

std::string argumentText(double value) {
  char buffer[64];
  // to_chars writes the shortest digits that read back as the same double, whatever the locale. It
  // adds no terminator, so the end comes from result.ptr.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string argumentText(const void *pointer) { return pointer ? "ptr" : "null"; }

std::string argumentText(const KeloSDKExportSettings *settings) {
  if (!settings) return "null";
  return "{" +
         argumentList(settings->compressed, settings->reserved1, settings->compressedTransforms, settings->reserved2,
                      settings->additionalEntryCount, settings->additionalEntries) +
         "}";
}

std::string argumentText(const FrameRangeList &list) {
  if (!list.ranges) return "null";
  std::string text = "[";
  for (int32_t i = 0; i < list.count && i < 20; ++i) {
    const KeloSDKFrameRange &range = list.ranges[i];
    text += (i ? ", " : "") + std::to_string(range.start) + ".." + std::to_string(range.end) + "/" +
            std::to_string(range.step);
  }
  return text + (list.count > 20 ? ", ...]" : "]");
}

} // namespace KeloStandin
