// A simulated render delivers its notifications on the library's own thread with
// the registered user data, and the image it makes is a PNG that readers other
// than ours accept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/kelo_renderer.h"
#include "sdk/sdk_library.h"
#include "sdk/tests/standin.h"
#include "utils/scratch_folder.h"

using Kelo::KeloRenderer;
using Kelo::RendererOptions;

namespace {

// What the notifications saw, guarded: they arrive on the library's thread.
struct Collector {
  // Guards every field below. The notifications write from the library's thread while the test
  // bodies read, so a test takes this lock before it looks at the vectors.
  std::mutex mutex;
  std::condition_variable changed;
  // events, threads, userData and renderers run in parallel: index i in each describes the same
  // notification, because note pushes to all four under one lock.
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;
  std::vector<void *> userData;
  std::vector<KeloRenderer *> renderers;
  // Pairs of progress and total, filled by onProgress alone, so their indexes do not match those
  // of events.
  std::vector<std::pair<int, int>> progress;
  std::vector<std::string> messages;
  // The latest encoded image; each successful update replaces the one before.
  std::vector<uint8_t> png;
  bool last = false;

  // Handlers with a payload store it before they call this, so a test woken by an event name finds
  // the data of that event already in place.
  void note(const char *event, KeloRenderer *renderer, void *data) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    threads.push_back(std::this_thread::get_id());
    renderers.push_back(renderer);
    userData.push_back(data);
    changed.notify_all();
  }

  // Counts over the collector's whole life, so a notification that came before the call satisfies
  // it at once. Returns false if the count is not reached within 20 seconds, which keeps a lost
  // notification from hanging the suite.
  bool waitFor(const std::string &event, int count = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] {
      int n = 0;
      for (const std::string &e : events) n += e == event ? 1 : 0;
      return n >= count;
    });
  }
};

// The cast is valid because registerAll hands over a Collector pointer as the user data of each
// notification.
Collector *collectorOf(void *userData) { return static_cast<Collector *>(userData); }

int32_t onRenderStart(KeloRenderer *r, void *d) {
  collectorOf(d)->note("renderStart", r, d);
  return 0;
}
int32_t onImageReady(KeloRenderer *r, void *d) {
  collectorOf(d)->note("imageReady", r, d);
  return 0;
}
int32_t onSequenceStart(KeloRenderer *r, void *d) {
  collectorOf(d)->note("sequenceStart", r, d);
  return 0;
}
int32_t onSequenceDone(KeloRenderer *r, void *d) {
  collectorOf(d)->note("sequenceDone", r, d);
  return 0;
}

int32_t onProgress(KeloRenderer *r, const char *message, int32_t progress, int32_t total, void *d) {
  Collector *c = collectorOf(d);
  {
    // The inner scope gives the mutex back before note takes it again; std::mutex is not
    // recursive, so holding it across that call would block the thread on itself.
    std::lock_guard<std::mutex> lock(c->mutex);
    c->progress.emplace_back(progress, total);
    // A std::string cannot be built from a null pointer, so a null message is kept as an empty
    // one.
    c->messages.push_back(message != nullptr ? message : "");
  }
  c->note("progress", r, d);
  return 0;
}

int32_t onDumpMessage(KeloRenderer *r, const char *message, int32_t, void *d) {
  Collector *c = collectorOf(d);
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->messages.push_back(message != nullptr ? message : "");
  }
  c->note("dumpMessage", r, d);
  return 0;
}

// The image belongs to the library for the duration of the call: encode it here.
int32_t onImageUpdated(KeloRenderer *r, KeloImageHandle image, void *d) {
  Collector *c = collectorOf(d);
  void *buffer = nullptr;
  // Encoded before the lock is taken, so a waiting test is not held up by the compression.
  const int64_t size = Kelo::KeloImage_compressToPng(image, 0, &buffer, 0);
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    // A failed encoding leaves png as it was; if none ever succeeds, the test sees it empty.
    if (size > 0 && buffer != nullptr)
      c->png.assign(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size);
  }
  // The buffer was allocated inside the library, so it goes back through the library's own free
  // function once its bytes are copied.
  Kelo::C_memory_free(buffer);
  c->note("imageUpdated", r, d);
  return 0;
}

int32_t onRenderLast(KeloRenderer *r, bool isLast, void *d) {
  Collector *c = collectorOf(d);
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    // Overwritten by each call, so the test reads the value of the final one.
    c->last = isLast;
  }
  c->note("renderLast", r, d);
  return 0;
}

