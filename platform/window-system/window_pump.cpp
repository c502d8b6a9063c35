// The pump and the main-thread timers: each timer belongs to the thread that started
// it and runs only inside that thread's pump passes.

#include "platform/window-system/window_system.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
  KeloTimerId id;
  std::thread::id owner;
  Clock::duration period;
  Clock::time_point lastRun;
  KeloTimerProc proc;
  void *user;
};

struct Timers {
  std::mutex mutex;
  std::vector<Timer> list; // in the order started
  KeloTimerId nextId = 1;

  Timer *find(KeloTimerId id) {
    for (Timer &t : list)
      if (t.id == id) return &t;
    return nullptr;
  }
};

Timers &timers() {
  // Never destroyed: a timer may be stopped while the process ends.
  static Timers *all = new Timers;
  return *all;
}

std::atomic<uint64_t> pumpPasses{0};

} // namespace

extern "C" KeloTimerId keloTimerStart(uint32_t periodMs, KeloTimerProc proc, void *user) {
  if (proc == nullptr) return 0;
  Timers &all = timers();
  std::lock_guard<std::mutex> guard(all.mutex);
  const KeloTimerId id = all.nextId++;
  all.list.push_back(
      Timer{id, std::this_thread::get_id(), std::chrono::milliseconds(periodMs), Clock::now(), proc, user});
  return id;
}

extern "C" void keloTimerStop(KeloTimerId timer) {
  Timers &all = timers();
  std::lock_guard<std::mutex> guard(all.mutex);
  for (auto it = all.list.begin(); it != all.list.end(); ++it) {
    if (it->id == timer) {
      all.list.erase(it);
      return;
    }
  }
}

extern "C" void keloWindowPump() {
  pumpPasses.fetch_add(1, std::memory_order_relaxed);
  const std::thread::id self = std::this_thread::get_id();
  std::vector<KeloTimerId> due;
  Timers &all = timers();
  {
    std::lock_guard<std::mutex> guard(all.mutex);
    const Clock::time_point now = Clock::now();
    for (const Timer &t : all.list)
      if (t.owner == self && now - t.lastRun >= t.period) due.push_back(t.id);
  }
  for (KeloTimerId id : due) {
    KeloTimerProc proc = nullptr;
    void *user = nullptr;
    {
      // An earlier timer of this pass may have stopped this one.
      std::lock_guard<std::mutex> guard(all.mutex);
      Timer *t = all.find(id);
      if (t == nullptr) continue;
      t->lastRun = Clock::now();
      proc = t->proc;
      user = t->user;
    }
    proc(user);
  }
}

extern "C" uint64_t keloWindowPumpCount() { return pumpPasses.load(std::memory_order_relaxed); }
