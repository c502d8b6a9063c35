/*
 * Produces an 8-bit picture of a wanted size in at most two passes over a render file's tags.
 * ReadRIFilePreview first runs a callback that copies a stored preview; when none turned up, it
 * reads the same open file again with a callback that draws the colour channel's regions over a
 * background. Both callbacks also collect the resolution and scene information that fill the
 * caller's record. The drawing pass relies on the resolution and the channel list arriving before
 * the first region, because region uses the canvas, offsets and channel index they set.
 */
#include "imagefiles/ri_preview.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/ri_file.h"

using namespace RIFormat;

namespace {

uint8_t previewByte(float v) {
  if (std::isnan(v)) return 0;
  return static_cast<uint8_t>(std::floor(std::min(std::max(v * 256.0f, 0.0f), 255.0f)));
}

// Needs a non-null name, which fillInfo checks. The copy has to outlive the callback, whose scene
// record frees its own name.
char *copyName(const char *name) {
  const size_t n = std::strlen(name);
  char *copy = new char[n + 1];
  std::memcpy(copy, name, n + 1);
  return copy;
}

// A null or empty scene name leaves info->sceneName as it was.
void fillInfo(RIFileNoteInfo *info, int width, int height, const RISceneInfo &scene) {
  info->width = width;
  info->height = height;
  info->renderTime = static_cast<int>(scene.renderTime);
  if (scene.sceneName && scene.sceneName[0]) info->sceneName = copyName(scene.sceneName);
}

} // namespace

ReadPreviewCallback::ReadPreviewCallback(int width, int height, uint8_t *rgb, PreviewColorProcessor *processor)
    : outWidth(width), outHeight(height), out(rgb), processor(processor) {}

// Gives 1 for the four tag kinds whose handlers record something in this class.
int ReadPreviewCallback::filterTag(const TAGHEADER *tag) {
  switch (tag->type) {
  case TAG_RESOLUTION:
  case TAG_PREVIEW:
  case TAG_SCENE_INFO:
  case TAG_KELO_SETTINGS: return 1;
  default: return 2;
  }
}

bool ReadPreviewCallback::resolution(int width, int height, float) {
  imageWidth = width;
  imageHeight = height;
  return true;
}

// previewFound is set before any check, so a preview refused here still keeps ReadRIFilePreview
// from drawing one.
bool ReadPreviewCallback::preview(KUtils::PagedBuffer &pixels, int numPixels, int w, int h) {
  previewFound = true;
  if (!out || outWidth <= 0 || outHeight <= 0) return true;
  // The product is taken in 64 bits so that large sizes cannot wrap; the sign tests are needed
  // because two negative sides give a positive product.
  if (static_cast<int64_t>(w) * h > numPixels || w < 0 || h < 0) return false;
  int dx = 0, dy = 0;
  // A 100 x 50 preview in a 200 x 200 output gets dx 50 and dy 75. If just one side is smaller,
  // the other offset is negative and that side is cropped around its centre.
  if (w < outWidth || h < outHeight) {
    dx = (outWidth - w) / 2;
    dy = (outHeight - h) / 2;
  }
  for (int i = 0; i < outHeight; ++i) {
    uint8_t *o = out + static_cast<int64_t>(i) * outWidth * 3;
    for (int j = 0; j < outWidth; ++j, o += 3) {
      if (j < dx || j >= w + dx || i < dy || i >= h + dy) {
        o[0] = o[1] = o[2] = 0;
        continue;
      }
      const uint8_t *p = static_cast<const uint8_t *>(pixels.getElement((j - dx) + (i - dy) * w));
      if (!processor) {
        o[0] = p[0], o[1] = p[1], o[2] = p[2];
        continue;
      }
      // The processor gets the three bytes in reverse order and changes them in place, so the
      // results are written back in reverse too.
      float c[3] = {p[2] * 0.00390625f, p[1] * 0.00390625f, p[0] * 0.00390625f};
      processor->process(c, nullptr, 1, j, i, 0);
      o[2] = previewByte(c[0]);
      o[1] = previewByte(c[1]);
      o[0] = previewByte(c[2]);
    }
  }
  return true;
}

bool ReadPreviewCallback::sceneInfo(RISceneInfo info) {
  scene = info;
  return true;
}

