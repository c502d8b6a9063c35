// The multi-threaded reader against the single-threaded one: the same calls
// with the same content for 1, 2 and 8 workers, regions delivered before the
// next non-region tag (with ordered delivery, in the file's order on the
// calling thread), a bucket stored twice that ends with its later copy, and
// failures that end the read without a deadlock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "imagefiles/job_queue.h"
#include "imagefiles/ri_file_mt.h"
#include "ri_test_support.h"
#include "utils/scratch_folder.h"

using namespace ritest;
namespace fs = std::filesystem;

namespace {

constexpr int kBandRows = 8;
constexpr int kBands = 6;
constexpr int kW = 64, kH = kBandRows * kBands;

// Resolution, channel list, bands of regions, a note, more bands, camera.
std::string writeBandedFile() {
  std::string tmpl = KUtils::scratchPattern("klimg_mt");
  int fd = mkstemp(tmpl.data());
  close(fd);
  RIFile file;
  const auto &defs = allChannels();
  EXPECT_FALSE(file.Create(tmpl.c_str(), nullptr).isError());
  EXPECT_FALSE(file.WriteHeader(32).isError());
  EXPECT_FALSE(file.WTResolution(kW, kH, 1.0f).isError());
  Band first(defs, 0, 0, kW, kBandRows);
  EXPECT_FALSE(file.WTChannelInfo(&first.region).isError());
  for (int b = 0; b < kBands; ++b) {
    Band band(defs, 0, b * kBandRows, kW, (b + 1) * kBandRows);
    EXPECT_FALSE(file.WTRegion(&band.region, -1, b, 0).isError());
    if (b == kBands / 2) {
      EXPECT_FALSE(file.WTNote("halfway").isError());
    }
  }
  RICameraInfo cam = sampleCamera();
  EXPECT_FALSE(file.WTCameraInfo(&cam).isError());
  EXPECT_FALSE(file.Close().isError());
  return tmpl;
}

// The calls grouped into runs: each non-region call alone, the regions
// between two of them as one sorted run (workers deliver them in any order).
std::vector<std::vector<std::string>> segments(const std::vector<std::string> &lines) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> regions;
  for (const auto &l : lines) {
    if (l.rfind("region ", 0) == 0) {
      regions.push_back(l);
      continue;
    }
    if (!regions.empty()) {
      std::sort(regions.begin(), regions.end());
      out.push_back(regions);
      regions.clear();
    }
    out.push_back({l});
  }
  if (!regions.empty()) {
    std::sort(regions.begin(), regions.end());
    out.push_back(regions);
  }
  return out;
}

std::vector<std::string> readAll(const std::string &path, int threads, KUtils::ThreadManager *manager = nullptr,
                                 int *result = nullptr) {
  RIFileMT file(manager, threads);
  EXPECT_FALSE(file.Open(path.c_str(), nullptr).isError());
  RecordingCallback callback;
  int rc = file.readTags(&callback);
  if (result) {
    *result = rc;
  } else {
    EXPECT_EQ(rc, 0);
  }
  file.Close();
  return callback.lines;
}

// The calls of the single-threaded reader.
void readPlain(const std::string &path, RecordingCallback &plain) {
  RIFile plainFile;
  ASSERT_FALSE(plainFile.Open(path.c_str(), nullptr).isError());
  ASSERT_EQ(plainFile.readTags(&plain), 0);
  plainFile.Close();
}

TEST(RIFileMT, SameContentAsTheSingleThreadedReader) {
  std::string path = writeBandedFile();
  RecordingCallback plain;
  readPlain(path, plain);
  ASSERT_EQ(std::count_if(plain.lines.begin(), plain.lines.end(),
                          [](const std::string &l) { return l.rfind("region ", 0) == 0; }),
            7 * kBands);

  // One thread reads exactly like the plain reader, order included.
  EXPECT_EQ(readAll(path, 1), plain.lines);
  for (int threads : {2, 8}) {
    std::vector<std::string> lines = readAll(path, threads);
    EXPECT_EQ(segments(lines), segments(plain.lines)) << threads << " workers";
  }
  // A manager of the caller's, reused by two readers one after the other.
  KUtils::ThreadManager *manager = KUtils::newThreadManager();
  EXPECT_EQ(segments(readAll(path, 3, manager)), segments(plain.lines));
  EXPECT_EQ(segments(readAll(path, 3, manager)), segments(plain.lines));
  KUtils::deleteThreadManager(manager);
  fs::remove(path);
}

