/*
 * Carries the render and crop region across a reset of the library's renderer. A reset first
 * copies both rectangles into one saved record, and applyRenderRegion later writes that record
 * into the renderer it is given. The record is a single static shared by these functions, so the
 * save has to come before the reset.
 */
#include "plugin/render_region.h"

#include "plugin/plugin_renderer.h"
#include "sdk/kelo_exception.h"
#include "sdk/sdk_library.h"

namespace KeloPlugin {

namespace {

bool readRegion(const Kelo::KeloRenderer &renderer, RegionState &region) {
  // A KeloException from either getter ends here as false; fields filled before it may already
  // hold new values.
  try {
    renderer.getRenderRegion(region.x, region.y, region.width, region.height);
    return renderer.getCropRegion(region.sourceWidth, region.sourceHeight, region.cropX, region.cropY, region.cropWidth,
                                  region.cropHeight);
  } catch (const Kelo::KeloException &) {
    return false;
  }
}

} // namespace

RegionState &savedRegion() {
  static RegionState region;
  return region;
}

bool saveRenderRegion(RegionState &region) { return readRegion(ensureRendererOrRaise(), region); }

void applyRenderRegion(Kelo::KeloRenderer &renderer) {
  const RegionState &region = savedRegion();
  // A negative x means that nothing was saved, so the renderer keeps the region it has.
  if (!region.isSet()) return;
  Kelo::Kelo_KeloRenderer_setRenderRegion(renderer.getHandle(), region.x, region.y, region.width, region.height);
  Kelo::Kelo_KeloRenderer_setCropRegion(renderer.getHandle(), region.sourceWidth, region.sourceHeight, region.cropX,
                                        region.cropY, region.cropWidth, region.cropHeight);
}

void resetRendererKeepingRegion() {
  Kelo::KeloRenderer *renderer = pluginRenderer();
  if (renderer == nullptr) return;
  // The renderer is there, so the save reads it and never has to make one.
  saveRenderRegion(savedRegion());
  Kelo::Kelo_KeloRenderer_reset(renderer->getHandle(), 0);
}

Kelo::KeloRenderer *ensureRenderer() {
  if (Kelo::KeloRenderer *renderer = pluginRenderer()) {
    resetRendererKeepingRegion();
    return renderer;
  }
  return createRendererIfMissing();
}

} // namespace KeloPlugin
