// The simulated render: callbacks arrive on the library's render thread, in their order and
// with the user data they were registered with; stop, pause, real-time passes, sequences and
// release behave as callers expect.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/renderer-sdk/tests/standin_library.h"

using standin::sdk;

namespace {

// Registers callbacks on simulated renderers and compares the calls that arrive with the expected
// ones. The handlers receive a Recorder as their user data and add an Event with a text, the
// calling thread and that pointer; the test body then reads the list, mostly after waiting for the
// render to end. The fixture connects its own Recorder to the renderer it makes. The steps of a
// render come from the step count given to KeloSDKTest_setRenderSimulation or from a render
// script, which the tests set before they start the render. Because handlers run on library
// threads while the test body reads, the Recorder locks its list.
struct Event {
  std::string what;
  std::thread::id thread;
  void *userData;
};

// mutex_ guards events_ alone. renderer and stopAtSecondProgress are read by handlers without the
// lock, so they have to be set before the render starts.
class Recorder {
public:
  KeloRendererHandle renderer = nullptr;
  bool stopAtSecondProgress = false;

  // Takes the id of the thread it runs on, which is how the tests tell the library's thread from
  // their own, and wakes waitFor.
  void add(std::string what, void *userData) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Event{std::move(what), std::this_thread::get_id(), userData});
    changed_.notify_all();
  }

  // Returns a copy made under the lock, so callers can loop over it while more events arrive.
  // names() and count() build on it, and each call sees a new snapshot.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::vector<std::string> names() {
    std::vector<std::string> result;
    for (const Event &e : events()) result.push_back(e.what);
    return result;
  }

  int count(const std::string &what) {
    int n = 0;
    for (const Event &e : events()) n += e.what == what;
    return n;
  }

  // Waits until what has been recorded at least times times, counting events from before the call,
  // so one that came early is not missed. Gives false after 20 seconds.
  bool waitFor(const std::string &what, int times = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      // Counts in events_ directly: the predicate runs with mutex_ held, and count() would try to
      // lock it a second time.
      int n = 0;
      for (const Event &e : events_) n += e.what == what;
      return n >= times;
    });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

Recorder &recorder(void *userData) { return *static_cast<Recorder *>(userData); }

int32_t onRenderStart(void *u) {
  recorder(u).add("start", u);
  return 0;
}
int32_t onImageReady(void *u) {
  // What the previews do: fetch the finished image from inside the notification.
  KeloImageHandle image = sdk().Kelo_KeloRenderer_getImage(recorder(u).renderer);
  // A missing image gives a different text, so a test that expects "ready" also checks that the
  // image could be fetched at that moment.
  recorder(u).add(image ? "ready" : "ready without image", u);
  sdk().C_memory_free(image);
  return 0;
}
int32_t onSequenceStart(void *u) {
  recorder(u).add("sequence start", u);
  return 0;
}
int32_t onSequenceDone(void *u) {
  recorder(u).add("sequence done", u);
  return 0;
}
int32_t onClose(void *u) {
  recorder(u).add("close", u);
  return 0;
}
int32_t onRenderLast(int32_t last, void *u) {
  recorder(u).add("last " + std::to_string(last), u);
  return 0;
}
int32_t onDump(const char *message, int32_t level, void *u) {
  recorder(u).add(std::string("dump ") + std::to_string(level) + " " + message, u);
  return 0;
}
int32_t onProgress(const char *message, int32_t progress, int32_t total, void *u) {
  recorder(u).add(std::string(message) + " " + std::to_string(progress) + "/" + std::to_string(total), u);
  // This stop comes from inside a callback, on the render thread itself, just after step 2 was
  // recorded.
  if (recorder(u).stopAtSecondProgress && progress == 2) sdk().Kelo_KeloRenderer_stop(recorder(u).renderer);
  return 0;
}
int32_t onImageUpdated(KeloRendererHandle renderer, int64_t, KeloImageHandle image, void *u) {
  int32_t w = 0, h = 0;
  // The image is only read here and not freed, unlike the one onImageReady gets from getImage.
  sdk().KeloImage_getSize(image, &w, &h);
  std::string what = "updated " + std::to_string(w) + "x" + std::to_string(h);
  // A call that names a different renderer gets a different text and so breaks the comparison of
  // the names.
  recorder(u).add(renderer == recorder(u).renderer ? what : what + " of another renderer", u);
  return 0;
}