// With ordered delivery the workers only inflate: every call is the plain
// reader's, in its order (a bucket stored again comes after its first copy),
// on the calling thread, and a refused region ends the read with its code.
class ThreadRecording : public RecordingCallback {
public:
  std::atomic<int> elsewhere{0};
  std::thread::id caller = std::this_thread::get_id();
  int failAt = 0;
  int regions = 0;
  bool region(KUtils::PagedBuffer &data, int n, int c, int x, int y, int w, int h, int p5, int p6) override {
    if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
    if (++regions == failAt) return false;
    return RecordingCallback::region(data, n, c, x, y, w, h, p5, p6);
  }
};

TEST(RIFileMT, OrderedDeliveryMakesThePlainReadersCallsInOrder) {
  std::string path = writeBandedFile();
  RecordingCallback plain;
  readPlain(path, plain);
  for (int threads : {2, 8})
    for (int failAt : {0, 5, 7 * kBands}) {
      RIFileMT file(nullptr, threads);
      file.setOrderedDelivery(true);
      ASSERT_FALSE(file.Open(path.c_str(), nullptr).isError());
      ThreadRecording callback;
      callback.failAt = failAt;
      EXPECT_EQ(file.readTags(&callback), failAt ? -17 : 0) << threads << " workers";
      file.Close();
      EXPECT_EQ(callback.elsewhere.load(), 0);
      if (failAt == 0) {
        EXPECT_EQ(callback.lines, plain.lines) << threads << " workers";
      } else {
        // The calls before the refused region, as the plain reader made them.
        std::vector<std::string> before;
        int regions = 0;
        for (const std::string &l : plain.lines) {
          if (l.rfind("region ", 0) == 0 && ++regions == failAt) break;
          before.push_back(l);
        }
        EXPECT_EQ(callback.lines, before) << threads << " workers, refused region " << failAt;
      }
    }
  fs::remove(path);
}

// Refuses one region, after some were delivered; records what came after.
class FailingCallback : public RecordingCallback {
public:
  std::atomic<int> regions{0};
  int failAt = 5;
  bool region(KUtils::PagedBuffer &data, int n, int c, int x, int y, int w, int h, int p5, int p6) override {
    if (regions.fetch_add(1) + 1 == failAt) return false;
    return RecordingCallback::region(data, n, c, x, y, w, h, p5, p6);
  }
};

TEST(RIFileMT, FailingRegionEndsTheReadWithoutDeadlock) {
  std::string path = writeBandedFile();
  for (int threads : {1, 2, 8}) {
    for (int failAt : {1, 5, 7 * kBands}) {
      RIFileMT file(nullptr, threads);
      ASSERT_FALSE(file.Open(path.c_str(), nullptr).isError());
      FailingCallback callback;
      callback.failAt = failAt;
      EXPECT_EQ(file.readTags(&callback), threads == 1 ? -17 : -105) << threads << " " << failAt;
      // Nothing after the failing band's tags: no camera, and no note when
      // the failure came before it.
      bool noteSeen = std::any_of(callback.lines.begin(), callback.lines.end(),
                                  [](const std::string &l) { return l.rfind("note ", 0) == 0; });
      if (failAt <= 7 * (kBands / 2 + 1)) {
        EXPECT_FALSE(noteSeen) << threads << " " << failAt;
      }
      for (const auto &l : callback.lines) EXPECT_NE(l.rfind("cameraInfo", 0), 0u);
      // The same object reads again cleanly afterwards.
      RecordingCallback again;
      EXPECT_EQ(file.readTags(&again), 0);
      file.Close();
    }
  }
  fs::remove(path);
}

TEST(RIFileMT, NoteSeesEveryEarlierRegionAndNoLaterOne) {
  std::string path = writeBandedFile();
  struct Checking : RecordingCallback {
    std::atomic<int> delivered{0};
    std::atomic<bool> inNote{false};
    std::atomic<int> duringNote{0};
    int atNote = -1;
    bool region(KUtils::PagedBuffer &d, int n, int c, int x, int y, int w, int h, int p5, int p6) override {
      if (inNote.load()) duringNote.fetch_add(1);
      delivered.fetch_add(1);
      return RecordingCallback::region(d, n, c, x, y, w, h, p5, p6);
    }
    bool note(const char *text) override {
      if (!text) return true;
      inNote.store(true);
      atNote = delivered.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      inNote.store(false);
      return true;
    }
  };
  for (int threads : {2, 8}) {
    RIFileMT file(nullptr, threads);
    ASSERT_FALSE(file.Open(path.c_str(), nullptr).isError());
    Checking callback;
    ASSERT_EQ(file.readTags(&callback), 0);
    EXPECT_EQ(callback.atNote, 7 * (kBands / 2 + 1));
    EXPECT_EQ(callback.duringNote.load(), 0);
    file.Close();
  }
  fs::remove(path);
}

