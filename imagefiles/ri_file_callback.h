#pragma once

#include "imagefiles/ri_format.h"
#include "imagefiles/ri_info_map.h"
#include "imagefiles/ri_scene_info.h"

class PBufStream;

namespace KUtils {
class PagedBuffer;
}

// Receives the tags of a render image as a reader walks them, strictly in
// file order. For every tag filterTag is asked first (0 stop, 1 read, 2 skip),
// then the tag's own operations run. A false answer stops the read with that
// tag's error code. The records, paged buffers and streams handed over belong
// to the reader and live only during the call: keep a copy of what is needed.
//
// With the multi-threaded reader, filterTag for region tags and region itself
// run on worker threads, several at once; they must be safe to run
// concurrently. Regions of one channel that overlap still come one after the
// other in the file's order (a bucket stored again ends with its later copy).
// Every other call comes on the thread that reads.
class RIFileCallback {
public:
  virtual int filterTag(const TAGHEADER *tag) {
    (void)tag;
    return 1;
  }
  virtual bool resolution(int width, int height, float aspect) = 0;
  virtual bool channelCount(int count) = 0;
  // The flags of a channel entry, just before its channelInfo; bit
  // RIFormat::kChannelFlagNoOutput marks a channel that EXR output leaves out.
  virtual bool channelFlags(int index, uint32_t flags) {
    (void)index, (void)flags;
    return true;
  }
  virtual bool channelInfo(int index, int type, int aliasId, const char *name) = 0;
  virtual bool region(KUtils::PagedBuffer &data, int numPixels, int channelIndex, int x, int y, int width, int height,
                      int p5, int p6) = 0;
  virtual bool cameraInfo(const RICameraInfo *camera) {
    (void)camera;
    return true;
  }
  virtual bool keloInfo(RIInfoMap *pairs) {
    (void)pairs;
    return true;
  }
  virtual bool renderRegion(const RIRenderRegion *region) {
    (void)region;
    return true;
  }
  virtual bool preview(KUtils::PagedBuffer &pixels, int numPixels, int width, int height) {
    (void)pixels, (void)numPixels, (void)width, (void)height;
    return true;
  }
  // The callee owns its copy of the record.
  virtual bool sceneInfo(RISceneInfo info) {
    (void)info;
    return true;
  }
  // Never called by the reader: a callback that draws a preview answers with
  // the buffer that it fills.
  virtual void *previewBuffer() { return nullptr; }
  virtual bool stamp(PBufStream *data) {
    (void)data;
    return true;
  }
  // Called first with null to ask: true reads the note (a second call brings
  // its text; that answer is not used), false overwrites the stored note with
  // replacementNote in place.
  virtual bool note(const char *text) {
    (void)text;
    return true;
  }
  virtual const char *replacementNote() { return nullptr; }
  virtual bool overlayTexts(PBufStream *data) {
    (void)data;
    return true;
  }
  virtual bool keloSettings(PBufStream *data) {
    (void)data;
    return true;
  }
  virtual bool colorCorrections(PBufStream *data) {
    (void)data;
    return true;
  }

protected:
  // Callbacks are made on the stack by their users and never deleted through
  // this base.
  ~RIFileCallback() = default;
};
