// Entry points of a renderer's own state: mode and options, the frame-buffer window, frames
// and time, distributed-rendering hosts, rendering and its progress, image size and regions,
// and the callbacks.

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/renderer-sdk/entry_support.h"
#include "platform/renderer-sdk/image_encoder.h"
#include "platform/renderer-sdk/kelo_image.h"
#include "platform/renderer-sdk/sdk_allocator.h"

using namespace KeloStandin;

namespace {

// Splits a host list at ';' and ',' and trims blanks, tabs and line ends from each piece. Pieces
// with nothing left are dropped, so " a ; ,b" gives "a" and "b", and a null text gives an empty
// list. Blanks inside a name stay.
std::vector<std::string> splitHosts(const char *text) {
  std::vector<std::string> hosts;
  std::string current;
  // Ends the current piece. It works on hosts and current by reference, so it has to run before
  // the next piece starts collecting characters.
  auto flush = [&] {
    std::size_t a = current.find_first_not_of(" \t\r\n");
    std::size_t b = current.find_last_not_of(" \t\r\n");
    // When a is npos the piece was empty or all white space and is skipped; otherwise b is valid
    // too, since at least one character was found.
    if (a != std::string::npos) hosts.push_back(current.substr(a, b - a + 1));
    current.clear();
  };
  for (const char *p = text ? text : ""; *p; ++p) {
    if (*p == ';' || *p == ',')
      flush();
    else
      current += *p;
  }
  // The last name has no separator after it, so without this call "a;b" would yield only "a".
  flush();
  return hosts;
}

// Hosts joined by ';' (active ones, inactive ones or all), or null when there are none.
char *hostText(Renderer &r, int32_t *length, int which) {
  std::string text;
  // The meaning of `which`: 1 keeps the active hosts, 2 the inactive ones, and the remaining value
  // the callers pass, 0, keeps all. The order is that of r.hosts.
  for (const auto &[name, active] : r.hosts) {
    if ((which == 1 && !active) || (which == 2 && active)) continue;
    if (!text.empty()) text += ';';
    text += name;
  }
  // The length leaves out the terminating zero and is written for an empty result as well, so a
  // null return comes with a length of 0.
  if (length) *length = int32_t(text.size());
  return text.empty() ? nullptr : SdkAllocator::duplicateText(text);
}

// Shared end of the callback setters. Function and user data are replaced together under the
// renderer's mutex, so that a reader holding that mutex can't pair a new function with old user
// data. A null function clears the slot and drops the user data passed with it; an unknown handle
// is ignored, as these setters have no result to report it with.
void setCallback(KeloRendererHandle h, CallbackKind kind, Renderer::AnyFunction function, void *userData) {
  auto r = RendererRegistry::find(h);
  if (!r) return;
  std::lock_guard<std::mutex> lock(r->mutex);
  r->callbacks[kind] = function ? Renderer::Callback{function, userData} : Renderer::Callback{};
}

// Brings callbacks of different signatures to the one pointer type that the callback table holds.
// C++ allows such a cast only as a round trip: the pointer has to be cast back to its original
// type before it is called, and the CallbackKind it was stored under is what tells that type.
template <typename F> Renderer::AnyFunction anyFunction(F function) {
  return reinterpret_cast<Renderer::AnyFunction>(function);
}

// Blocks until the chosen flag of the renderer is set and tells whether it was. The flag comes as
// a pointer to member, so that image and sequence waits share this code. A negative timeout waits
// without limit, and 0 amounts to a single check. The mutex is released while waiting, which lets
// another thread set the flag; that thread must then notify r.changed, or an unlimited wait would
// not notice.
bool waitFor(Renderer &r, int32_t timeoutMs, bool Renderer::*flag) {
  std::unique_lock<std::mutex> lock(r.mutex);
  auto ready = [&r, flag] { return r.*flag; };
  if (timeoutMs < 0) {
    r.changed.wait(lock, ready);
    return true;
  }
  // This overload returns the predicate's value at the end, so a flag set just as the time runs
  // out still counts as success.
  return r.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

// Common path of the render entries: it builds a job and hands it to the renderer. An empty frame
// list means the current frame. The result is 0 on success and 1 for an unknown handle;
// waitStarted is passed through and is true only for startSync.
int32_t startRender(KeloRendererHandle h, bool sequence, std::vector<int32_t> frames, bool waitStarted) {
  auto r = RendererRegistry::find(h);
  if (!r) return 1;
  // The lock covers just the reading of currentFrame and ends with this block, so the renderer's
  // own startRender is called without the mutex held by this function.
  if (frames.empty()) {
    std::lock_guard<std::mutex> lock(r->mutex);
    frames.push_back(r->currentFrame);
  }
  RenderJob job{sequence, std::move(frames)};
  return r->startRender(std::move(job), waitStarted);
}

} // namespace

int32_t Kelo_KeloRenderer_setRenderMode(KeloRendererHandle h, int32_t mode) {
  KELO_STANDIN_ENTER(1, h, mode);
  KELO_STANDIN_LOCKED_RENDERER(1);
  // The mode is kept in two places, here and in the options record. Both are written so that they
  // agree; getRenderOptions reports this one.
  r->renderMode = mode;
  r->options.renderMode = mode;
  return 0;
}

int32_t Kelo_KeloRenderer_getRenderMode(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(-1, h);
  KELO_STANDIN_LOCKED_RENDERER(-1);
  return r->renderMode;
}

void Kelo_KeloRenderer_setRenderOptions(KeloRendererHandle h, const KeloSDKRendererOptions *options) {
  // The arguments are read for the call record before options is checked, hence the null tests
  // here; -1 stands for the flags of a missing record.
  KELO_STANDIN_ENTER_VOID(h, options ? options->text1 : nullptr, options ? int64_t(options->flags) : -1);
  KELO_STANDIN_LOCKED_RENDERER_VOID();
  if (options) r->setOptions(*options);
}

KeloSDKRendererOptions *Kelo_KeloRenderer_getRenderOptions(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(nullptr, h);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  // One block: the record, then both texts, so that one C_memory_free releases all.
  std::size_t size = sizeof(KeloSDKRendererOptions) + r->text1.size() + 1 + r->text2.size() + 1;
  // Sized for the record plus both texts with their terminators: with texts "ab" and "c" that is
  // the record and 3 + 2 bytes.
  auto *record = static_cast<KeloSDKRendererOptions *>(SdkAllocator::allocate(size));
  if (!record) return nullptr;
  *record = r->options;
  // The texts start directly behind the record, as record + 1 is the first byte after it.
  char *texts = reinterpret_cast<char *>(record + 1);
  // Copying size() + 1 bytes takes the terminating zero along, which is why the second text starts
  // at size() + 1 and not at size().
  std::memcpy(texts, r->text1.c_str(), r->text1.size() + 1);
  std::memcpy(texts + r->text1.size() + 1, r->text2.c_str(), r->text2.size() + 1);
  // These pointers must be set after the record was copied from r->options, since that copy
  // overwrites them. They now lead into the caller's own block, so later changes to the renderer's
  // texts don't reach the caller.
  record->text1 = texts;
  record->text2 = texts + r->text1.size() + 1;
  record->renderMode = r->renderMode;
  return record;
}

int32_t Kelo_KeloRenderer_showFrameBuffer(KeloRendererHandle h, int32_t show) {
  KELO_STANDIN_ENTER(1, h, show);
  KELO_STANDIN_LOCKED_RENDERER(1);
  r->frameBufferShown = show != 0;
  return 0;
}

int32_t Kelo_KeloRenderer_isFrameBufferShown(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  KELO_STANDIN_LOCKED_RENDERER(0);
  return r->frameBufferShown ? 1 : 0;
}

// Finds the box around the vertices of all GeomStaticMesh plugins, using the coordinates as the
// meshes store them; no node transform is applied. It returns 1 with the box, or 0 when no
// complete point was found, in which case boxMin and boxMax are left untouched. Either pointer may
// be null.
int32_t Kelo_KeloRenderer_getBoundingBox(KeloRendererHandle h, KeloSDKVector *boxMin, KeloSDKVector *boxMax) {
  KELO_STANDIN_ENTER(0, h, boxMin, boxMax);
  KELO_STANDIN_LOCKED_RENDERER(0);
  bool any = false;
  float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  for (int64_t id : r->scene.ids("GeomStaticMesh")) {
    PropertyValue vertices;
    // The ID comes from the scene itself, so find is dereferenced directly. A mesh that has no
    // vertices value is passed over and doesn't make the whole call fail.
    if (!r->scene.value(*r->scene.find(id), "vertices", vertices)) continue;
    std::vector<float> points = vertices.numbers;
    // Vertices may also arrive as a generic list whose items each carry some numbers. These are
    // joined into one flat x, y, z run so that the loop below handles both forms.
    if (vertices.code == KELO_SDK_TYPE_LIST) {
      points.clear();
      for (const PropertyValue &item : vertices.items)
        points.insert(points.end(), item.numbers.begin(), item.numbers.end());
    }
    // The bound drops an incomplete last point: with 7 numbers, i takes 0 and 3, and the seventh
    // number is ignored.
    for (std::size_t i = 0; i + 2 < points.size(); i += 3)
      for (int c = 0; c < 3; ++c) {
        float v = points[i + c];
        // The first point sets the box and later ones widen it. Points (1,5,2) and (3,0,4) give lo
        // (1,0,2) and hi (3,5,4).
        lo[c] = any ? std::min(lo[c], v) : v;
        hi[c] = any ? std::max(hi[c], v) : v;
        // Set only after the third component. If it were set at the first, y and z of the first
        // point would be compared with the initial zeros and pull the box to the origin.
        if (c == 2) any = true;
      }
  }
  if (!any) return 0;
  if (boxMin) *boxMin = KeloSDKVector{lo[0], lo[1], lo[2]};
  if (boxMax) *boxMax = KeloSDKVector{hi[0], hi[1], hi[2]};
  return 1;
}

int32_t Kelo_KeloRenderer_getState(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(KELO_SDK_STATE_IDLE_ERROR, h);
  KELO_STANDIN_LOCKED_RENDERER(KELO_SDK_STATE_IDLE_ERROR);
  return r->state;
}

int32_t Kelo_KeloRenderer_pauseRT(KeloRendererHandle h, int32_t pause) {
  KELO_STANDIN_ENTER(1, h, pause);
  KELO_STANDIN_LOCKED_RENDERER(1);
  r->paused = pause != 0;
  // Wakes whoever waits on the condition variable so that the new pause value is read; without it
  // a waiting thread could sleep on after the pause was lifted.
  r->changed.notify_all();
  return 0;
}

int32_t Kelo_KeloRenderer_getPauseRTStatus(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  KELO_STANDIN_LOCKED_RENDERER(0);
  return r->paused ? 1 : 0;
}

int32_t Kelo_KeloRenderer_getRTStatistics(KeloRendererHandle h, KeloSDKRTStatistics *stats) {
  KELO_STANDIN_ENTER(0, h, stats);
  KELO_STANDIN_LOCKED_RENDERER(0);
  if (!stats) return 0;
  stats->passes = r->passes;
  stats->elapsedSeconds = float(r->renderSeconds);
  // A made-up measure that falls as passes grow: 1.0 at 0 passes, 0.25 at 3. The added 1 also
  // keeps the division away from zero.
  stats->noiseLevel = 1.0f / float(r->passes + 1);
  stats->reserved = 0;
  return 1;
}

int32_t Kelo_KeloRenderer_enableKFBInteractivity(KeloRendererHandle h, int32_t enable) {
  KELO_STANDIN_ENTER(1, h, enable);
  KELO_STANDIN_LOCKED_RENDERER(1);
  r->kfbInteractive = enable != 0;
  return 0;
}

int32_t Kelo_KeloRenderer_isKFBInteractivityEnabled(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  KELO_STANDIN_LOCKED_RENDERER(0);
  return r->kfbInteractive ? 1 : 0;
}

int64_t Kelo_KeloRenderer_getKfbWindowHandle(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  // There is no frame-buffer window on this platform.
  return 0;
}

int32_t Kelo_KeloRenderer_setKfbParentWindowHandle(KeloRendererHandle h, int64_t parent) {
  KELO_STANDIN_ENTER(1, h, parent);
  KELO_STANDIN_LOCKED_RENDERER(1);
  r->kfbParent = parent;
  return 0;
}

int32_t Kelo_KeloRenderer_setKfbPositionAndSize(KeloRendererHandle h, int32_t x, int32_t y, int32_t width,
                                                int32_t height) {
  KELO_STANDIN_ENTER(1, h, x, y, width, height);
  KELO_STANDIN_LOCKED_RENDERER(1);
  // Checked before any field is written, so a refused call leaves the former rectangle whole.
  // Position is not limited, and negative coordinates are accepted.
  if (width < 1 || height < 1) return 1;
  r->kfbX = x;
  r->kfbY = y;
  r->kfbWidth = width;
  r->kfbHeight = height;
  return 0;
}

// Each output is optional. Note the opposite result codes: this reader returns 1 for success,
// while the matching setter returns 0.
int32_t Kelo_KeloRenderer_getKfbPositionAndSize(KeloRendererHandle h, int32_t *x, int32_t *y, int32_t *width,
                                                int32_t *height) {
  KELO_STANDIN_ENTER(0, h);
  KELO_STANDIN_LOCKED_RENDERER(0);
  if (x) *x = r->kfbX;
  if (y) *y = r->kfbY;
  if (width) *width = r->kfbWidth;
  if (height) *height = r->kfbHeight;
  return 1;
}

int32_t Kelo_KeloRenderer_setKfbAlwaysOnTop(KeloRendererHandle h, int32_t onTop) {
  KELO_STANDIN_ENTER(1, h, onTop);
  KELO_STANDIN_LOCKED_RENDERER(1);
  r->kfbOnTop = onTop != 0;
  return 0;
}

void *Kelo_KeloRenderer_getKfbState(KeloRendererHandle h, int32_t *size) {
  // Cleared before the entry macros, which may leave the function, so that a null result comes
  // with size 0. The host readers below do the same with their length.
  if (size) *size = 0;
  KELO_STANDIN_ENTER(nullptr, h);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  // A blob given to setKfbState is handed back as it was, without looking at the window fields.
  // Only when none is stored is a text built from them, for example "KFB 10 20 640 480 0 1" for a
  // 640 by 480 window at 10, 20 that is not on top and is interactive.
  std::vector<unsigned char> blob = r->kfbState;
  if (blob.empty()) {
    std::string text = "KFB " + std::to_string(r->kfbX) + " " + std::to_string(r->kfbY) + " " +
                       std::to_string(r->kfbWidth) + " " + std::to_string(r->kfbHeight) + " " +
                       std::to_string(int(r->kfbOnTop)) + " " + std::to_string(int(r->kfbInteractive));
    // The text goes in without a terminating zero, so the caller has to rely on the reported size
    // and not treat the block as a C string.
    blob.assign(text.begin(), text.end());
  }
  void *copy = SdkAllocator::allocate(blob.size());
  if (!copy) return nullptr;
  std::memcpy(copy, blob.data(), blob.size());
  if (size) *size = int32_t(blob.size());
  return copy;
}

// Keeps the bytes unread: position, size and flags of the window don't change. A size of 0 with a
// non-null pointer empties the stored blob, after which getKfbState describes the window fields
// again.
int32_t Kelo_KeloRenderer_setKfbState(KeloRendererHandle h, const void *state, int32_t size) {
  KELO_STANDIN_ENTER(1, h, state, size);
  KELO_STANDIN_LOCKED_RENDERER(1);
  if (!state || size < 0) return 1;
  const auto *bytes = static_cast<const unsigned char *>(state);
  r->kfbState.assign(bytes, bytes + size);
  return 0;
}

int32_t Kelo_KeloRenderer_setCurrentFrame(KeloRendererHandle h, int32_t frame) {
  KELO_STANDIN_ENTER(1, h, frame);
  KELO_STANDIN_LOCKED_RENDERER(1);
  r->currentFrame = frame;
  // Setting a frame moves the scene time to the same number. The reverse does not hold: after
  // setCurrentFrame(3) and setCurrentTime(2.5) the time is 2.5 and the frame still 3.
  r->scene.currentTime = frame;
  return 0;
}

int32_t Kelo_KeloRenderer_getCurrentFrame(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  KELO_STANDIN_LOCKED_RENDERER(0);
  return r->currentFrame;
}

int32_t Kelo_KeloRenderer_getCurrentSequenceFrame(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  KELO_STANDIN_LOCKED_RENDERER(0);
  return r->sequenceFrame;
}

int32_t Kelo_KeloRenderer_setCurrentTime(KeloRendererHandle h, double time) {
  KELO_STANDIN_ENTER(1, h, time);
  KELO_STANDIN_LOCKED_RENDERER(1);
  r->scene.currentTime = time;
  return 0;
}

double Kelo_KeloRenderer_getCurrentTime(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0.0, h);
  KELO_STANDIN_LOCKED_RENDERER(0.0);
  return r->scene.currentTime;
}

