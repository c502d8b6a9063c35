#pragma once

// The live renderers by handle. Every entry point looks its handle up here, so a null, stale
// or made-up handle is refused instead of followed.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/renderer-sdk/renderer.h"

namespace KeloStandin {

class RendererRegistry {
public:
  static KeloRendererHandle add(std::shared_ptr<Renderer> renderer);
  static std::shared_ptr<Renderer> find(KeloRendererHandle handle);
  static std::shared_ptr<Renderer> remove(KeloRendererHandle handle);
  static std::size_t count();
  // The handle at index in creation order (handles count up); null past the last.
  static KeloRendererHandle at(int index);
  // The live renderer made last whose creation flags word is flags, or null.
  static KeloRendererHandle newestWithFlags(uint32_t flags);
};

} // namespace KeloStandin
