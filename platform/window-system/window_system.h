#pragma once

#include <cstdint>

// The window layer shared by the bridge library and the host plug-in. On this
// platform there are no native windows to serve: a pump pass runs what is due on the
// calling thread (nothing yet) and is counted, so that tests can see that every wait
// keeps the calling thread's messages flowing.
extern "C" {

// One pass over the calling thread's pending window messages.
__attribute__((visibility("default"))) void keloWindowPump();

// How many passes have run in this process, on any thread.
__attribute__((visibility("default"))) uint64_t keloWindowPumpCount();
}