int32_t Kelo_KeloRenderer_setAnimateProperties(KeloRendererHandle h, int32_t animate) {
  KELO_STANDIN_ENTER(1, h, animate);
  KELO_STANDIN_LOCKED_RENDERER(1);
  r->animateProperties = animate != 0;
  return 0;
}

int32_t Kelo_KeloRenderer_getAnimateProperties(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  KELO_STANDIN_LOCKED_RENDERER(0);
  return r->animateProperties ? 1 : 0;
}

int32_t Kelo_KeloRenderer_clearAllFrameValuesUpToTime(KeloRendererHandle h, double time) {
  KELO_STANDIN_ENTER(1, h, time);
  KELO_STANDIN_LOCKED_RENDERER(1);
  r->scene.clearTimedValuesBefore(time);
  return 0;
}

int32_t Kelo_KeloRenderer_isPropertyAnimatedByID(KeloRendererHandle h, int64_t id, const char *property) {
  KELO_STANDIN_ENTER(0, h, id, property);
  KELO_STANDIN_LOCKED_RENDERER(0);
  const PluginRecord *plugin = r->scene.find(id);
  // The order of the tests matters: plugin is dereferenced and property passed on only once both
  // are known to be non-null.
  return plugin && property && r->scene.isAnimated(*plugin, property) ? 1 : 0;
}

