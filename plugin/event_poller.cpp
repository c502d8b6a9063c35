#include "plugin/event_poller.h"

#include "platform/window-system/window_system.h"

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

void CompletionEvent::signal() {
  std::lock_guard<std::mutex> guard(mutex_);
  done_ = true;
  signalled_.notify_all();
}

void CompletionEvent::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  signalled_.wait(lock, [this] { return done_; });
}

SceneEventPoller::SceneEventPoller() : owner_(std::this_thread::get_id()) {}

SceneEventPoller::~SceneEventPoller() {
  stop();
  clear();
}

bool SceneEventPoller::post(GenericCallback *callback) {
  if (callback == nullptr) return false;
  if (isOwnerThread()) {
    callback->call();
    delete callback;
    return false;
  }
  std::lock_guard<std::mutex> guard(queueLock_);
  queue_.push_back(callback);
  return true;
}

void SceneEventPoller::tick() {
  for (;;) {
    GenericCallback *next = nullptr;
    {
      std::lock_guard<std::mutex> guard(queueLock_);
      if (queue_.empty()) return;
      next = queue_.front();
      queue_.pop_front();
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
  std::lock_guard<std::mutex> guard(queueLock_);
  while (!queue_.empty()) {
    delete queue_.front();
    queue_.pop_front();
  }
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

void postAndWait(SceneEventPoller &poller, WaitableCallback *callback, bool wait) {
  const std::shared_ptr<CompletionEvent> completion = callback->completion();
  if (poller.post(callback) && wait) completion->wait();
}

} // namespace KeloCef
