#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/plugin.h"

namespace Kelo {

class KeloRenderer;

// One render element (an extra output pass of a renderer) with the facts the
// library gives about it.
class RenderElement {
public:
  // Asks the library about the plugin; InvalidRenderElementErr when it does
  // not know it.
  RenderElement(KeloRenderer *renderer, const Plugin &plugin);

  // The output format that goes with an element type.
  static int32_t formatCodeOf(int32_t type);

  KeloRenderer *renderer = nullptr;
  int64_t id = -1;
  std::string name;
  int32_t infoValue = 0;
  int32_t type = 0;
  int32_t formatCode = 0;
};

// The render elements of one renderer.
class RenderElements {
public:
  explicit RenderElements(KeloRenderer *renderer) : renderer(renderer) {}

  // Every element of a type, in the library's order; empty when there is none.
  std::vector<RenderElement> getAll(int32_t type);

  // Adds an element of a type (text1 and text2 are passed on; this system gives
  // null). InvalidRenderElementErr when the library makes none.
  RenderElement add(int32_t type, const char *text1, const char *text2);

  // getAll, and add when there is none yet.
  void ensure(int32_t type);

  KeloRenderer *renderer;
};

} // namespace Kelo