int32_t Kelo_KeloRenderer_clientAddHosts(KeloRendererHandle h, const char *hosts) {
  KELO_STANDIN_ENTER(1, h, hosts);
  KELO_STANDIN_LOCKED_RENDERER(1);
  if (!hosts) return 1;
  // New hosts start as active. The list is searched afresh for each name, so "a;b;a" adds two
  // entries, and a host already listed keeps its place and its active flag. Names are compared
  // exactly, including case.
  for (const std::string &host : splitHosts(hosts)) {
    bool known = false;
    for (const auto &entry : r->hosts) known = known || entry.first == host;
    if (!known) r->hosts.emplace_back(host, true);
  }
  return 0;
}

int32_t Kelo_KeloRenderer_clientRemoveHosts(KeloRendererHandle h, const char *hosts) {
  KELO_STANDIN_ENTER(1, h, hosts);
  KELO_STANDIN_LOCKED_RENDERER(1);
  if (!hosts) return 1;
  // Names that are not in the list are ignored, and the call still returns 0.
  for (const std::string &host : splitHosts(hosts))
    std::erase_if(r->hosts, [&host](const auto &entry) { return entry.first == host; });
  return 0;
}

char *Kelo_KeloRenderer_clientGetAllHosts(KeloRendererHandle h, int32_t *length) {
  if (length) *length = 0;
  KELO_STANDIN_ENTER(nullptr, h);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  return hostText(*r, length, 0);
}

