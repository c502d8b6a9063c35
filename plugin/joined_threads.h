#pragma once

#include <thread>
#include <utility>
#include <vector>

namespace KeloPlugin {

// Threads that are all joined when the group ends, on every way out: also when starting a
// later one throws, since a thread destroyed while still joinable ends the process.
class JoinedThreads {
public:
  JoinedThreads() = default;
  JoinedThreads(const JoinedThreads &) = delete;
  JoinedThreads &operator=(const JoinedThreads &) = delete;
  ~JoinedThreads() { join(); }

  // Starts f on a new thread; what starting throws passes on, and the threads already
  // running stay in the group.
  template <class F> void start(F &&f) { threads_.emplace_back(std::forward<F>(f)); }

  void join() {
    for (auto &t : threads_)
      if (t.joinable()) t.join();
  }

private:
  std::vector<std::thread> threads_;
};

} // namespace KeloPlugin
