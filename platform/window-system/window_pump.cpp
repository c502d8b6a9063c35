#include "platform/window-system/window_system.h"

#include <atomic>

namespace {
std::atomic<uint64_t> pumpPasses{0};
} // namespace

extern "C" void keloWindowPump()
{
    pumpPasses.fetch_add(1, std::memory_order_relaxed);
}

extern "C" uint64_t keloWindowPumpCount()
{
    return pumpPasses.load(std::memory_order_relaxed);
}