char *Kelo_KeloRenderer_clientGetActiveHosts(KeloRendererHandle h, int32_t *length) {
  if (length) *length = 0;
  KELO_STANDIN_ENTER(nullptr, h);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  return hostText(*r, length, 1);
}

char *Kelo_KeloRenderer_clientGetInactiveHosts(KeloRendererHandle h, int32_t *length) {
  if (length) *length = 0;
  KELO_STANDIN_ENTER(nullptr, h);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  return hostText(*r, length, 2);
}

// Renders the current frame and blocks until there is an image or the run is done, with no time
// limit. It looks up the renderer without locking it, because startRender takes the same mutex and
// a std::mutex can't be locked twice by one thread.
int32_t Kelo_KeloRenderer_renderImage(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(1, h);
  auto r = RendererRegistry::find(h);
  if (!r) return 1;
  // A single image and its wait: the callbacks still come from the render thread.
  int32_t result = startRender(h, false, {}, false);
  if (result == 0) {
    // A real-time render that keeps running never finishes; its first image is the result.
    std::unique_lock<std::mutex> lock(r->mutex);
    // The condition is tested before sleeping, so a render that finished before this point is not
    // missed. Testing sequenceDone as well lets the wait end when a run is over without imageReady
    // being set.
    r->changed.wait(lock, [&r] { return r->imageReady || r->sequenceDone; });
  }
  return result;
}

