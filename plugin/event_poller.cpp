#include "plugin/event_poller.h"

#include <algorithm>

#include "platform/window-system/window_system.h"
#include "utils/debug_output.h"

namespace KeloCef {

WindowsTimerCallback::~WindowsTimerCallback() { stop(); }

void WindowsTimerCallback::start(double seconds) {
  stop();
  timerId_ = keloTimerStart(static_cast<uint32_t>(seconds * 1000.0), &WindowsTimerCallback::timerProc, this);
}

void WindowsTimerCallback::stop() {
  const uint64_t running = timerId_.exchange(0);
  if (running != 0) keloTimerStop(running);
}

void WindowsTimerCallback::timerProc(void *self) {
  if (self != nullptr) static_cast<WindowsTimerCallback *>(self)->tick();
}

namespace {

// One lock and one condition for every completion: waits are few (the bridge's threads
// waiting for the main thread), and a release reaches all of them at once. Never destroyed:
// the bridge's threads may wait until the process ends.
struct Completions {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
};

Completions &completions() {
  static Completions *shared = new Completions;
  return *shared;
}

} // namespace

void CompletionEvent::signal() {
  Completions &c = completions();
  std::lock_guard<std::mutex> guard(c.mutex);
  done_ = true;
  c.changed.notify_all();
}

void CompletionEvent::wait() {
  Completions &c = completions();
  std::unique_lock<std::mutex> lock(c.mutex);
  c.changed.wait(lock, [this, &c] { return done_ || c.released; });
}

void CompletionEvent::releaseWaits() {
  Completions &c = completions();
  std::lock_guard<std::mutex> guard(c.mutex);
  c.released = true;
  c.changed.notify_all();
}

SceneEventPoller::SceneEventPoller() : owner_(std::this_thread::get_id()) {}

SceneEventPoller::~SceneEventPoller() {
  stop();
  clear();
}

bool SceneEventPoller::post(GenericCallback *callback) { return enqueue(callback, false); }

bool SceneEventPoller::postBounded(GenericCallback *callback) { return enqueue(callback, true); }

bool SceneEventPoller::enqueue(GenericCallback *callback, bool bounded) {
  if (callback == nullptr) return false;
  if (isOwnerThread()) {
    callback->call();
    delete callback;
    return false;
  }
  const size_t bytes = callback->heldBytes();
  size_t waiting = 0, waitingBytes = 0;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    waiting = queue_.size();
    waitingBytes = queuedBytes_;
    const bool full = waiting >= kMaxPending || bytes > kMaxPendingBytes - std::min(waitingBytes, kMaxPendingBytes);
    if (!bounded || !full) {
      queue_.push_back(callback);
      queuedBytes_ += bytes;
      return true;
    }
  }
  KUtils::debugPrintf("An event was refused: the main thread has not taken the %zu events (%zu bytes) that wait for "
                      "it yet, and at most %zu events or %zu MiB may wait\n",
                      waiting, waitingBytes, kMaxPending, kMaxPendingBytes >> 20);
  delete callback;
  return false;
}

void SceneEventPoller::tick() {
  for (;;) {
    GenericCallback *next = nullptr;
    {
      std::lock_guard<std::mutex> guard(queueLock_);
      if (queue_.empty()) return;
      next = queue_.front();
      queue_.pop_front();
      queuedBytes_ -= std::min(queuedBytes_, next->heldBytes());
    }
    next->call();
    delete next;
  }
}

size_t SceneEventPoller::pending() {
  std::lock_guard<std::mutex> guard(queueLock_);
  return queue_.size();
}

void SceneEventPoller::clear() {
  // Deleted outside the lock, as they run outside it: a deleted callback may let go of what
  // it kept for the scripts, and a post of another thread must not wait for that.
  std::deque<GenericCallback *> dropped;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    dropped.swap(queue_);
    queuedBytes_ = 0;
  }
  for (GenericCallback *callback : dropped) delete callback;
}

SceneEventPoller &getSceneEventPoller() {
  // Never destroyed: the bridge's threads may post until the process ends.
  static SceneEventPoller *poller = [] {
    auto *made = new SceneEventPoller;
    made->start(0.1);
    return made;
  }();
  return *poller;
}

void postAndWait(SceneEventPoller &poller, WaitableCallback *callback, bool wait, bool bounded) {
  const std::shared_ptr<CompletionEvent> completion = callback->completion();
  if ((bounded ? poller.postBounded(callback) : poller.post(callback)) && wait) completion->wait();
}

} // namespace KeloCef