void registerAll(KeloRenderer &renderer, Collector &c) {
  renderer.setRenderStartCallback(onRenderStart, &c);
  renderer.setImageReadyCallback(onImageReady, &c);
  renderer.setSequenceStartCallback(onSequenceStart, &c);
  renderer.setSequenceDoneCallback(onSequenceDone, &c);
  renderer.setProgressCallback(onProgress, &c);
  renderer.setDumpMessageCallback(onDumpMessage, &c);
  renderer.setImageUpdatedCallback(onImageUpdated, &c);
  renderer.setRenderLastCallback(onRenderLast, &c);
}

// The pipe carries standard output only, which is why callers append 2>&1 to get error text as
// well. status is -1 if the command could not be started, otherwise what pclose returns, where 0
// means a normal exit with code 0.
std::string runCommand(const std::string &command, int &status) {
  std::string output;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return output;
  }
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  status = pclose(pipe);
  return output;
}

// Writes the PNG to a file of our own and has pngcheck and Python's imaging
// library decode it; returns "width height" as Python read it.
std::string decodeElsewhere(const std::vector<uint8_t> &png) {
  std::string path = KUtils::scratchPattern("kelo_sdk_png");
  // mkstemp writes the name it chose over the pattern, so from here on path names the real file.
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  // ASSERT macros need a void function, so the early return stands beside the EXPECT. The empty
  // result then fails the caller's comparison too.
  if (fd < 0) return "";
  EXPECT_EQ(write(fd, png.data(), png.size()), static_cast<ssize_t>(png.size()));
  close(fd);
  int status = 0;
  const std::string check = runCommand(std::string("pngcheck -q ") + path + " 2>&1", status);
  EXPECT_EQ(status, 0) << check;
  // Image.open reads only the header; im.load() forces the pixels to be decoded, so damaged image
  // data fails here. print ends the line, hence the newline in the texts the tests expect.
  const std::string size =
      runCommand(std::string("/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                             "im.load(); print(im.size[0], im.size[1])' ") +
                     path + " 2>&1",
                 status);
  EXPECT_EQ(status, 0) << size;
  unlink(path.c_str());
  return size;
}

class RenderCallbacks : public sdktest::StandinTest {};

} // namespace

TEST_F(RenderCallbacks, RenderDeliversNotificationsOnTheLibraryThread) {
  // The 5 comes back below as five progress notifications, each with a total of 5.
  h().KeloSDKTest_setRenderSimulation(5, 1);
  Collector c; // outlives the renderer, whose notifications point at it
  RendererOptions options;
  KeloRenderer renderer(options);
  Kelo::Kelo_KeloRenderer_setImageSizeEx(renderer.getHandle(), 64, 48, 1, 1);
  // Registered before the render starts, otherwise renderStart could pass unrecorded.
  registerAll(renderer, c);

  ASSERT_EQ(Kelo::Kelo_KeloRenderer_render(renderer.getHandle()), 0);
  EXPECT_NE(Kelo::Kelo_KeloRenderer_waitImageReady(renderer.getHandle(), 20000), 0);
  // The events are recorded on another thread, so the test waits for the records themselves and
  // not just for the image.
  ASSERT_TRUE(c.waitFor("renderLast"));
  ASSERT_TRUE(c.waitFor("imageReady"));

  // Declared after the renderer, so it is released before the renderer is destroyed and a handler
  // can still take the mutex during the teardown.
  std::lock_guard<std::mutex> lock(c.mutex);
  ASSERT_FALSE(c.events.empty());
  EXPECT_EQ(c.events.front(), "renderStart");
  EXPECT_EQ(c.events.back(), "renderLast");
  for (size_t i = 0; i < c.events.size(); ++i) {
    SCOPED_TRACE(c.events[i]);
    EXPECT_NE(c.threads[i], std::this_thread::get_id());
    EXPECT_EQ(c.userData[i], &c);
    EXPECT_EQ(c.renderers[i], &renderer);
  }
  // Must stop the test on a mismatch, as the loop below indexes five entries.
  ASSERT_EQ(c.progress.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.progress[i].second, 5);
  EXPECT_EQ(c.progress.back().first, 5);
  EXPECT_TRUE(c.last);

  ASSERT_FALSE(c.png.empty());
  EXPECT_EQ(decodeElsewhere(c.png), "64 48\n");
}