int32_t Kelo_KeloRenderer_render(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(1, h);
  return startRender(h, false, {}, false);
}

int32_t Kelo_KeloRenderer_startSync(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(1, h);
  // The last argument is what sets this entry apart from render: the renderer is asked to wait for
  // the start.
  return startRender(h, false, {}, true);
}

// Expands the ranges into one frame list and starts it as a sequence. Both ends count: 1 to 10
// with step 3 gives 1, 4, 7, 10, and 5 to 1 with step -2 gives 5, 3, 1. Overlapping ranges repeat
// their frames. Since each accepted range gives at least one frame, startRender's fallback to the
// current frame is not reached.
int32_t Kelo_KeloRenderer_renderSequence(KeloRendererHandle h, const KeloSDKFrameRange *ranges, int32_t count) {
  KELO_STANDIN_ENTER(1, h, FrameRangeList{ranges, count}, count);
  if (!ranges || count < 1) return 1;
  // The ranges one after the other; a range that runs away from its end refuses the whole
  // sequence, as does one of more frames than any test would render.
  std::vector<int32_t> frames;
  for (int32_t i = 0; i < count; ++i) {
    // A step of 0 would loop forever on the same frame, so it is read as 1. A range running
    // downwards therefore needs an explicit negative step.
    int32_t step = ranges[i].step == 0 ? 1 : ranges[i].step;
    const int32_t first = ranges[i].start, last = ranges[i].end;
    if ((step > 0 && first > last) || (step < 0 && first < last)) return 1;
    // The counter is 64 bits wide because the last addition may pass the int32 range, as with an
    // end of 2147483647; the values stored are within the range's ends and fit.
    for (int64_t f = first; step > 0 ? f <= last : f >= last; f += step) {
      // Tested before adding, so 100000 frames in total are accepted and one more refuses the
      // call. Nothing has started by then.
      if (frames.size() >= 100000) return 1;
      frames.push_back(int32_t(f));
    }
  }
  return startRender(h, true, std::move(frames), false);
}