class StandinRender : public standin::StandinTest {
protected:
  KeloRendererHandle makeRenderer(KeloSDKRendererOptions options = standin::defaultOptions()) {
    KeloRendererHandle h = newRenderer(options);
    // Set before the callbacks are registered, since onImageReady, onProgress and onImageUpdated
    // use it.
    rec.renderer = h;
    sdk().Kelo_KeloRenderer_setImageSizeEx(h, 16, 8, 1, 1);
    sdk().Kelo_KeloRenderer_setRenderStartCallback(h, onRenderStart, &rec);
    sdk().Kelo_KeloRenderer_setImageReadyCallback(h, onImageReady, &rec);
    sdk().Kelo_KeloRenderer_setSequenceStartCallback(h, onSequenceStart, &rec);
    sdk().Kelo_KeloRenderer_setSequenceDoneCallback(h, onSequenceDone, &rec);
    sdk().Kelo_KeloRenderer_setRendererCloseCallback(h, onClose, &rec);
    sdk().Kelo_KeloRenderer_setRenderLastCallback(h, onRenderLast, &rec);
    sdk().Kelo_KeloRenderer_setDumpMessageCallback(h, onDump, &rec);
    sdk().Kelo_KeloRenderer_setProgressCallback(h, onProgress, &rec);
    sdk().Kelo_KeloRenderer_setImageUpdatedCallback(h, onImageUpdated, &rec);
    return h;
  }

  // Looks at everything recorded so far, so it belongs before any callback that the test fires on
  // its own thread. An empty list fails, as it would prove nothing.
  void expectOnOneLibraryThread() {
    std::vector<Event> events = rec.events();
    ASSERT_FALSE(events.empty());
    for (const Event &e : events) {
      EXPECT_EQ(e.userData, &rec) << e.what;
      EXPECT_NE(e.thread, std::this_thread::get_id()) << e.what;
      EXPECT_EQ(e.thread, events.front().thread) << e.what;
    }
  }

  // The registered callbacks keep its address. The base TearDown releases the renderers, which
  // still calls onClose, and it runs before this member is destroyed.
  Recorder rec;
};

// One pass with the four steps that SetUp sets and the size from makeRenderer. "last 1" is left
// out, because a real-time render goes through passes without sending it.
const std::vector<std::string> kOnePass = {"start",         "Rendering 1/4", "Rendering 2/4",
                                           "Rendering 3/4", "Rendering 4/4", "dump 3 Rendered frame 0 (16 x 8)",
                                           "updated 16x8",  "ready"};

TEST_F(StandinRender, OneImageCallsBackInOrderOnTheRenderThread) {
  KeloRendererHandle h = makeRenderer();
  ASSERT_EQ(sdk().Kelo_KeloRenderer_render(h), 0);
  // The names are compared right after this wait, so it must not return before the last callback
  // has been recorded.
  ASSERT_EQ(sdk().Kelo_KeloRenderer_waitSequenceDone(h, 20000), 1);
  std::vector<std::string> expected = kOnePass;
  expected.push_back("last 1");
  EXPECT_EQ(rec.names(), expected);
  expectOnOneLibraryThread();
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getState(h), KELO_SDK_STATE_IDLE_DONE);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_isImageReady(h), 1);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_isAborted(h), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_isRendering(h), 0);
  KeloSDKRTStatistics stats{};
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getRTStatistics(h, &stats), 1);
  EXPECT_EQ(stats.passes, 1);

  KeloImageHandle image = sdk().Kelo_KeloRenderer_getImage(h);
  int32_t w = 0, hgt = 0;
  ASSERT_EQ(sdk().KeloImage_getSize(image, &w, &hgt), 1);
  EXPECT_EQ(w, 16);
  EXPECT_EQ(hgt, 8);
  sdk().C_memory_free(image);

  // A render in production mode that keeps running ends all the same.
  sdk().Kelo_KeloRenderer_setRenderMode(h, -1);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_renderImage(h), 0);
  // rec still holds the first render's events, so the count is 1 + 1. It is read without a wait:
  // renderImage has to return after the handler has run.
  EXPECT_EQ(rec.count("ready"), 2);
}

