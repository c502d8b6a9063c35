#pragma once

// Declares every entry point of the shared list with C linkage and default visibility. A
// definition whose signature differs from the list fails to compile, so the library and the
// binding cannot drift apart.

#include "sdk/sdk_abi.h"

extern "C" {
#define KELO_SDK_ENTRY(ret, name, params, args) __attribute__((visibility("default"))) ret name params;
#include "sdk/sdk_entry_points.h"
}
