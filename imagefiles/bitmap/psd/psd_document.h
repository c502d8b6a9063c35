#pragma once

// One Photoshop file being loaded: its header, palette, layer records and
// tree, the merged image, the alpha-channel names, and the canvas that the
// result is composited into. Lives for one LoadPSDFile call.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "imagefiles/bitmap/psd/psd_channels.h"
#include "imagefiles/bitmap/psd/psd_stream.h"

struct PsdLayerMask {
  PsdRect rect;
  uint8_t defaultColour = 0; // 0 or 255, the value outside rect
  uint8_t disabled = 0;
  uint8_t inverted = 0;
  PsdChannel *plane = nullptr; // set when the layer's pixels are loaded
};

struct PsdLayer {
  std::vector<PsdChannel> channels;
  PsdRect rect;   // what the planes cover
  PsdRect bounds; // a group's content, a canvas's extent
  char blendKey[4] = {'n', 'o', 'r', 'm'};
  uint8_t opacity = 255;
  uint8_t visible = 1;
  uint8_t clipping = 0;
  PsdString name;
  int32_t kind = 0; // 0 layer, 1 group, 2 end-of-group marker
  PsdLayer *parent = nullptr;
  std::vector<PsdLayer *> children; // bottom-most first
  std::unique_ptr<PsdLayerMask> mask;

  bool hasKey(const char *key) const { return std::equal(blendKey, blendKey + 4, key); }
  // Frees the planes (the mask's plane pointer with them).
  void freePlanes() {
    channels.clear();
    if (mask) mask->plane = nullptr;
  }
};

// Internal result codes are the library's ImgErrorCode values.
struct PsdDocument {
  ~PsdDocument() {
    if (stream) std::fclose(stream);
  }

  // header
  uint16_t channelCount = 0;
  uint32_t height = 0, width = 0;
  uint16_t depth = 0;
  uint16_t mode = 0;

  std::vector<PsdLayer> layers; // file order: the first is the bottom-most
  std::vector<uint8_t> palette; // 768 bytes or empty
  PsdLayer merged;
  std::vector<PsdString> alphaNames;
  // The layer count is stored negative: the first alpha channel of the merged image is the
  // merged result's transparency.
  bool mergedTransparency = false;
  PsdLayer canvas;
  // The picture is the merged image's first three planes, opaque (no canvas was made).
  bool mergedRgb = false;
  // With mergedRgb, run-length rows of the merged image may stay in the file, to be
  // decoded a row at a time: where they start, and every row's length (all channels).
  uint64_t mergedRowsStart = 0;
  std::vector<uint16_t> mergedRowCounts;
  FILE *stream = nullptr;
  uint64_t fileSize = 0;
  // A layer channel the file does not hold whole (loadLayerPixels): the picture is refused.
  bool damagedChannel = false;

  const uint8_t *paletteOrNull() const { return palette.empty() ? nullptr : palette.data(); }
};

// Layer records (psd_layers.cpp). Each answers 0 or an ImgErrorCode (2 short
// read, 3 bad structure).
int readLayerAndMaskInfo(FILE *stream, PsdDocument &doc);
int readLayerInfo(FILE *stream, PsdDocument &doc);
void buildLayerTree(PsdDocument &doc);
// The largest layer, mask or group area accepted: the image's area plus
// what the file's bytes could fill.
int64_t psdMaxLayerArea(const PsdDocument &doc);
// False when the bounds of the group or of a group inside it are larger
// than maxArea or the library's image cap.
bool computeGroupBounds(PsdLayer &group, int64_t maxArea);
void loadLayerPixels(PsdLayer &layer, PsdDocument &doc);
float maskValue(const PsdLayer &layer, int y, int x);
float effectiveMaskValue(const PsdLayer &layer, int y, int x);

// Compositing (psd_compose.cpp).
void initCanvas(PsdDocument &doc, const PsdRect &r);
void expandCanvasToImage(PsdDocument &doc);
void compositeLayer(PsdDocument &doc, PsdLayer &layer, PsdLayer &dst);
void compositeGroup(PsdDocument &doc, PsdLayer &group, PsdLayer &dst);