TEST_F(StandinRender, LightCachesAreSavedOnlyAfterAnImage) {
  KeloRendererHandle h = makeRenderer();
  // In the run's temporary folder (this program links none of the tree's libraries).
  const char *tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/standin-cache-XXXXXX";
  // mkdtemp changes the string in place; the length stays the same, so folder holds the final name
  // afterwards.
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string path = std::string(folder) + "/cache.vrmap";
  EXPECT_EQ(sdk().Kelo_KeloRenderer_saveIrradianceMapFile(h, path.c_str()), 0);
  // The refused save must not leave a file behind either.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_render(h), 0);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_waitSequenceDone(h, 20000), 1);
  for (auto save : {sdk().Kelo_KeloRenderer_saveIrradianceMapFile, sdk().Kelo_KeloRenderer_saveLightCacheFile,
                    sdk().Kelo_KeloRenderer_savePhotonMapFile, sdk().Kelo_KeloRenderer_saveCausticsFile}) {
    EXPECT_EQ(save(h, path.c_str()), 1);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    // Removed in each round, so the next function cannot pass the check on a file the one before
    // it wrote; rmdir at the end needs the folder empty too.
    unlink(path.c_str());
    EXPECT_EQ(save(h, (std::string(folder) + "/no/such/folder").c_str()), 0);
  }
  rmdir(folder.c_str());
}

TEST_F(StandinRender, SequenceRendersEveryFrameBetweenStartAndDone) {
  KeloRendererHandle h = makeRenderer();
  // A range that runs away from its end refuses the whole list; so do no ranges.
  const KeloSDKFrameRange backwards[] = {{1, 2, 1}, {5, 1, 2}};
  // The first range is valid and the second runs from 5 to 1 with a step of +2. The empty list of
  // names below shows that the valid one was not started either.
  EXPECT_NE(sdk().Kelo_KeloRenderer_renderSequence(h, backwards, 2), 0);
  EXPECT_NE(sdk().Kelo_KeloRenderer_renderSequence(h, backwards, 0), 0);
  EXPECT_NE(sdk().Kelo_KeloRenderer_renderSequence(h, nullptr, 1), 0);
  EXPECT_EQ(rec.names(), std::vector<std::string>{});
  // Ranges render in the order given, also when a later one goes back in time.
  const KeloSDKFrameRange ranges[] = {{1, 5, 2}, {9, 8, -1}, {2, 2, 1}};
  // {1, 5, 2} gives 1, 3, 5, {9, 8, -1} gives 9, 8 and {2, 2, 1} gives 2: six frames, hence six
  // starts and six images.
  ASSERT_EQ(sdk().Kelo_KeloRenderer_renderSequence(h, ranges, 3), 0);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_waitSequenceDone(h, 20000), 1);
  std::vector<std::string> names = rec.names();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "sequence start");
  EXPECT_EQ(names[names.size() - 2], "sequence done");
  EXPECT_EQ(names.back(), "last 1");
  EXPECT_EQ(rec.count("start"), 6);
  EXPECT_EQ(rec.count("ready"), 6);
  std::vector<std::string> frameDumps;
  // rfind with position 0 tests for a prefix. That prefix is 22 characters long, so the text from
  // 22 to the next space is the frame number: "dump 3 Rendered frame 5 (16 x 8)" gives "5".
  for (const std::string &name : names)
    if (name.rfind("dump 3 Rendered frame ", 0) == 0) frameDumps.push_back(name.substr(22, name.find(' ', 22) - 22));
  EXPECT_EQ(frameDumps, (std::vector<std::string>{"1", "3", "5", "9", "8", "2"}));
  // The frame rendered last, not the highest one, which was 9.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getCurrentSequenceFrame(h), 2);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_isSequenceDone(h), 1);
  expectOnOneLibraryThread();
}

TEST_F(StandinRender, StopEndsARenderWithoutItsLaterCallbacks) {
  // So many steps that the render is still running when the checks and the stop come.
  sdk().KeloSDKTest_setRenderSimulation(100000, 5);
  KeloRendererHandle h = makeRenderer();
  ASSERT_EQ(sdk().Kelo_KeloRenderer_startSync(h), 0);
  // Read straight after startSync, which therefore has to return with the render already under
  // way.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getState(h), KELO_SDK_STATE_RENDERING);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_isRendering(h), 1);
  // A short wait runs out and returns 0 while the render goes on.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_waitImageReady(h, 10), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_stop(h), 0);
  // State and callbacks are checked right after stop, so stop has to return only once the render
  // has ended.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getState(h), KELO_SDK_STATE_IDLE_STOPPED);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_isAborted(h), 1);
  EXPECT_EQ(rec.count("ready"), 0);
  EXPECT_EQ(rec.count("last 1"), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getImage(h), nullptr);
}