// A bucket stored again, as a renderer that renders it once more writes it:
// two float channels of 32 x 16 pixels in buckets of 16 x 16, each bucket of
// channel 0 and 1 stored twice, and a later piece across both buckets of
// channel 0. A pixel holds copy * 1000 + channel * 100 + its index % 100.
constexpr int kRewriteW = 32, kRewriteH = 16;

float rewriteValue(int copy, int channel, int i) { return static_cast<float>(copy * 1000 + channel * 100 + i % 100); }

std::string writeRewrittenBucketFile() {
  std::string tmpl = KUtils::scratchPattern("klimg_rewrite");
  close(mkstemp(tmpl.data()));
  RIFile file;
  EXPECT_FALSE(file.Create(tmpl.c_str(), nullptr).isError());
  EXPECT_FALSE(file.WriteHeader(32).isError());
  EXPECT_FALSE(file.WTResolution(kRewriteW, kRewriteH, 1.0f).isError());
  KUtils::KLRegionData list;
  list.addChannel(1, "Z", 117, 0, nullptr);
  list.addChannel(1, "Alpha", 125, 0, nullptr);
  EXPECT_FALSE(file.WTChannelInfo(&list).isError());
  const auto put = [&](int copy, int channel, int x, int y, int w, int h) {
    KUtils::PagedBuffer store(4, RIFormat::kPageBytes);
    store.resize(w * h, 4, RIFormat::kPageBytes, w);
    for (int i = 0; i < w * h; ++i) {
      const float v = rewriteValue(copy, channel, i);
      std::memcpy(store.getElement(i), &v, 4);
    }
    EXPECT_FALSE(file.WTChan(&store, channel, 1, x, y, w, h, 0, 0).isError());
  };
  for (int bx : {0, 16}) {
    for (int copy : {1, 2})
      for (int channel : {0, 1}) put(copy, channel, bx, 0, 16, 16);
  }
  put(3, 0, 8, 4, 16, 8);
  EXPECT_FALSE(file.Close().isError());
  return tmpl;
}

// Puts every region into a picture per channel. With holdFirstCopies a
// bucket's first copy waits (at most a while) until a later copy of its
// channel was delivered, so that a reader that lets both copies run at once
// lands the earlier one last.
class AssemblingCallback : public RecordingCallback {
public:
  bool holdFirstCopies = false;
  std::vector<float> pixels[2] = {std::vector<float>(kRewriteW * kRewriteH, -1.0f),
                                  std::vector<float>(kRewriteW *kRewriteH, -1.0f)};

  bool region(KUtils::PagedBuffer &data, int n, int c, int x, int y, int w, int h, int, int) override {
    if (c < 0 || c > 1 || n != w * h || data.getElementSize() != 4) return false;
    std::vector<float> values(static_cast<size_t>(n));
    data.copyTo(values.data(), n);
    const bool firstCopy = values[0] < 2000.0f;
    if (holdFirstCopies && firstCopy) {
      std::unique_lock<std::mutex> hold(held);
      laterCopyDelivered.wait_for(hold, std::chrono::milliseconds(100), [&] { return laterCopies[c]; });
    }
    std::lock_guard<std::mutex> hold(held);
    for (int row = 0; row < h; ++row)
      for (int col = 0; col < w; ++col) pixels[c][(y + row) * kRewriteW + x + col] = values[row * w + col];
    if (!firstCopy) {
      laterCopies[c] = true;
      laterCopyDelivered.notify_all();
    }
    return true;
  }

private:
  std::mutex held;
  std::condition_variable laterCopyDelivered;
  bool laterCopies[2] = {false, false};
};

TEST(RIFileMT, ABucketStoredTwiceEndsWithItsLaterCopyWithAnyThreadCount) {
  const std::string path = writeRewrittenBucketFile();
  AssemblingCallback plain;
  RIFile plainFile;
  ASSERT_FALSE(plainFile.Open(path.c_str(), nullptr).isError());
  ASSERT_EQ(plainFile.readTags(&plain), 0);
  plainFile.Close();
  // The plain reader's picture is the file's last word: the second copies,
  // with the later piece over channel 0.
  for (int y = 0; y < kRewriteH; ++y)
    for (int x = 0; x < kRewriteW; ++x) {
      const int inBucket = (x % 16) + y * 16;
      const bool inPiece = x >= 8 && x < 24 && y >= 4 && y < 12;
      const float expected0 = inPiece ? rewriteValue(3, 0, (x - 8) + (y - 4) * 16) : rewriteValue(2, 0, inBucket);
      ASSERT_EQ(plain.pixels[0][y * kRewriteW + x], expected0) << x << " " << y;
      ASSERT_EQ(plain.pixels[1][y * kRewriteW + x], rewriteValue(2, 1, inBucket)) << x << " " << y;
    }
  for (int threads : {1, 2, 8})
    for (bool ordered : {false, true}) {
      RIFileMT file(nullptr, threads);
      file.setOrderedDelivery(ordered);
      ASSERT_FALSE(file.Open(path.c_str(), nullptr).isError());
      AssemblingCallback callback;
      callback.holdFirstCopies = threads > 1 && !ordered;
      EXPECT_EQ(file.readTags(&callback), 0);
      file.Close();
      EXPECT_EQ(callback.pixels[0], plain.pixels[0]) << threads << " threads, ordered " << ordered;
      EXPECT_EQ(callback.pixels[1], plain.pixels[1]) << threads << " threads, ordered " << ordered;
    }
  fs::remove(path);
}

