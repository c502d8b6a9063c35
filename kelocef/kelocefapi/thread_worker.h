#pragma once

#include <cstdint>
#include <thread>

// Base of the objects that own a thread of the bridge (the reply server's poll thread
// and the action client). The thread runs the object's run for the life of the
// process and is never joined.
namespace KeloCef {

class ThreadWorker {
public:
  virtual void run() = 0;
  virtual ~ThreadWorker() = default;

  // Starts the thread on this object; threadId is set once it exists.
  void startThread();

  uint64_t threadId = 0;
};

} // namespace KeloCef