TEST_F(StandinRender, ACallbackMayStopItsOwnRender) {
  KeloRendererHandle h = makeRenderer();
  rec.stopAtSecondProgress = true;
  ASSERT_EQ(sdk().Kelo_KeloRenderer_render(h), 0);
  // A stopped render also ends the wait with 1; isAborted below tells the two endings apart.
  ASSERT_EQ(sdk().Kelo_KeloRenderer_waitSequenceDone(h, 20000), 1);
  // Nothing follows step 2: no further progress, no dump, no image and no "last 1". A stop that
  // waited here for the render thread to finish would wait for itself.
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"start", "Rendering 1/4", "Rendering 2/4"}));
  EXPECT_EQ(sdk().Kelo_KeloRenderer_isAborted(h), 1);
}

TEST_F(StandinRender, PauseHoldsProgressUntilResumed) {
  sdk().KeloSDKTest_setRenderSimulation(30, 1);
  KeloRendererHandle h = makeRenderer();
  ASSERT_EQ(sdk().Kelo_KeloRenderer_startSync(h), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_pauseRT(h, 1), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getPauseRTStatus(h), 1);
  // Lets a step that was under way when the pause came be recorded before the events are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  size_t held = rec.events().size();
  // Long enough for further steps to show up if the pause did not hold them.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(rec.events().size(), held);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_pauseRT(h, 0), 0);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_waitSequenceDone(h, 20000), 1);
  // The held steps are made up for: the render goes on to its thirtieth step and ends normally.
  EXPECT_EQ(rec.count("Rendering 30/30"), 1);
  EXPECT_EQ(rec.count("last 1"), 1);
}

TEST_F(StandinRender, RealTimeRenderRendersAgainAfterEachCommit) {
  KeloSDKRendererOptions options = standin::defaultOptions();
  options.renderMode = 0;
  options.flags |= KELO_SDK_OPTIONS_FLAG_KEEP_RT_RUNNING;
  KeloRendererHandle h = makeRenderer(options);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_render(h), 0);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_waitImageReady(h, 20000), 1);
  // The image being ready and the handler having recorded it are two moments, so the test waits
  // for both.
  ASSERT_TRUE(rec.waitFor("ready"));
  // With the keep-running flag and render mode 0 a finished image does not end the render.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getState(h), KELO_SDK_STATE_RENDERING);
  int64_t id = -1;
  sdk().Kelo_KeloRenderer_newPlugin(h, "/Node", "Node", 0, &id);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_commit(h, 1), 0);
  // Two in total, the first image included, so this waits for one new pass after the commit.
  ASSERT_TRUE(rec.waitFor("ready", 2));
  // The second pass belongs to the same render and does not announce a start again.
  EXPECT_EQ(rec.count("start"), 1);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_stop(h), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getState(h), KELO_SDK_STATE_IDLE_STOPPED);
  EXPECT_EQ(rec.count("last 1"), 0);
  expectOnOneLibraryThread();
}

TEST_F(StandinRender, RemovedCallbacksAreNotCalledAndReleaseCallsClose) {
  KeloRendererHandle h = makeRenderer();
  sdk().Kelo_KeloRenderer_setProgressCallback(h, nullptr, nullptr);
  // A null function removes the callback whatever the user data is: the call above passes null for
  // it, this one &rec.
  sdk().Kelo_KeloRenderer_setImageUpdatedCallback(h, nullptr, &rec);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_renderImage(h), 0);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_waitSequenceDone(h, 20000), 1);
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"start", "dump 3 Rendered frame 0 (16 x 8)", "ready", "last 1"}));

  // The test hook fires a callback at once on the caller's thread.
  EXPECT_EQ(sdk().KeloSDKTest_fireCallback(h, KELO_SDK_TEST_CALLBACK_PROGRESS), 0);
  EXPECT_EQ(sdk().KeloSDKTest_fireCallback(h, KELO_SDK_TEST_CALLBACK_DUMP_MESSAGE), 1);
  EXPECT_EQ(rec.events().back().what, "dump 3 Test message");
  EXPECT_EQ(rec.events().back().thread, std::this_thread::get_id());

  sdk().Kelo_KeloRenderer_release(h);
  // The renderer was released by hand to see the close event; without this line TearDown would
  // release the same handle again.
  renderers_.clear();
  EXPECT_EQ(rec.events().back().what, "close");
  // Close arrives on a library thread although release was called here, and it is recorded by the
  // time release returns.
  EXPECT_NE(rec.events().back().thread, std::this_thread::get_id());
}

