/*
 * Parses render scripts and keeps the current one, with its hold counters, in process-wide state.
 * A text is parsed completely before it replaces the stored script, and readers receive a copy.
 * Holds work through two counters: reaching one draws a number, which can then be polled against
 * the number of releases.
 */
#include "platform/renderer-sdk/render_script.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace KeloStandin {

namespace {

std::mutex gScriptLock;
std::vector<RenderScriptStep> gScript;
// Atomic, so that holds can be reached, polled and released without taking the script lock.
std::atomic<int32_t> gHoldsReached{0};
std::atomic<int32_t> gReleases{0};

std::vector<std::string> splitFields(const std::string &line) {
  // Starts with one empty field, so the result is never empty and fields[0] can be read freely; a
  // trailing tab yields an empty last field.
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == '\t')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  return fields;
}

std::optional<std::string> unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Steps onto the escaped character; a backslash at the very end has none and makes the text
    // invalid.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
    case 't': out += '\t'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case '\\': out += '\\'; break;
    default: return std::nullopt;
    }
  }
  return out;
}

std::optional<int32_t> integer(const std::string &text) {
  // Needed because strtoll reads an empty text as 0 with nothing left over, which would pass the
  // checks below.
  if (text.empty()) return std::nullopt;
  char *end = nullptr;
  // Cleared first because strtoll sets errno on overflow but does not reset it on success. Unread
  // characters, as in "12x", also fail.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return int32_t(value);
}

} // namespace

std::optional<std::vector<RenderScriptStep>> RenderScript::parse(const std::string &text) {
  std::vector<RenderScriptStep> steps;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // Without a final newline this goes one past the end of the text, which ends the loop.
    start = end + 1;
    if (line.empty()) continue;
    const std::vector<std::string> fields = splitFields(line);
    RenderScriptStep step;
    // Field counts must match exactly, and a carriage return before the newline stays in the last
    // field, so "hold\r" is rejected.
    if (fields[0] == "hold" && fields.size() == 1) {
      step.kind = RenderScriptStep::Hold;
    } else if (fields[0] == "progress" && fields.size() == 4) {
      const auto words = unescape(fields[1]);
      const auto current = integer(fields[2]), total = integer(fields[3]);
      if (!words || !current || !total) return std::nullopt;
      step = RenderScriptStep{RenderScriptStep::Progress, *words, *current, *total};
    } else if (fields[0] == "message" && fields.size() == 3) {
      const auto level = integer(fields[1]);
      const auto words = unescape(fields[2]);
      if (!level || !words) return std::nullopt;
      step = RenderScriptStep{RenderScriptStep::Message, *words, *level, 0};
    } else {
      return std::nullopt;
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

bool RenderScript::set(const char *text) {
  // Null is treated as empty text, which parses to a valid script of no steps.
  auto steps = parse(text != nullptr ? text : "");
  if (!steps) return false;
  std::lock_guard<std::mutex> guard(gScriptLock);
  gScript = std::move(*steps);
  gHoldsReached = 0;
  gReleases = 0;
  return true;
}

std::vector<RenderScriptStep> RenderScript::steps() {
  std::lock_guard<std::mutex> guard(gScriptLock);
  return gScript;
}

// The first hold after a set gets 1, and concurrent callers get different numbers.
int32_t RenderScript::reachHold() { return ++gHoldsReached; }

// Releases are totalled, not tied to a hold: two of them let holds 1 and 2 go on, even if made
// before either was reached.
bool RenderScript::released(int32_t hold) { return gReleases.load() >= hold; }

void RenderScript::release() { ++gReleases; }

int32_t RenderScript::holdsReached() { return gHoldsReached.load(); }

} // namespace KeloStandin