int32_t Kelo_KeloRenderer_continueSequence(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(1, h);
  // Sequences run through without pausing between frames, so there is nothing to resume.
  auto r = RendererRegistry::find(h);
  return r ? 0 : 1;
}

// The coordinates go to the call record and have no other effect; the result only tells whether
// the handle is known.
int32_t Kelo_KeloRenderer_bucketRenderNearest(KeloRendererHandle h, int32_t x, int32_t y) {
  KELO_STANDIN_ENTER(1, h, x, y);
  auto r = RendererRegistry::find(h);
  return r ? 0 : 1;
}

int32_t Kelo_KeloRenderer_stop(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(1, h);
  auto r = RendererRegistry::find(h);
  if (!r) return 1;
  // As in the scene loader, stopRender is called without holding r->mutex.
  r->stopRender();
  return 0;
}

// Hands out a copy of the image, which the caller has to release; null for an unknown handle.
KeloImageHandle Kelo_KeloRenderer_getImage(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(nullptr, h);
  auto r = RendererRegistry::find(h);
  return r ? r->copyImage() : nullptr;
}

int32_t Kelo_KeloRenderer_saveKfbToFile(KeloRendererHandle h, const char *path) {
  KELO_STANDIN_ENTER(0, h, path);
  auto r = RendererRegistry::find(h);
  if (!r || !path) return 0;
  KeloImageHandle image = r->copyImage();
  if (!image) return 0;
  std::vector<unsigned char> bytes;
  // The file is written only if the encoding succeeded. The result is held in a variable so that
  // the image copy is released on success and failure alike.
  bool ok = ImageEncoder::png(image, true, bytes) && ImageEncoder::writeFile(path, bytes);
  KeloImage::release(image);
  return ok ? 1 : 0;
}

int32_t Kelo_KeloRenderer_getWidth(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  KELO_STANDIN_LOCKED_RENDERER(0);
  return r->width;
}

int32_t Kelo_KeloRenderer_getHeight(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  KELO_STANDIN_LOCKED_RENDERER(0);
  return r->height;
}

int32_t Kelo_KeloRenderer_getImageSize(KeloRendererHandle h, int32_t *width, int32_t *height) {
  KELO_STANDIN_ENTER(0, h);
  KELO_STANDIN_LOCKED_RENDERER(0);
  if (width) *width = r->width;
  if (height) *height = r->height;
  return 1;
}

int32_t Kelo_KeloRenderer_setImageSizeEx(KeloRendererHandle h, int32_t width, int32_t height, int32_t resetCropRegion,
                                         int32_t resetRenderRegion) {
  KELO_STANDIN_ENTER(1, h, width, height, resetCropRegion, resetRenderRegion);
  KELO_STANDIN_LOCKED_RENDERER(1);
  // The product is formed in 64 bits, since 65536 by 65536 already exceeds int32. A refused size
  // changes neither the dimensions nor the regions.
  if (width < 1 || height < 1 || int64_t(width) * height > KeloImage::kMaxPixels) return 1;
  r->width = width;
  r->height = height;
  // Only the flag is cleared. The old numbers stay stored, but getCropRegion then reports the
  // whole image at its new size.
  if (resetCropRegion) r->cropRegionSet = false;
  if (resetRenderRegion) r->renderRegionSet = false;
  return 0;
}

int32_t Kelo_KeloRenderer_setRenderRegion(KeloRendererHandle h, int32_t x, int32_t y, int32_t width, int32_t height) {
  KELO_STANDIN_ENTER(1, h, x, y, width, height);
  KELO_STANDIN_LOCKED_RENDERER(1);
  // An empty region turns region rendering off.
  r->renderRegionSet = width > 0 && height > 0;
  // Stored as given, without clipping to the image, and also when the region is off;
  // renderRegionSet decides whether these numbers count.
  r->renderRegion = KeloSDKRenderRegion{x, y, width, height};
  return 0;
}

// Without a set region the output is filled with the whole image and the result is 0. A caller can
// thus use the region after a 0, provided the handle was valid and the pointer not null.
int32_t Kelo_KeloRenderer_getRenderRegion(KeloRendererHandle h, KeloSDKRenderRegion *region) {
  KELO_STANDIN_ENTER(0, h, region);
  KELO_STANDIN_LOCKED_RENDERER(0);
  if (!region) return 0;
  *region = r->renderRegionSet ? r->renderRegion : KeloSDKRenderRegion{0, 0, r->width, r->height};
  return r->renderRegionSet ? 1 : 0;
}