TEST_F(StandinRender, ResetAndReleaseEndARunningRender) {
  sdk().KeloSDKTest_setRenderSimulation(100000, 5);
  KeloRendererHandle h = makeRenderer();
  int64_t id = -1;
  sdk().Kelo_KeloRenderer_newPlugin(h, "/Node", "Node", 1, &id);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_startSync(h), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_reset(h, 0), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_isRendering(h), 0);
  // Reset ends the render and also drops the plugins, so the id is no longer known.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_pluginExistsByID(h, id), 0);

  ASSERT_EQ(sdk().Kelo_KeloRenderer_startSync(h), 0);
  sdk().Kelo_KeloRenderer_release(h);
  renderers_.clear();
  size_t seen = rec.events().size();
  // The callbacks were registered before the reset, so this also shows that a reset keeps them.
  EXPECT_EQ(rec.events().back().what, "close");
  EXPECT_EQ(rec.count("ready"), 0);
  // Leaves time for a late callback, which would raise the number of events.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rec.events().size(), seen) << "callbacks after release";
}

TEST_F(StandinRender, SeveralRenderersRenderAtOnce) {
  Recorder other;
  KeloRendererHandle a = makeRenderer();
  KeloRendererHandle b = newRenderer();
  other.renderer = b;
  sdk().Kelo_KeloRenderer_setImageSizeEx(b, 4, 4, 1, 1);
  // b gets no close callback: other is local and already gone when TearDown releases b, so onClose
  // would write to a dead object.
  sdk().Kelo_KeloRenderer_setImageReadyCallback(b, onImageReady, &other);
  sdk().Kelo_KeloRenderer_setRenderLastCallback(b, onRenderLast, &other);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_render(a), 0);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_render(b), 0);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_waitSequenceDone(a, 20000), 1);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_waitSequenceDone(b, 20000), 1);
  EXPECT_EQ(other.names(), (std::vector<std::string>{"ready", "last 1"}));
  EXPECT_EQ(rec.count("ready"), 1);
  // Each of the two renderers calls back on a render thread of its own.
  EXPECT_NE(rec.events().front().thread, other.events().front().thread);
}

// What an image-ready handler sees of the renderer: its state and whether the sequence
// counts as done.
int32_t onImageReadyState(void *u) {
  KeloRendererHandle h = recorder(u).renderer;
  recorder(u).add("ready state " + std::to_string(sdk().Kelo_KeloRenderer_getState(h)) + " done " +
                      std::to_string(sdk().Kelo_KeloRenderer_isSequenceDone(h)),
                  u);
  return 0;
}

