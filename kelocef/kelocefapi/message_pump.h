#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

// Waits of the bridge library keep the calling thread's window messages flowing.
// On this platform the window layer is a pump function installed by the library's
// start-up; until one is installed a pass pumps nothing.

namespace KeloCef {

// Installs the function that serves the calling thread's pending window messages
// (one pass); an empty function removes it.
void setMessagePump(std::function<void()> pump);

// Serves messages until *stop is set (when stop is given) or more than timeoutMs
// milliseconds have passed since the call, yielding between passes. A time-out of 0
// returns after the first pass in which the clock has moved on.
void waitServingMessages(uint32_t timeoutMs, const std::atomic<bool> *stop);

} // namespace KeloCef