int32_t Kelo_KeloRenderer_setCropRegion(KeloRendererHandle h, int32_t sourceWidth, int32_t sourceHeight, float x,
                                        float y, float width, float height) {
  KELO_STANDIN_ENTER(1, h, sourceWidth, sourceHeight, x, y, width, height);
  KELO_STANDIN_LOCKED_RENDERER(1);
  // Crop regions need a positive source size as well as a positive crop size; if one of the four
  // is zero or negative, cropping is off and getCropRegion answers with the whole image.
  r->cropRegionSet = sourceWidth > 0 && sourceHeight > 0 && width > 0 && height > 0;
  r->cropRegion = KeloSDKCropRegion{sourceWidth, sourceHeight, x, y, width, height};
  return 0;
}

int32_t Kelo_KeloRenderer_getCropRegion(KeloRendererHandle h, KeloSDKCropRegion *region) {
  KELO_STANDIN_ENTER(0, h, region);
  KELO_STANDIN_LOCKED_RENDERER(0);
  if (!region) return 0;
  *region = r->cropRegionSet ? r->cropRegion
                             : KeloSDKCropRegion{r->width, r->height, 0.0f, 0.0f, float(r->width), float(r->height)};
  return r->cropRegionSet ? 1 : 0;
}

int32_t Kelo_KeloRenderer_isImageReady(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  KELO_STANDIN_LOCKED_RENDERER(0);
  return r->imageReady ? 1 : 0;
}

int32_t Kelo_KeloRenderer_isRendering(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  KELO_STANDIN_LOCKED_RENDERER(0);
  // Relies on the numeric order of the state constants: PREPARING and everything above it counts
  // as rendering. A new idle state has to be numbered below it.
  return r->state >= KELO_SDK_STATE_PREPARING ? 1 : 0;
}

int32_t Kelo_KeloRenderer_isAborted(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  KELO_STANDIN_LOCKED_RENDERER(0);
  return r->aborted ? 1 : 0;
}

int32_t Kelo_KeloRenderer_isSequenceDone(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  KELO_STANDIN_LOCKED_RENDERER(0);
  // Done also at the image ready of a run's last image, before the run has ended.
  return r->sequenceDone || r->state == KELO_SDK_STATE_IDLE_DONE ? 1 : 0;
}

// Returns 1 once an image is ready, and 0 for a timeout or an unknown handle, which the caller
// can't tell apart. The timeout follows waitFor: negative waits without limit, 0 polls.
int32_t Kelo_KeloRenderer_waitImageReady(KeloRendererHandle h, int32_t timeoutMs) {
  KELO_STANDIN_ENTER(0, h, timeoutMs);
  auto r = RendererRegistry::find(h);
  return r && waitFor(*r, timeoutMs, &Renderer::imageReady) ? 1 : 0;
}

int32_t Kelo_KeloRenderer_waitSequenceDone(KeloRendererHandle h, int32_t timeoutMs) {
  KELO_STANDIN_ENTER(0, h, timeoutMs);
  auto r = RendererRegistry::find(h);
  return r && waitFor(*r, timeoutMs, &Renderer::sequenceDone) ? 1 : 0;
}

// This and the following setters differ only in the slot they fill and the type they accept. A
// slot holds one callback, so setting it again replaces the former one and a null pointer removes
// it. The user data is kept as a bare pointer, and what it points to must outlive its use.
void Kelo_KeloRenderer_setBucketInitCallback(KeloRendererHandle h, KeloSDKBucketCallback callback, void *userData) {
  KELO_STANDIN_ENTER_VOID(h, callback, userData);
  setCallback(h, kBucketInit, anyFunction(callback), userData);
}

void Kelo_KeloRenderer_setBucketReadyCallback(KeloRendererHandle h, KeloSDKBucketReadyCallback callback,
                                              void *userData) {
  KELO_STANDIN_ENTER_VOID(h, callback, userData);
  setCallback(h, kBucketReady, anyFunction(callback), userData);
}

// Shares its callback type with the bucket-init setter, so only the kind keeps the two apart in
// the table.
void Kelo_KeloRenderer_setBucketFailedCallback(KeloRendererHandle h, KeloSDKBucketCallback callback, void *userData) {
  KELO_STANDIN_ENTER_VOID(h, callback, userData);
  setCallback(h, kBucketFailed, anyFunction(callback), userData);
}

