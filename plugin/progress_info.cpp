/*
 * Turns renderer callbacks into JSON texts for the interface. The callback functions at the end
 * recover the tracker from the user-data pointer and forward to it; a changed status text goes out
 * at once, while log lines wait in pending_ until a tick carries them. An image's end runs through
 * finish, which flushes with one last tick and zeroes the total so that later ticks stay silent.
 * One non-recursive mutex guards the shared fields: methods ending in Locked expect it held, and
 * the sink runs under it, so a sink must not call back into the tracker.
 */
#include "plugin/progress_info.h"

#include <charconv>
#include <string_view>
#include <exception>

#include "plugin/event_bridge.h"
#include "plugin/kelocef_api_binding.h"
#include "sdk/sdk_library.h"
#include "utils/debug_output.h"
#include "utils/json_string.h"

namespace KeloCef {

namespace {

// The interface's progress page reads these texts.
constexpr const char *kProgressWindow = "assetEditor";
constexpr const char *kProgressMessage = "updateProgress";
// Log lines the renderer repeats at every start that the progress page leaves out.
constexpr std::string_view kDroppedLinePrefix = "The 'linear workflow'";

// Drops the message when the bridge function is not bound.
void sendToInterface(const std::string &json, void *) {
  const KeloCefApi &api = keloCefApi();
  if (api.KeloCef_windowSendMessage != nullptr)
    api.KeloCef_windowSendMessage(kProgressWindow, kProgressMessage, json.c_str());
}

// The shortest general form with at most six significant digits (50, 33.3333, 125),
// whatever the process's locale.
void appendNumber(std::string &out, double value) {
  // Six digits with sign, point and exponent, such as -1.23457e-308, take 13 characters, so the
  // buffer cannot fill up.
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  out.append(text, written.ptr);
}

void debugLine(const std::string &text) { KUtils::debugOutput((text + "\r\n").c_str()); }

// Trailing blanks and line ends go, then leading line ends.
std::string trimLogText(const char *text) {
  // For example "\r\n  Done \r\n" becomes "  Done": blanks after the leading line ends stay. A
  // text of nothing but blanks and line ends becomes empty.
  std::string_view view(text);
  const size_t last = view.find_last_not_of(" \r\n");
  view = last == std::string_view::npos ? std::string_view() : view.substr(0, last + 1);
  const size_t first = view.find_first_not_of("\r\n");
  view = first == std::string_view::npos ? std::string_view() : view.substr(first);
  return std::string(view);
}

} // namespace

ProgressInfo::ProgressInfo() : ProgressInfo(sendToInterface, nullptr) {}

ProgressInfo::ProgressInfo(MessageSink sink, void *user) : sink_(sink), sinkUser_(user) {}

// Stopped here, while the members that tick uses still exist.
ProgressInfo::~ProgressInfo() { stop(); }

void ProgressInfo::setActive(bool active) {
  std::lock_guard<std::mutex> guard(lock_);
  active_ = active;
}

bool ProgressInfo::isActive() const {
  std::lock_guard<std::mutex> guard(lock_);
  return active_;
}

// A zero total gives 0 instead of a division by zero. There is no upper limit here: 5 of 4 gives
// 125, which progress cuts to 100 and a tick sends as it is.
double ProgressInfo::percentageLocked() const { return total_ != 0.0 ? current_ * 100.0 / total_ : 0.0; }

void ProgressInfo::send(const std::string &json) const {
  if (sink_ != nullptr) sink_(json, sinkUser_);
}

void ProgressInfo::progress(const char *text, double current, double total) {
  const std::string newText = text != nullptr ? text : "";
  // Sent under the lock, so that a tick of the timer cannot overtake the status
  // message it follows (sending only queues the message for the interface).
  std::lock_guard<std::mutex> guard(lock_);
  if (!active_) return;
  current_ = current;
  total_ = total;
  // The counters are already stored, so a repeated text still moves the bar at the next tick.
  if (newText == statusText_) return;
  debugLine(statusText_);
  std::string json = "{\"status\":";
  KUtils::appendJsonString(json, newText);
  json += ",\"percentage\":";
  const double percentage = percentageLocked();
  appendNumber(json, percentage > 100.0 ? 100.0 : percentage);
  json += '}';
  send(json);
  statusText_ = newText;
}

void ProgressInfo::message(const char *text, int32_t level) {
  if (text == nullptr || *text == '\0') return;
  debugLine(text);
  std::lock_guard<std::mutex> guard(lock_);
  if (!active_) return;
  const std::string trimmed = trimLogText(text);
  if (trimmed.compare(0, kDroppedLinePrefix.size(), kDroppedLinePrefix) == 0) return;
  std::string line = "{\"level\":" + std::to_string(level) + ",\"message\":";
  KUtils::appendJsonString(line, trimmed);
  // Each line is a complete JSON object ended by a line feed. tickLocked joins them and quotes the
  // whole batch again as one JSON string, so the receiver has to parse that string line by line.
  line += "}\n";
  pending_.push_back(std::move(line));
}

void ProgressInfo::tick() {
  std::lock_guard<std::mutex> guard(lock_);
  tickLocked();
}

void ProgressInfo::tickLocked() {
  // Without a total the pending lines are not lost: they stay queued for a later tick that has
  // one.
  if (!active_ || total_ == 0.0) return;
  std::string json = "{\"percentage\":";
  appendNumber(json, percentageLocked());
  if (!pending_.empty()) {
    std::string lines;
    for (const std::string &line : pending_) lines += line;
    pending_.clear();
    json += ",\"message\":";
    KUtils::appendJsonString(json, lines);
  }
  json += '}';
  send(json);
}

void ProgressInfo::finish(Kelo::KeloRenderer *renderer) {
  stop();
  // Asked before the lock is taken: the renderer answers under a lock of its own.
  int32_t sequenceDone = -1;
  // The value stays -1, which leaves isSequenceDone out of the message, without a renderer or a
  // bound library, or when the call throws.
  if (renderer != nullptr && Kelo::isSDKBound()) {
    try {
      sequenceDone = Kelo::Kelo_KeloRenderer_isSequenceDone(renderer->getHandle()) != 0 ? 1 : 0;
    } catch (const std::exception &) {
      sequenceDone = -1;
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  // Flushes the waiting lines before the counters are zeroed, because tickLocked sends nothing
  // once the total is 0.
  tickLocked();
  std::string json = "{\"status\":\"Finished\",\"percentage\":100.0";
  if (sequenceDone >= 0) json += sequenceDone != 0 ? ",\"isSequenceDone\":true" : ",\"isSequenceDone\":false";
  json += '}';
  send(json);
  // A tick that was already due when the timer stopped finds nothing to send.
  current_ = 0.0;
  total_ = 0.0;
}

} // namespace KeloCef

namespace KeloPlugin {

KeloCef::ProgressInfo &progressTracker() {
  static KeloCef::ProgressInfo *tracker = new KeloCef::ProgressInfo;
  return *tracker;
}

void installProgressCallbacks(KeloCef::ProgressInfo &tracker, Kelo::KeloRenderer &renderer, bool active) {
  // Set before the handlers go in, so that the first callback already finds the flag. With active
  // false the handlers stay connected, but progress ignores its calls and message only writes to
  // the debug output.
  tracker.setActive(active);
  renderer.setProgressCallback(onRenderProgress, &tracker);
  renderer.setDumpMessageCallback(onRenderMessage, &tracker);
}

int32_t onRenderProgress(Kelo::KeloRenderer *, const char *text, int32_t current, int32_t total, void *tracker) {
  if (tracker != nullptr) static_cast<KeloCef::ProgressInfo *>(tracker)->progress(text, current, total);
  return 0;
}

int32_t onRenderMessage(Kelo::KeloRenderer *, const char *text, int32_t level, void *tracker) {
  if (text == nullptr || *text == '\0') return 0;
  if (tracker != nullptr)
    static_cast<KeloCef::ProgressInfo *>(tracker)->message(text, level);
  else
    KUtils::debugOutput((std::string(text) + "\r\n").c_str());
  return 0;
}

int32_t onImageReady(Kelo::KeloRenderer *renderer, void *tracker) {
  if (renderer != nullptr && tracker != nullptr && Kelo::isSDKBound()) {
    int32_t state = 0;
    try {
      state = Kelo::Kelo_KeloRenderer_getState(renderer->getHandle());
    } catch (const std::exception &) {
      state = 0;
    }
    // In any other state the timer and counters are left running and only the event goes out.
    if (state == KELO_SDK_STATE_IDLE_STOPPED || state == KELO_SDK_STATE_IDLE_ERROR || state == KELO_SDK_STATE_IDLE_DONE)
      static_cast<KeloCef::ProgressInfo *>(tracker)->finish(renderer);
  }
  KeloCef::postRendererEvent("imageReady");
  return 0;
}

int32_t onSequenceDone(Kelo::KeloRenderer *, void *tracker) {
  if (tracker != nullptr) {
    auto *progress = static_cast<KeloCef::ProgressInfo *>(tracker);
    // Unlike finish, this sends no "Finished" message and keeps the counters. tick takes the lock
    // itself, so it must not be held here.
    progress->stop();
    progress->tick();
  }
  KeloCef::postRendererEvent("sequenceDone");
  return 0;
}

} // namespace KeloPlugin
