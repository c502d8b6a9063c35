// The event poller with native callbacks: what other threads post runs on the owner
// thread, in order, at a tick; a waiting poster is released when its callback has run
// or was discarded; callbacks never run under the queue's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/window-system/window_system.h"
#include "plugin/event_poller.h"

using KeloCef::SceneEventPoller;
using KeloCef::WaitableCallback;

namespace {

struct Record {
  std::mutex mutex;
  std::vector<std::pair<int, int>> calls; // (poster, sequence)
  std::vector<std::thread::id> threads;
  std::atomic<int> destroyed{0};
};

class RecordingCallback : public WaitableCallback {
public:
  RecordingCallback(Record &record, int poster, int sequence) : record_(record), poster_(poster), sequence_(sequence) {}
  ~RecordingCallback() override { record_.destroyed.fetch_add(1); }
  void call() override {
    std::lock_guard<std::mutex> guard(record_.mutex);
    record_.calls.emplace_back(poster_, sequence_);
    record_.threads.push_back(std::this_thread::get_id());
  }

private:
  Record &record_;
  int poster_;
  int sequence_;
};

// A callback that runs a function.
class FunctionCallback : public WaitableCallback {
public:
  template <typename F> explicit FunctionCallback(F f) : f_(f) {}
  void call() override { f_(); }

private:
  std::function<void()> f_;
};

bool waitFor(const std::function<bool()> &condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

} // namespace

TEST(EventPoller, PostsOfOtherThreadsRunInOrderOnTheOwnerAtTick) {
  SceneEventPoller poller;
  Record record;
  std::vector<std::thread> posters;
  for (int p = 0; p < 3; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < 200; ++i) EXPECT_TRUE(poller.post(new RecordingCallback(record, p, i)));
    });
  for (std::thread &t : posters) t.join();
  EXPECT_TRUE(record.calls.empty());
  EXPECT_EQ(600u, poller.pending());

  poller.tick();
  ASSERT_EQ(600u, record.calls.size());
  EXPECT_EQ(600, record.destroyed.load());
  int next[3] = {0, 0, 0};
  for (const auto &[poster, sequence] : record.calls) EXPECT_EQ(next[poster]++, sequence);
  for (std::thread::id id : record.threads) EXPECT_EQ(std::this_thread::get_id(), id);
  EXPECT_EQ(0u, poller.pending());
}

TEST(EventPoller, APostOnTheOwnerThreadRunsAtOnce) {
  SceneEventPoller poller;
  Record record;
  EXPECT_FALSE(poller.post(new RecordingCallback(record, 0, 1)));
  ASSERT_EQ(1u, record.calls.size());
  EXPECT_EQ(1, record.destroyed.load());
  EXPECT_EQ(0u, poller.pending());
}

TEST(EventPoller, AWaitingPosterIsReleasedWhenItsCallbackHasRun) {
  SceneEventPoller poller;
  std::atomic<bool> ran{false};
  std::atomic<bool> returned{false};
  std::thread poster([&] {
    KeloCef::postAndWait(poller, new FunctionCallback([&] { ran = true; }), true);
    returned = true;
  });
  ASSERT_TRUE(waitFor([&] { return poller.pending() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  poller.tick();
  poster.join();
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(returned.load());
}

TEST(EventPoller, AWaitingPosterIsReleasedWhenClearDiscardsItsCallback) {
  SceneEventPoller poller;
  std::atomic<bool> ran{false};
  std::atomic<int> returned{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < 2; ++i)
    posters.emplace_back([&] {
      KeloCef::postAndWait(poller, new FunctionCallback([&] { ran = true; }), true);
      returned.fetch_add(1);
    });
  ASSERT_TRUE(waitFor([&] { return poller.pending() == 2; }));
  EXPECT_EQ(0, returned.load());
  poller.clear();
  for (std::thread &t : posters) t.join();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(2, returned.load());
  poller.tick();
  EXPECT_FALSE(ran.load());
}

TEST(EventPoller, NoCallbackRunsUnderTheQueueLock) {
  SceneEventPoller poller;
  Record record;
  // While the callback runs, another thread posts to the same poller (with the lock
  // held it would never get in) and the owner posts too (that runs at once). What the
  // other thread queued runs in the same tick.
  std::thread([&] {
    poller.post(new FunctionCallback([&] {
      std::thread other([&] {
        poller.post(new RecordingCallback(record, 1, 0));
        EXPECT_EQ(1u, poller.pending());
      });
      other.join();
      poller.post(new RecordingCallback(record, 0, 0));
    }));
  }).join();
  EXPECT_EQ(1u, poller.pending());
  poller.tick();
  ASSERT_EQ(2u, record.calls.size());
  EXPECT_EQ(std::make_pair(0, 0), record.calls[0]);
  EXPECT_EQ(std::make_pair(1, 0), record.calls[1]);
  EXPECT_EQ(0u, poller.pending());
}

TEST(EventPoller, TheTimerTicksOnlyInTheOwnerThreadsPump) {
  SceneEventPoller poller;
  poller.start(0.05);
  Record record;
  std::thread([&] { poller.post(new RecordingCallback(record, 1, 0)); }).join();

  // Another thread's pump passes do not run the owner's timer.
  std::thread([&] {
    for (int i = 0; i < 20; ++i) {
      keloWindowPump();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }).join();
  EXPECT_EQ(1u, poller.pending());

  keloWindowPump(); // due: more than 50 ms since start
  EXPECT_EQ(0u, poller.pending());
  EXPECT_EQ(1u, record.calls.size());

  // Not due before its period (started again with a long one); stopped, never again
  // (a stopped short timer).
  poller.start(60.0);
  std::thread([&] { poller.post(new RecordingCallback(record, 1, 1)); }).join();
  keloWindowPump();
  EXPECT_EQ(1u, poller.pending());
  poller.start(0.001);
  poller.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  keloWindowPump();
  EXPECT_EQ(1u, poller.pending());
}

// Released waits (a quit on a thread other than the owner): a poster that waits goes on
// without its callback having run, a later one does not wait at all, and both callbacks
// still run at the owner's next tick. Last in this file: the release is for good.
TEST(EventPoller, WaitsReleasedForAQuitLetEveryPosterGoOn) {
  SceneEventPoller poller;
  Record record;
  std::atomic<int> returned{0};
  std::thread waiting([&] {
    KeloCef::postAndWait(poller, new RecordingCallback(record, 0, 0), true);
    returned.fetch_add(1);
  });
  ASSERT_TRUE(waitFor([&] { return poller.pending() == 1; }));
  EXPECT_EQ(0, returned.load());
  KeloCef::CompletionEvent::releaseWaits();
  waiting.join();
  std::thread([&] {
    KeloCef::postAndWait(poller, new RecordingCallback(record, 1, 0), true);
    returned.fetch_add(1);
  }).join();
  EXPECT_EQ(2, returned.load());
  EXPECT_TRUE(record.calls.empty());
  poller.tick();
  EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 0}, {1, 0}}), record.calls);
}

