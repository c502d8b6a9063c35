#pragma once

#include <cstdint>

#include "sdk/kelo_renderer.h"

// The render and crop region of the plug-in's renderer, kept across renderer resets: a
// reset saves it, the next render start writes it back, a new image size forgets it.
namespace KeloPlugin {

// The region exactly as the library reported it: the render region, then the crop
// region's source size and rectangle. Unset while x is negative.
struct RegionState {
  int32_t x = -1, y = -1, width = -1, height = -1;
  int32_t sourceWidth = -1, sourceHeight = -1;
  float cropX = -1.0f, cropY = -1.0f, cropWidth = -1.0f, cropHeight = -1.0f;

  bool isSet() const { return x >= 0; }
  void unset() { *this = RegionState(); }
};

// The plug-in's saved region.
RegionState &savedRegion();

// Reads the renderer's render and crop region into the record (making the renderer when
// there is none; StandardError "Could not get instance of KeloRenderer" when none can be
// made). The result is the crop read's success.
bool saveRenderRegion(RegionState &region);

// Writes a set saved region back into the renderer: render region, then crop region.
void applyRenderRegion(Kelo::KeloRenderer &renderer);

// When the plug-in has a renderer: saves its region (saveRenderRegion into the saved
// region) and resets the library's instance; the object and its notifications stay.
void resetRendererKeepingRegion();

// The renderer that an export starts from: an existing one reset (its region saved), else
// a new one. Null when none can be made.
Kelo::KeloRenderer *ensureRenderer();

} // namespace KeloPlugin