// Fetches the image after a synchronous start, with no notifications involved. The sides differ,
// so swapped width and height would show in both size checks.
TEST_F(RenderCallbacks, FinalImageIsAReadablePng) {
  h().KeloSDKTest_setRenderSimulation(2, 1);
  RendererOptions options;
  KeloRenderer renderer(options);
  const KeloRendererHandle handle = renderer.getHandle();
  Kelo::Kelo_KeloRenderer_setImageSizeEx(handle, 37, 21, 1, 1);
  ASSERT_EQ(Kelo::Kelo_KeloRenderer_startSync(handle), 0);
  EXPECT_NE(Kelo::Kelo_KeloRenderer_waitImageReady(handle, 20000), 0);

  KeloImageHandle image = Kelo::Kelo_KeloRenderer_getImage(handle);
  ASSERT_NE(image, nullptr);
  int32_t width = 0, height = 0;
  EXPECT_NE(Kelo::KeloImage_getSize(image, &width, &height), 0);
  EXPECT_EQ(width, 37);
  EXPECT_EQ(height, 21);
  void *buffer = nullptr;
  const int64_t size = Kelo::KeloImage_compressToPng(image, 0, &buffer, 0);
  // The copy below computes buffer + size, which needs a real buffer and a positive size.
  ASSERT_GT(size, 0);
  const std::vector<uint8_t> png(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + size);
  Kelo::C_memory_free(buffer);
  // Unlike the image passed to onImageUpdated, the one from getImage is released by the caller.
  Kelo::C_memory_free(image);
  EXPECT_EQ(decodeElsewhere(png), "37 21\n");
}

TEST_F(RenderCallbacks, SequenceStartsAndEnds) {
  h().KeloSDKTest_setRenderSimulation(2, 1);
  Collector c;
  RendererOptions options;
  KeloRenderer renderer(options);
  Kelo::Kelo_KeloRenderer_setImageSizeEx(renderer.getHandle(), 16, 16, 1, 1);
  registerAll(renderer, c);
  // The range {1, 3, 1} must give three frames, counted below as three imageReady events.
  const KeloSDKFrameRange range[] = {{1, 3, 1}};
  ASSERT_EQ(Kelo::Kelo_KeloRenderer_renderSequence(renderer.getHandle(), range, 1), 0);
  EXPECT_NE(Kelo::Kelo_KeloRenderer_waitSequenceDone(renderer.getHandle(), 20000), 0);
  ASSERT_TRUE(c.waitFor("sequenceDone"));
  std::lock_guard<std::mutex> lock(c.mutex);
  EXPECT_EQ(c.events.front(), "sequenceStart");
  int frames = 0;
  for (size_t i = 0; i < c.events.size(); ++i) {
    frames += c.events[i] == "imageReady" ? 1 : 0;
    EXPECT_NE(c.threads[i], std::this_thread::get_id());
    EXPECT_EQ(c.userData[i], &c);
  }
  EXPECT_EQ(frames, 3);
}

TEST_F(RenderCallbacks, StopAbortsAndDestroyingARenderingRendererIsSafe) {
  // So many steps keep the render running until stop is called, which the isRendering check before
  // it relies on.
  h().KeloSDKTest_setRenderSimulation(100000, 5);
  {
    Collector c;
    RendererOptions options;
    KeloRenderer renderer(options);
    registerAll(renderer, c);
    ASSERT_EQ(Kelo::Kelo_KeloRenderer_render(renderer.getHandle()), 0);
    ASSERT_TRUE(c.waitFor("progress"));
    EXPECT_NE(Kelo::Kelo_KeloRenderer_isRendering(renderer.getHandle()), 0);
    Kelo::Kelo_KeloRenderer_stop(renderer.getHandle());
    // Read straight after stop with no wait between, so stop may return only when the render is no
    // longer running.
    EXPECT_EQ(Kelo::Kelo_KeloRenderer_isRendering(renderer.getHandle()), 0);
    EXPECT_NE(Kelo::Kelo_KeloRenderer_isAborted(renderer.getHandle()), 0);

    // Rendering again and letting the renderer go while it runs: the
    // destructor unsets the notifications before the release, so none
    // reaches a collector that is gone.
    ASSERT_EQ(Kelo::Kelo_KeloRenderer_render(renderer.getHandle()), 0);
    ASSERT_TRUE(c.waitFor("progress", 2));
  }
  // The setting takes no renderer handle, so the long render is replaced by a short one after the
  // renderer is gone.
  h().KeloSDKTest_setRenderSimulation(4, 2);
}
