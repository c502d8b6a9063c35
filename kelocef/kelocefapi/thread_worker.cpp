#include "kelocef/kelocefapi/thread_worker.h"

#include <pthread.h>

namespace KeloCef {

void ThreadWorker::startThread() {
  std::thread thread([this] { run(); });
  threadId = static_cast<uint64_t>(thread.native_handle());
  thread.detach();
}

} // namespace KeloCef