namespace {

// A callback that keeps texts of the given size while it waits.
class SizedCallback : public RecordingCallback {
public:
  SizedCallback(Record &record, int sequence, size_t bytes) : RecordingCallback(record, 0, sequence), bytes_(bytes) {}
  size_t heldBytes() const override { return bytes_; }

private:
  size_t bytes_;
};

} // namespace

// While the main thread does not tick (a modal dialog), what peers' requests raise may
// not pile up without end: a bounded post beyond the count or the bytes is refused,
// deleted unrun, and its waiting poster goes on; the posts the system itself makes are
// still queued. Once the queue is taken, bounded posts are queued again.
TEST(EventPoller, BoundedPostsBeyondTheCountOrTheBytesAreRefused) {
  SceneEventPoller poller;
  Record record;
  std::thread poster([&] {
    for (size_t i = 0; i < SceneEventPoller::kMaxPending; ++i)
      EXPECT_TRUE(poller.postBounded(new RecordingCallback(record, 0, int(i))));
    EXPECT_FALSE(poller.postBounded(new RecordingCallback(record, 0, -1))) << "one past the count";
    EXPECT_TRUE(poller.post(new RecordingCallback(record, 0, -2))) << "unbounded posts are queued";
    // Refused, it is not waited for.
    KeloCef::postAndWait(poller, new RecordingCallback(record, 0, -3), true, true);
  });
  poster.join();
  EXPECT_EQ(SceneEventPoller::kMaxPending + 1, poller.pending());
  EXPECT_EQ(2, record.destroyed.load()) << "the refused callbacks are deleted at once";
  poller.tick();
  EXPECT_EQ(SceneEventPoller::kMaxPending + 1, record.calls.size());
  for (const auto &call : record.calls) EXPECT_NE(call.second, -1);

  record.calls.clear();
  const size_t half = SceneEventPoller::kMaxPendingBytes / 2;
  std::thread bytes([&] {
    EXPECT_TRUE(poller.postBounded(new SizedCallback(record, 1, half)));
    EXPECT_TRUE(poller.postBounded(new SizedCallback(record, 2, half)));
    EXPECT_FALSE(poller.postBounded(new SizedCallback(record, 3, 1))) << "past the bytes";
    EXPECT_FALSE(poller.postBounded(new SizedCallback(record, 4, size_t(-1)))) << "one larger than the bound";
  });
  bytes.join();
  EXPECT_EQ(2u, poller.pending());
  poller.tick();
  std::thread again([&] { EXPECT_TRUE(poller.postBounded(new SizedCallback(record, 5, half))); });
  again.join();
  poller.clear();
  std::thread afterClear([&] {
    EXPECT_TRUE(poller.postBounded(new SizedCallback(record, 6, half)));
    EXPECT_TRUE(poller.postBounded(new SizedCallback(record, 7, half)));
  });
  afterClear.join();
  EXPECT_EQ(2u, poller.pending());
}
