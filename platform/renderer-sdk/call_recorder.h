#pragma once

// The test side of the library: a log of the entry points called (name and key arguments)
// and failure injection per entry point. Neither changes what a call does unless a test
// asked for a failure.

#include <cstdint>
#include <string>
#include <type_traits>

#include "sdk/sdk_abi.h"

namespace KeloStandin {

class CallRecorder {
public:
  // Logs "name(arguments)" and tells whether the call must fail because a test injected a
  // failure for this entry point.
  static bool enter(const char *name, const std::string &arguments);
  // Logs a line that is not an entry point call (callbacks, notes).
  static void note(const std::string &line);

  // The next `count` calls of `name` fail (0 removes the injection).
  static void injectFailure(const std::string &name, int32_t count);
  static std::string logText();
  static int32_t callCount(const std::string &name);
  static void clear();
};

// Argument texts for the log: texts quoted, pointers only as null or "ptr" so that logs stay
// deterministic.
std::string argumentText(const char *text);
std::string argumentText(KeloRendererHandle handle);
std::string argumentText(double value);
std::string argumentText(const void *pointer);
// An export record by its fields: "{1, 0, 1, 0, 0, null}".
std::string argumentText(const KeloSDKExportSettings *settings);

// The frame ranges of a sequence, "[1..3/1, 5..9/2]", at most the first 20.
struct FrameRangeList {
  const KeloSDKFrameRange *ranges;
  int32_t count;
};
std::string argumentText(const FrameRangeList &list);

template <typename T> std::enable_if_t<std::is_integral_v<T>, std::string> argumentText(T value) {
  return std::to_string(value);
}

template <typename R, typename... A> std::string argumentText(R (*function)(A...)) {
  return function ? "function" : "null";
}

inline std::string argumentList() { return {}; }

template <typename First, typename... Rest> std::string argumentList(const First &first, const Rest &...rest) {
  std::string text = argumentText(first);
  if constexpr (sizeof...(rest) > 0) text += ", " + argumentList(rest...);
  return text;
}

} // namespace KeloStandin

// The first statement of every entry point: logs the call and returns `failValue` when a
// failure was injected for it.
#define KELO_STANDIN_ENTER(failValue, ...)                                                                             \
  do {                                                                                                                 \
    if (::KeloStandin::CallRecorder::enter(__func__, ::KeloStandin::argumentList(__VA_ARGS__))) return failValue;      \
  } while (0)

#define KELO_STANDIN_ENTER_VOID(...)                                                                                   \
  do {                                                                                                                 \
    if (::KeloStandin::CallRecorder::enter(__func__, ::KeloStandin::argumentList(__VA_ARGS__))) return;                \
  } while (0)
