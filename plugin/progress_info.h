#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/event_poller.h"
#include "sdk/kelo_renderer.h"

// While the plug-in's renderer works, the interface shows a progress bar, the renderer's
// log lines and a final "Finished" state. The tracker collects progress and log lines
// from the renderer's callbacks (on the renderer's threads) and sends them to the
// interface window "assetEditor" as JSON "updateProgress" messages from its timer (on
// the host's main thread).
namespace KeloCef {

class ProgressInfo : public WindowsTimerCallback {
public:
  // Where the JSON texts go; the default sends them to the interface window.
  using MessageSink = void (*)(const std::string &json, void *user);

  ProgressInfo();
  ProgressInfo(MessageSink sink, void *user);
  ~ProgressInfo() override;

  // The timer: the percentage and the pending log lines, while active and while the
  // last progress call had a total.
  void tick() override;
  // The last message of an image: stops the timer, sends one tick, then "Finished"
  // (with isSequenceDone when a renderer is given) and zeroes the counters.
  void finish(Kelo::KeloRenderer *renderer);

  // The renderer's progress call: a status message when the text changes.
  void progress(const char *text, double current, double total);
  // The renderer's log line: trimmed and kept for the next tick.
  void message(const char *text, int32_t level);

  void setActive(bool active);
  bool isActive() const;

private:
  // Builds and sends the tick message; the lock is held.
  void tickLocked();
  double percentageLocked() const;
  void send(const std::string &json) const;

  MessageSink sink_;
  void *sinkUser_;
  // One lock for everything the renderer's threads and the timer share: the status
  // text and counters are written on a renderer thread and read by the timer.
  mutable std::mutex lock_;
  std::string statusText_;
  double total_ = 0.0;
  double current_ = 0.0;
  bool active_ = false;
  std::vector<std::string> pending_;
};

} // namespace KeloCef

namespace KeloPlugin {

// The plug-in's one tracker, made at first use and never destroyed (the renderer's
// threads may call it until the process ends). Inactive until a render starts.
KeloCef::ProgressInfo &progressTracker();

// Sets the tracker's active flag and puts its progress and log handlers into the
// renderer's slots with the tracker as user data.
void installProgressCallbacks(KeloCef::ProgressInfo &tracker, Kelo::KeloRenderer &renderer, bool active);

// The renderer's callbacks; the user data is the tracker (null: nothing happens, or
// for the image-ready and sequence-done handlers only the event is raised).
int32_t onRenderProgress(Kelo::KeloRenderer *renderer, const char *text, int32_t current, int32_t total, void *tracker);
int32_t onRenderMessage(Kelo::KeloRenderer *renderer, const char *text, int32_t level, void *tracker);
// When the renderer is idle after the image (stopped, failed or done): finish; then
// :imageReady to the scripts.
int32_t onImageReady(Kelo::KeloRenderer *renderer, void *tracker);
// Stops the timer, sends one tick, then :sequenceDone to the scripts.
int32_t onSequenceDone(Kelo::KeloRenderer *renderer, void *tracker);

} // namespace KeloPlugin
