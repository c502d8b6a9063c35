#pragma once

// The progress tracker's messages as a test receives them in place of the interface: the
// tracker's sink appends them (from whichever thread sends), the test reads a copy.
#include <mutex>
#include <string>
#include <vector>

namespace progresstest {

class SentMessages {
public:
  static void record(const std::string &json, void *user) {
    auto *self = static_cast<SentMessages *>(user);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->messages_.push_back(json);
  }

  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }

private:
  mutable std::mutex lock_;
  std::vector<std::string> messages_;
};

} // namespace progresstest