// Polls once a millisecond until the script has reached at least count holds, and gives up after
// 20000 rounds, so after 20 seconds or more. The result is read once more at the end.
bool waitForHolds(int32_t count) {
  for (int i = 0; i < 20000 && sdk().KeloSDKTest_renderScriptHolds() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return sdk().KeloSDKTest_renderScriptHolds() >= count;
}

TEST_F(StandinRender, ARenderScriptPlaysItsStepsOnTheRenderThread) {
  // A script has one step per line with tabs between the fields. The double backslashes put
  // escapes into the text itself, which the library turns into CR, LF, tab and backslash. The
  // blank line is skipped, the last line needs no newline, and progress 3 of 2 is passed on as it
  // stands.
  ASSERT_EQ(sdk().KeloSDKTest_setRenderScript("progress\tBuilding\t1\t2\n"
                                              "message\t2\t\\r\\nDone \\\\ \\t\\r\\n\n\n"
                                              "hold\n"
                                              "progress\tBuilding\t3\t2"),
            1);
  KeloRendererHandle h = makeRenderer();
  sdk().Kelo_KeloRenderer_setImageReadyCallback(h, onImageReadyState, &rec);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_render(h), 0);
  // At the hold the render thread stands still, so the events can be compared without a race.
  ASSERT_TRUE(waitForHolds(1));
  const std::vector<std::string> beforeHold = {"start", "Building 1/2", "dump 2 \r\nDone \\ \t\r\n"};
  EXPECT_EQ(rec.names(), beforeHold);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getState(h), KELO_SDK_STATE_RENDERING);
  sdk().KeloSDKTest_releaseRenderScript();
  ASSERT_EQ(sdk().Kelo_KeloRenderer_waitSequenceDone(h, 20000), 1);
  std::vector<std::string> expected = beforeHold;
  // The last image is announced with the renderer idle and done.
  expected.insert(expected.end(), {"Building 3/2", "updated 16x8", "ready state 4 done 1", "last 1"});
  EXPECT_EQ(rec.names(), expected);
  expectOnOneLibraryThread();

  // A release made before the hold is reached lets it pass at once; every frame of a
  // sequence plays the script, and only the last image finds the renderer done.
  ASSERT_EQ(sdk().KeloSDKTest_setRenderScript("hold\nprogress\tFrame\t1\t1\n"), 1);
  // Setting a script starts the count again; the hold of the first script no longer shows.
  EXPECT_EQ(sdk().KeloSDKTest_renderScriptHolds(), 0);
  // Each of the three frames reaches the hold once, so three releases are stored in advance; with
  // fewer the render would stay at a hold and the wait below would run out.
  for (int i = 0; i < 3; ++i) sdk().KeloSDKTest_releaseRenderScript();
  // Local, unlike rec. The close callback of h still points to rec, so releasing h in TearDown
  // does not reach this object.
  Recorder frames;
  frames.renderer = h;
  sdk().Kelo_KeloRenderer_setImageReadyCallback(h, onImageReadyState, &frames);
  sdk().Kelo_KeloRenderer_setProgressCallback(h, onProgress, &frames);
  const KeloSDKFrameRange oneToThree[] = {{1, 3, 1}};
  ASSERT_EQ(sdk().Kelo_KeloRenderer_renderSequence(h, oneToThree, 1), 0);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_waitSequenceDone(h, 20000), 1);
  EXPECT_EQ(frames.names(), (std::vector<std::string>{"Frame 1/1", "ready state 6 done 0", "Frame 1/1",
                                                      "ready state 6 done 0", "Frame 1/1", "ready state 4 done 1"}));
  // Holds that were passed at once count too, one for each frame.
  EXPECT_EQ(sdk().KeloSDKTest_renderScriptHolds(), 3);
}

TEST_F(StandinRender, AStopEndsARenderScriptAtItsHold) {
  ASSERT_EQ(sdk().KeloSDKTest_setRenderScript("message\t1\tbefore\nhold\nmessage\t1\tafter\n"), 1);
  KeloRendererHandle h = makeRenderer();
  ASSERT_EQ(sdk().Kelo_KeloRenderer_render(h), 0);
  ASSERT_TRUE(waitForHolds(1));
  // The render thread is waiting at the hold, and nobody releases it, so stop itself has to wake
  // it.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_stop(h), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_isAborted(h), 1);
  // The message after the hold is not played, and no image or "last 1" follows.
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"start", "dump 1 before"}));

  // Back to the simulated steps.
  ASSERT_EQ(sdk().KeloSDKTest_setRenderScript(""), 1);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_render(h), 0);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_waitSequenceDone(h, 20000), 1);
  // rec also holds the scripted render's events, which had no such step, so the one found comes
  // from this render.
  EXPECT_EQ(rec.count("Rendering 4/4"), 1);
}

TEST_F(StandinRender, ATextThatIsNoScriptLeavesTheScriptAsItWas) {
  ASSERT_EQ(sdk().KeloSDKTest_setRenderScript("message\t1\tkept"), 1);
  // In turn: too few fields, a total that is no number, a message without text, a level that is no
  // number, a field too many for hold, an unknown escape, a lone backslash at the end, an unknown
  // step, and a number beyond the 32-bit limit of 2147483647.
  for (const char *bad :
       {"progress\tx\t1", "progress\tx\t1\ttwo", "message\t1", "message\tone\tx", "hold\t1",
        "message\t1\tbad \\q escape", "message\t1\tends in \\", "render", "progress\tx\t1\t99999999999"})
    EXPECT_EQ(sdk().KeloSDKTest_setRenderScript(bad), 0) << bad;
  KeloRendererHandle h = makeRenderer();
  ASSERT_EQ(sdk().Kelo_KeloRenderer_render(h), 0);
  ASSERT_EQ(sdk().Kelo_KeloRenderer_waitSequenceDone(h, 20000), 1);
  // The message appears once and no "Rendering" step does, so the script set first is still in
  // force after the refused ones.
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"start", "dump 1 kept", "updated 16x8", "ready", "last 1"}));
}

} // namespace
