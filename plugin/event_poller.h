#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// Events reach the plug-in on the bridge's and the renderer's threads, but Ruby may run
// only on the host's main thread. Each event becomes a callback object that the poller
// runs at once when it is raised on the main thread and otherwise queues for the main
// thread's timer.
namespace KeloCef {

// A timer whose work runs on the thread that started it, whenever that thread pumps
// its window messages.
class NativeTimerCallback {
public:
  virtual ~NativeTimerCallback() = default;
  virtual void tick() = 0;
  virtual void start(double seconds) = 0;
  virtual void stop() = 0;
};

// The timer as the window layer keeps it: one record of the starting thread, whose
// pump passes call tick() once it is due. Any thread may stop it (a renderer thread
// stops the progress timer when an image is done).
class WindowsTimerCallback : public NativeTimerCallback {
public:
  WindowsTimerCallback() = default;
  ~WindowsTimerCallback() override;
  WindowsTimerCallback(const WindowsTimerCallback &) = delete;
  WindowsTimerCallback &operator=(const WindowsTimerCallback &) = delete;

  void start(double seconds) override;
  void stop() override;

private:
  static void timerProc(void *self);
  std::atomic<uint64_t> timerId_{0};
};

// The signal that a queued call has run or was discarded. It is shared between the
// callback and a thread that waits for it, so it outlives whichever ends first.
class CompletionEvent {
public:
  void signal();
  // Returns once the call has run or was discarded, or once waits are released.
  void wait();

  // From now on no thread waits for a queued call: those that wait go on at once, and later
  // waits return without waiting. For a quit on a thread other than the main one: the quit
  // waits for the bridge's threads, one of which may wait for the main thread to run a call,
  // and the main thread may not get to it before the quit is over.
  static void releaseWaits();

private:
  bool done_ = false;
};

class GenericCallback {
public:
  virtual ~GenericCallback() = default;
  virtual void call() = 0;
  // The memory the callback keeps while it waits in a queue, beyond the object itself
  // (the texts of its event).
  virtual size_t heldBytes() const { return 0; }
};

// A callback whose end (after running, or when discarded) signals its completion.
class WaitableCallback : public GenericCallback {
public:
  WaitableCallback() : completion_(std::make_shared<CompletionEvent>()) {}
  ~WaitableCallback() override { completion_->signal(); }
  std::shared_ptr<CompletionEvent> completion() const { return completion_; }

private:
  std::shared_ptr<CompletionEvent> completion_;
};

class SceneEventPoller : public WindowsTimerCallback {
public:
  // The owner is the constructing thread.
  SceneEventPoller();
  ~SceneEventPoller() override;

  // Takes ownership. On the owner thread the callback runs at once and is deleted
  // (false: it was not queued); on any other thread it is queued (true).
  bool post(GenericCallback *callback);
  // As post, for the events that a peer's requests raise. While the main thread does not
  // pump (a modal dialog) they would pile up without end: one that finds kMaxPending
  // callbacks or kMaxPendingBytes waiting is refused, deleted unrun (a thread waiting for
  // it goes on) with the reason in the debug output, and false is returned.
  bool postBounded(GenericCallback *callback);
  static constexpr size_t kMaxPending = 1000;
  static constexpr size_t kMaxPendingBytes = size_t(32) << 20;
  // Runs the queued callbacks in order, outside the queue's lock, including those
  // queued while it runs.
  void tick() override;
  // Deletes every queued callback without running it.
  void clear();

  bool isOwnerThread() const { return std::this_thread::get_id() == owner_; }
  // How many callbacks wait in the queue.
  size_t pending();

private:
  bool enqueue(GenericCallback *callback, bool bounded);

  std::mutex queueLock_;
  std::deque<GenericCallback *> queue_;
  size_t queuedBytes_ = 0; // heldBytes of what queue_ holds
  std::thread::id owner_;
};

// The process's poller, made on first use: the first caller becomes its owner thread,
// and its 0.1-second timer starts there.
SceneEventPoller &getSceneEventPoller();

// Posts a waitable callback; when it was queued and wait is set, returns only once it
// has run or was discarded. The caller does not touch the callback after this call.
// With bounded, posted as postBounded: a refused callback is not waited for.
void postAndWait(SceneEventPoller &poller, WaitableCallback *callback, bool wait, bool bounded = false);

} // namespace KeloCef
