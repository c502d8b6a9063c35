#pragma once

// Previews of render images: an 8-bit RGB picture of a wanted size, from the
// preview stored in the file or, when it has none, drawn from the file's
// colour channel.

#include <cstdint>

#include "imagefiles/resample_region.h"
#include "imagefiles/ri_file_callback.h"
#include "imagefiles/ri_file_note.h"

// Copies the stored preview into the output, centred when it is smaller,
// cropped to its top-left corner when it is at least as large. The stored
// bytes keep their order.
class ReadPreviewCallback : public RIFileCallback {
public:
  ReadPreviewCallback(int width, int height, uint8_t *rgb, PreviewColorProcessor *processor);

  int filterTag(const TAGHEADER *tag) override;
  bool resolution(int width, int height, float aspect) override;
  bool channelCount(int) override { return true; }
  bool channelInfo(int, int, int, const char *) override { return true; }
  bool region(KUtils::PagedBuffer &, int, int, int, int, int, int, int, int) override { return true; }
  bool preview(KUtils::PagedBuffer &pixels, int numPixels, int width, int height) override;
  bool sceneInfo(RISceneInfo info) override;
  bool keloSettings(PBufStream *data) override;

  int imageWidth = 0, imageHeight = 0;
  int outWidth, outHeight;
  uint8_t *out;
  RISceneInfo scene;
  PreviewColorProcessor *processor;
  bool previewFound = false;
  int hasSettings = 0;
};

// Draws the regions of the colour channel onto the output, scaled from the
// file's resolution (on a canvas of the output's aspect with keepAspect);
// what no region covers keeps the background.
class MakePreviewCallback : public RIFileCallback {
public:
  MakePreviewCallback(int width, int height, uint8_t *rgb, bool keepAspect, const uint8_t background[3],
                      PreviewColorProcessor *processor);

  bool resolution(int width, int height, float aspect) override;
  bool channelCount(int) override { return true; }
  bool channelInfo(int index, int type, int aliasId, const char *name) override;
  bool region(KUtils::PagedBuffer &data, int numPixels, int channelIndex, int x, int y, int width, int height, int p5,
              int p6) override;
  bool sceneInfo(RISceneInfo info) override;
  void *previewBuffer() override { return out; }

  int canvasWidth = 0, canvasHeight = 0;
  int imageWidth = 0, imageHeight = 0;
  int outWidth, outHeight;
  uint8_t *out;
  bool keepAspect;
  int offsetX = 0, offsetY = 0;
  RISceneInfo scene;
  int colorChannel = -1;
  int colorAlias = 0;
  PreviewColorProcessor *processor;
};

// Fills rgb (width x height x 3 bytes) with the file's preview. info (may be
// null) gets the resolution, render time, settings flag and a copy of the
// scene name (new[], the caller frees it). True when the file was read
// without error; a file without a colour channel gives the background.
bool ReadRIFilePreview(const char *path, int width, int height, uint8_t *rgb, RIFileNoteInfo *info, bool keepAspect,
                       const uint8_t background[3], PreviewColorProcessor *processor);