void Kelo_KeloRenderer_setRenderStartCallback(KeloRendererHandle h, KeloSDKUserDataCallback callback, void *userData) {
  KELO_STANDIN_ENTER_VOID(h, callback, userData);
  setCallback(h, kRenderStart, anyFunction(callback), userData);
}

void Kelo_KeloRenderer_setImageUpdatedCallback(KeloRendererHandle h, KeloSDKImageUpdatedCallback callback,
                                               void *userData) {
  KELO_STANDIN_ENTER_VOID(h, callback, userData);
  setCallback(h, kImageUpdated, anyFunction(callback), userData);
}

void Kelo_KeloRenderer_setImageReadyCallback(KeloRendererHandle h, KeloSDKUserDataCallback callback, void *userData) {
  KELO_STANDIN_ENTER_VOID(h, callback, userData);
  setCallback(h, kImageReady, anyFunction(callback), userData);
}

void Kelo_KeloRenderer_setDumpMessageCallback(KeloRendererHandle h, KeloSDKDumpMessageCallback callback,
                                              void *userData) {
  KELO_STANDIN_ENTER_VOID(h, callback, userData);
  setCallback(h, kDumpMessage, anyFunction(callback), userData);
}

void Kelo_KeloRenderer_setRendererCloseCallback(KeloRendererHandle h, KeloSDKUserDataCallback callback,
                                                void *userData) {
  KELO_STANDIN_ENTER_VOID(h, callback, userData);
  setCallback(h, kRendererClose, anyFunction(callback), userData);
}

void Kelo_KeloRenderer_setSequenceStartCallback(KeloRendererHandle h, KeloSDKUserDataCallback callback,
                                                void *userData) {
  KELO_STANDIN_ENTER_VOID(h, callback, userData);
  setCallback(h, kSequenceStart, anyFunction(callback), userData);
}

void Kelo_KeloRenderer_setSequenceDoneCallback(KeloRendererHandle h, KeloSDKUserDataCallback callback, void *userData) {
  KELO_STANDIN_ENTER_VOID(h, callback, userData);
  setCallback(h, kSequenceDone, anyFunction(callback), userData);
}

void Kelo_KeloRenderer_setProgressCallback(KeloRendererHandle h, KeloSDKProgressCallback callback, void *userData) {
  KELO_STANDIN_ENTER_VOID(h, callback, userData);
  setCallback(h, kProgress, anyFunction(callback), userData);
}

void Kelo_KeloRenderer_setRenderViewChangedCallback(KeloRendererHandle h, KeloSDKRenderViewChangedCallback callback,
                                                    void *userData) {
  KELO_STANDIN_ENTER_VOID(h, callback, userData);
  setCallback(h, kRenderViewChanged, anyFunction(callback), userData);
}

void Kelo_KeloRenderer_setRenderLastCallback(KeloRendererHandle h, KeloSDKRenderLastCallback callback, void *userData) {
  KELO_STANDIN_ENTER_VOID(h, callback, userData);
  setCallback(h, kRenderLast, anyFunction(callback), userData);
}

void Kelo_KeloRenderer_setKFBClosedCallback(KeloRendererHandle h, KeloSDKUserDataCallback callback, void *userData) {
  KELO_STANDIN_ENTER_VOID(h, callback, userData);
  setCallback(h, kKfbClosed, anyFunction(callback), userData);
}

void Kelo_KeloRenderer_setRTImageUpdateDifference(KeloRendererHandle h, float difference) {
  KELO_STANDIN_ENTER_VOID(h, difference);
  KELO_STANDIN_LOCKED_RENDERER_VOID();
  r->rtUpdateDifference = difference;
}

void Kelo_KeloRenderer_setRTImageUpdateTimeout(KeloRendererHandle h, int32_t timeoutMs) {
  KELO_STANDIN_ENTER_VOID(h, timeoutMs);
  KELO_STANDIN_LOCKED_RENDERER_VOID();
  r->rtUpdateTimeout = timeoutMs;
}

void Kelo_KeloRenderer_setKeepRTframesInCallback(KeloRendererHandle h, int32_t keep) {
  KELO_STANDIN_ENTER_VOID(h, keep);
  KELO_STANDIN_LOCKED_RENDERER_VOID();
  // Stored as the number given, not reduced to true or false as the window flags are.
  r->keepRTFrames = keep;
}

void Kelo_KeloRenderer_setKeepBucketsInCallback(KeloRendererHandle h, int32_t keep) {
  KELO_STANDIN_ENTER_VOID(h, keep);
  KELO_STANDIN_LOCKED_RENDERER_VOID();
  r->keepBuckets = keep;
}