// Notes just that the tag is present; the stream is not read.
bool ReadPreviewCallback::keloSettings(PBufStream *) {
  hasSettings = 1;
  return true;
}

// The background is laid down here, before any region is drawn, and the pointer is not kept.
MakePreviewCallback::MakePreviewCallback(int width, int height, uint8_t *rgb, bool keepAspect,
                                         const uint8_t background[3], PreviewColorProcessor *processor)
    : outWidth(width), outHeight(height), out(rgb), keepAspect(keepAspect), processor(processor) {
  if (!out || width <= 0 || height <= 0) return;
  const int64_t n = static_cast<int64_t>(width) * height;
  for (int64_t i = 0; i < n; ++i) std::memcpy(out + i * 3, background, 3);
}

bool MakePreviewCallback::resolution(int width, int height, float) {
  imageWidth = width;
  imageHeight = height;
  canvasWidth = width;
  canvasHeight = height;
  offsetX = offsetY = 0;
  if (!keepAspect || outWidth <= 0 || outHeight <= 0) return true;
  // Canvases that an int cannot hold keep the image's own size.
  const int64_t tallHeight = static_cast<int64_t>(width) * outHeight / outWidth;
  const int64_t wideWidth = static_cast<int64_t>(height) * outWidth / outHeight;
  // A 1920 x 1080 image for a 100 x 100 output gets a canvas 1920 high and offsetY 420, leaving
  // equal bands above and below.
  if (tallHeight > height && tallHeight <= INT_MAX) {
    canvasHeight = static_cast<int>(tallHeight);
    offsetY = (canvasHeight - height) / 2;
  } else if (wideWidth > width && wideWidth <= INT_MAX) {
    canvasWidth = static_cast<int>(wideWidth);
    offsetX = (canvasWidth - width) / 2;
  }
  return true;
}

// If several channels match, the last one wins; its alias is kept for resampleRegion.
bool MakePreviewCallback::channelInfo(int index, int, int aliasId, const char *) {
  if (aliasId == 1 || aliasId == kAliasColor) {
    colorChannel = index;
    colorAlias = aliasId;
  }
  return true;
}

bool MakePreviewCallback::region(KUtils::PagedBuffer &data, int, int channelIndex, int x, int y, int width, int height,
                                 int, int) {
  if (channelIndex != colorChannel || colorChannel < 0) return true;
  static const uint8_t kAll[3] = {255, 255, 255};
  PreviewColorProcessor *processors[1] = {processor};
  // A colour channel stored with fewer than three floats is refused there
  // and leaves the background.
  resampleRegion(1, CHANNEL_RGB, colorAlias, &data, nullptr, canvasWidth, canvasHeight, x + offsetX, y + offsetY, width,
                 height, out, outWidth, outHeight, kAll, kResampleClamp, processor ? processors : nullptr,
                 processor ? 1 : 0, 0);
  return true;
}

bool MakePreviewCallback::sceneInfo(RISceneInfo info) {
  scene = info;
  return true;
}

bool ReadRIFilePreview(const char *path, int width, int height, uint8_t *rgb, RIFileNoteInfo *info, bool keepAspect,
                       const uint8_t background[3], PreviewColorProcessor *processor) {
  if (!path || !rgb || width <= 0 || height <= 0 || !background) return false;
  RIFile file;
  if (file.Open(path, nullptr).isError()) return false;
  int rc;
  {
    ReadPreviewCallback stored(width, height, rgb, processor);
    rc = file.readTags(&stored);
    // Copied before the branch because the drawing callback does not record settings.
    if (info) info->hasSettings = stored.hasSettings;
    if (stored.previewFound) {
      if (info) fillInfo(info, stored.imageWidth, stored.imageHeight, stored.scene);
      return rc == 0;
    }
  }
  MakePreviewCallback drawn(width, height, rgb, keepAspect, background, processor);
  rc = file.readTags(&drawn);
  file.Close();
  if (info) {
    // A failed drawing pass zeroes the size, whereas the stored route fills info whatever rc is.
    if (rc != 0) {
      info->width = info->height = 0;
    } else {
      fillInfo(info, drawn.imageWidth, drawn.imageHeight, drawn.scene);
    }
  }
  return rc == 0;
}
