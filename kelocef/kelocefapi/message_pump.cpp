#include "kelocef/kelocefapi/message_pump.h"

#include "kelocef/kelocefapi/fork_locks.h"

#include <sched.h>
#include <time.h>

#include <memory>
#include <mutex>

namespace KeloCef {

namespace {

std::mutex pumpMutex;
const bool pumpHeldAcrossFork = (holdAcrossFork(pumpMutex), true);
std::shared_ptr<std::function<void()>> installedPump;

// Milliseconds of the monotonic clock, in 32 bits like a tick count: the
// difference below is unsigned, so a wrap does no harm.
uint32_t tickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void pumpOnce() {
  std::shared_ptr<std::function<void()>> pump;
  {
    std::lock_guard<std::mutex> guard(pumpMutex);
    pump = installedPump;
  }
  if (pump && *pump) (*pump)();
}

} // namespace

void setMessagePump(std::function<void()> pump) {
  std::lock_guard<std::mutex> guard(pumpMutex);
  if (pump)
    installedPump = std::make_shared<std::function<void()>>(std::move(pump));
  else
    installedPump.reset();
}

void waitServingMessages(uint32_t timeoutMs, const std::atomic<bool> *stop) {
  const uint32_t start = tickCount();
  for (;;) {
    pumpOnce();
    if (stop != nullptr && stop->load()) return;
    if (static_cast<uint32_t>(tickCount() - start) > timeoutMs) return;
    sched_yield();
  }
}

} // namespace KeloCef
