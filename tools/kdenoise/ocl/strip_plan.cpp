/*
 * Cuts the image, or the chosen region of it, into horizontal strips that respect a device's
 * memory limits. planRegions first settles the memory budget and the area, then tries the
 * requested or automatic strip count, and falls back to a height derived from the budget if those
 * strips are too large. Inner rectangles tile the area without overlap, while the outer ones
 * overlap by filterMargin. When it answers 0, the caller's regions are left as they were.
 */
#include "tools/kdenoise/ocl/strip_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "utils/progress_callback.h"

int filterMargin(float radius, float noise, int autoRadius) {
  float r = radius;
  // The automatic radius grows with the square root of the noise and is at least 5: radius 10 at
  // noise 0.08 gives 20, so a margin of 22.
  if (autoRadius) r = std::sqrt(std::max(25.0f, radius * radius * noise / 0.02f));
  // No image is this tall: a larger margin would only overflow the int.
  return static_cast<int>(std::min(std::ceil(r), 1e8f)) + 2;
}

int planRegions(const DenoiseOptions &o, int buffersPerPixel, std::vector<DenoiseRegion> &regions, float noise,
                const OCLDeviceLimits &limits, int W, int H) {
  KUtils::ProgressCallback *log = o.progress;
  const int m = filterMargin(o.radius, noise, o.autoRadius);
  const double gib = 1073741824.0;
  uint64_t limit = limits.globalMemSize;
  double share = 0.75;
  // An explicit limit is used in full but capped at the device's memory; without one, a quarter is
  // left free, so 4 GiB gives 3 GiB usable.
  if (o.memLimit > 0.0001f) {
    if (log) log->debug("KDenoise: Setting memory limit to: %.5f GB", static_cast<double>(o.memLimit));
    limit = std::min(static_cast<uint64_t>(static_cast<double>(o.memLimit) * gib), limits.globalMemSize);
    share = 1.0;
  }
  const uint64_t usable = static_cast<uint64_t>(share * static_cast<double>(limit));
  const int bytesPerPixel = buffersPerPixel * 12;
  if (log) {
    log->debug("KDenoise: Image size: %dx%d", W, H);
    log->debug("KDenoise: Single RE mem usage: %.5f GB", static_cast<double>(W) * H * 12 / gib);
    log->debug("KDenoise: Device has %.2f gb global mem", static_cast<double>(limit) / gib);
    log->debug("KDenoise: Device has %.2f kb local mem", static_cast<double>(limits.localMemSize) / 1024.0);
    log->debug("KDenoise: Device has %d MCU", static_cast<int>(limits.computeUnits));
    log->debug("KDenoise: One pixel needs %d bytes", bytesPerPixel);
    const uint64_t p = bytesPerPixel > 0 ? limits.localMemSize / static_cast<uint64_t>(bytesPerPixel) : 0;
    log->debug("KDenoise: %d pixels fit in local mem", static_cast<int>(p));
    log->debug("KDenoise: Filter area width is %.2f pixels", std::sqrt(static_cast<double>(p)));
  }

  int cx = 0, cy = 0, cw = W, ch = H;
  if (o.useRegion) {
    // An origin outside the image falls back to 0, and the size is cut at the far edge.
    cx = o.regionX >= 0 && o.regionX < W ? o.regionX : 0;
    cy = o.regionY >= 0 && o.regionY < H ? o.regionY : 0;
    cw = std::min(cx + o.regionWidth, W) - cx;
    ch = std::min(cy + o.regionHeight, H) - cy;
  }
  // An empty area counts as success with no strips.
  if (cw <= 0 || ch <= 0) {
    regions.clear();
    return 1;
  }
  int n = o.strips;
  if (n == -1) {
    n = 30;
    if (cw > 3840 || ch > 2160) {
      // For 7680x4320 this gives 2 * 60 = 120 strips.
      n = static_cast<int>(std::max(1.0f, static_cast<float>(cw) / 3840.0f) * static_cast<float>(ch / 72));
      n = std::min(150, std::max(30, n));
    }
  }
  int stripHeight = ch, count = 1;
  uint64_t need = static_cast<uint64_t>(cw) * ch * 12;
  if (n > 0 && n <= ch) {
    if (log) log->debug("KDenoise: Trying to split image in %d strips", n);
    // Rounding the height down can add a strip: 1000 rows in 30 strips give height 33 and 31
    // strips, the last of 10 rows.
    stripHeight = static_cast<int>(std::floor(static_cast<float>(ch) / static_cast<float>(n)));
    count = static_cast<int>(std::ceil(static_cast<float>(ch) / static_cast<float>(stripHeight)));
    need = static_cast<uint64_t>(stripHeight + 2 * m) * static_cast<uint64_t>(cw + 2 * m) * 12;
  }
  if (need >= limits.maxAllocSize || need * static_cast<uint64_t>(buffersPerPixel) >= usable) {
    // Signed, because the margins may exceed the rows that fit.
    const int64_t rows =
        static_cast<int64_t>(usable / (static_cast<uint64_t>(bytesPerPixel) * static_cast<uint64_t>(cw))) - 2 * m;
    if (rows < 1) {
      if (log) log->warning("KDenoise: Cannot fit any region in memory!");
      return 0;
    }
    stripHeight = static_cast<int>(std::min<int64_t>(rows, ch));
    count = static_cast<int>(std::ceil(static_cast<float>(ch) / static_cast<float>(stripHeight)));
    // Checked again with the side margins included and clipped to the image.
    need =
        static_cast<uint64_t>(std::min(stripHeight + 2 * m, H)) * static_cast<uint64_t>(std::min(cw + 2 * m, W)) * 12;
    if (need >= limits.maxAllocSize || need * static_cast<uint64_t>(buffersPerPixel) >= usable) {
      if (log) log->warning("KDenoise: Cannot fit any region in memory!");
      return 0;
    }
  }
  if (log) {
    log->debug("KDenoise: Each image region needs: %.4f GB", static_cast<double>(need) / gib);
    log->debug("KDenoise: Image split in %d strips with size [%dx%d]", count, cw, stripHeight);
  }
  regions.clear();
  for (int k = 0; k < count; ++k) {
    DenoiseRegion r;
    const int y0 = cy + k * stripHeight;
    r.innerX0 = cx;
    r.innerX1 = std::min(cx + cw, W);
    r.innerY0 = y0;
    r.innerY1 = std::min(std::min(y0 + stripHeight, H), cy + ch);
    // With margin 12, inner rows 33 to 66 read rows 21 to 78; at the image's edges the margin is
    // cut off.
    r.x = std::max(cx - m, 0);
    r.y = std::max(y0 - m, 0);
    r.width = std::min(r.innerX1 + m, W) - r.x;
    r.height = std::min(r.innerY1 + m, H) - r.y;
    regions.push_back(r);
  }
  return 1;
}
