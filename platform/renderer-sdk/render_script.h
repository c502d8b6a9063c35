#pragma once

// Render scripts: tests choose what a pass reports in place of the simulated progress
// steps and dump message, so that a render's progress texts and values and its log lines
// come, as they would from a renderer, from the render thread. A script is text, one step
// per line, fields separated by tabs; texts take the escapes \t \n \r and \\:
//   progress <text> <current> <total>   the progress callback
//   message <level> <text>              the dump-message callback
//   hold                                waits until a test releases it (or the render stops)
// Every pass plays the whole script.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KeloStandin {

struct RenderScriptStep {
  enum Kind { Progress, Message, Hold } kind = Progress;
  std::string text;
  int32_t first = 0;  // progress: current; message: level
  int32_t second = 0; // progress: total
};

class RenderScript {
public:
  // The steps of a script text; nothing when a line is not a step.
  static std::optional<std::vector<RenderScriptStep>> parse(const std::string &text);

  // Sets the script that passes play (an empty text: back to the simulated steps);
  // false, and the script unchanged, when the text is not a script. Resets the counts
  // of holds reached and released.
  static bool set(const char *text);
  // A copy of the current script; empty when passes use the simulated steps.
  static std::vector<RenderScriptStep> steps();

  // Holds: each one reached takes the next number; hold n goes on once n releases
  // were made.
  static int32_t reachHold();
  static bool released(int32_t hold);
  static void release();
  static int32_t holdsReached();
};

} // namespace KeloStandin
