#pragma once

// Shared opening of the renderer-level entry points: find the renderer of handle `h` (a
// failure result for a null or unknown handle) and hold its lock for the rest of the call.

#include <mutex>

#include "platform/renderer-sdk/call_recorder.h"
#include "platform/renderer-sdk/entry_points.h"
#include "platform/renderer-sdk/renderer_registry.h"

#define KELO_STANDIN_LOCKED_RENDERER(failValue)                                                                        \
  auto r = ::KeloStandin::RendererRegistry::find(h);                                                                   \
  if (!r) return failValue;                                                                                            \
  std::lock_guard<std::mutex> lock(r->mutex)

#define KELO_STANDIN_LOCKED_RENDERER_VOID()                                                                            \
  auto r = ::KeloStandin::RendererRegistry::find(h);                                                                   \
  if (!r) return;                                                                                                      \
  std::lock_guard<std::mutex> lock(r->mutex)