TEST(JobQueue, NestedBeginStartsOnceAndManagerCannotChangeWhileStarted) {
  struct Counting : JobQueue {
    std::atomic<int> processed{0};
    void process(int, int, void *) override { processed.fetch_add(1); }
  };
  Counting queue;
  EXPECT_TRUE(queue.setThreadManager(nullptr));
  EXPECT_TRUE(queue.begin(3, 0));
  EXPECT_EQ(queue.getNumSlots(), 4);
  EXPECT_FALSE(queue.begin(3, 4));
  EXPECT_FALSE(queue.setThreadManager(nullptr));
  for (int i = 0; i < 50; ++i) queue.submit(nullptr, queue.acquireSlot(), nullptr);
  queue.waitFor(nullptr);
  EXPECT_EQ(queue.processed.load(), 50);
  EXPECT_FALSE(queue.end());
  EXPECT_EQ(queue.getNumWorkers(), 3);
  EXPECT_TRUE(queue.end());
  EXPECT_EQ(queue.getNumWorkers(), 0);
  EXPECT_FALSE(queue.end());
  EXPECT_TRUE(queue.setThreadManager(nullptr));
}

// With fewer threads than workers to be had (a limit on threads or on memory), the jobs are
// done all the same by the workers that got one, or by the owner's thread when none did: a
// worker run on the owner's thread instead waited there for jobs it alone would submit.
TEST(JobQueue, WorkersWithoutAThreadOfTheirOwnHoldNothingUp) {
  class Pool : public KUtils::ThreadManager {
  public:
    explicit Pool(int threads) : left(threads), pool(KUtils::newThreadManager()) {}
    ~Pool() override { KUtils::deleteThreadManager(pool); }
    void terminateThreads(bool force) override { pool->terminateThreads(force); }
    int run(int n, KUtils::MultiThreaded *job, KUtils::ProgressCallback *progress, bool count) override {
      return pool->run(n, job, progress, count);
    }
    void setLowPriority(bool low) override { pool->setLowPriority(low); }
    int runAsync(KUtils::ThreadProcedure *proc, void *data) override {
      if (startAsync(proc, data) != 0) proc->run(data); // as the pool does without a thread
      return 0;
    }
    int startAsync(KUtils::ThreadProcedure *proc, void *data) override {
      return left.fetch_sub(1) > 0 ? pool->startAsync(proc, data) : -1;
    }
    void setStackSize(int bytes) override { pool->setStackSize(bytes); }
    void setIdleLifetime(int ms) override { pool->setIdleLifetime(ms); }
    int getThreadIndex() override { return pool->getThreadIndex(); }

  private:
    std::atomic<int> left;
    KUtils::ThreadManager *pool;
  };
  struct Counting : JobQueue {
    std::atomic<int> processed{0};
    std::atomic<int> highestWorker{-1};
    void process(int worker, int, void *) override {
      processed.fetch_add(1);
      for (int seen = highestWorker.load(); worker > seen && !highestWorker.compare_exchange_weak(seen, worker);) {
      }
    }
  };
  for (const int threads : {0, 1, 2}) {
    SCOPED_TRACE(threads);
    Pool pool(threads);
    Counting queue;
    ASSERT_TRUE(queue.setThreadManager(&pool));
    ASSERT_TRUE(queue.begin(4, 0));
    EXPECT_EQ(queue.getNumWorkers(), threads == 0 ? 1 : threads);
    for (int i = 0; i < 50; ++i) queue.submit(nullptr, queue.acquireSlot(), nullptr);
    queue.waitFor(nullptr);
    EXPECT_EQ(queue.processed.load(), 50);
    // Every worker index is one that the worker scratch sized by getNumWorkers has.
    EXPECT_LT(queue.highestWorker.load(), queue.getNumWorkers());
    EXPECT_TRUE(queue.end());
    EXPECT_EQ(queue.getNumWorkers(), 0);
  }
}

} // namespace
