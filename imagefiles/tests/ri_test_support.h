#pragma once

// Shared by the render-image tests and the dump helper: deterministic channel
// content, writers of complete files in the orders the system uses, and a
// callback that records every call as one text line.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_channel_callback.h"
#include "imagefiles/region_data.h"
#include "imagefiles/ri_file.h"
#include "utils/buf_stream.h"
#include "utils/mem_stream.h"

namespace ritest {

inline std::string hex(const void *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  const unsigned char *p = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

inline std::string hexText(const char *text) { return text ? hex(text, std::strlen(text)) : std::string(); }

// The value of component k of pixel i of channel c; integer channels hold
// c * 100000 + i. The Python test knows the same rule.
inline float pixelValue(int c, int i, int k) { return static_cast<float>(c * 100000 + i * 4 + k) * 0.5f; }

inline int bytesPerPixel(int type) {
  uint32_t tag;
  int bpp = 0;
  channelTypeLayout(type, &tag, &bpp);
  return bpp;
}

// Fills a store of width x height pixels of channel c with the rule above;
// pixel i counts from the region's first pixel.
inline void fillStore(KUtils::PagedBuffer &store, int c, int type, int width, int height) {
  int bpp = bytesPerPixel(type);
  int n = width * height;
  store.resize(n, bpp, RIFormat::kPageBytes, width);
  for (int i = 0; i < n; ++i) {
    char *p = static_cast<char *>(store.getElement(i));
    if (type == RIFormat::CHANNEL_INT) {
      int32_t v = c * 100000 + i;
      std::memcpy(p, &v, 4);
    } else {
      for (int k = 0; k < bpp / 4; ++k) {
        float v = pixelValue(c, i, k);
        std::memcpy(p + 4 * k, &v, 4);
      }
    }
  }
}

struct ChannelDef {
  int type;
  int alias;
  int flags;
  const char *name;
  bool hasPixels;
};

// One of every channel type, a channel without pixels and a name longer
// than the 63 characters that the format keeps.
inline const std::vector<ChannelDef> &allChannels() {
  static const std::vector<ChannelDef> defs = {
      {2, 126, 0, "RGB color", true},
      {1, 125, 0, "Alpha", true},
      {3, 1000, 2, "UV coordinates", true},
      {4, 114, 0, "RenderID", true},
      {5, 123, 0, "Normal", true},
      {6, 1001, 0, "RGBA beauty", true},
      {2, 101, 0, "Diffuse without pixels", false},
      {1, 117, 8, "ZDepth channel with a name much longer than the sixty-three characters kept", true},
  };
  return defs;
}

// Channel stores of one region band, kept alive with the region.
struct Band {
  KUtils::KLRegionData region;
  std::vector<std::unique_ptr<KUtils::PagedBuffer>> stores;

  Band(const std::vector<ChannelDef> &defs, int x0, int y0, int x1, int y1) {
    region.setRect(x0, y0, x1, y1);
    for (size_t c = 0; c < defs.size(); ++c) {
      KUtils::PagedBuffer *store = nullptr;
      if (defs[c].hasPixels) {
        stores.emplace_back(new KUtils::PagedBuffer(1, RIFormat::kPageBytes));
        store = stores.back().get();
        fillStore(*store, static_cast<int>(c), defs[c].type, x1 - x0, y1 - y0);
      }
      region.addChannel(defs[c].type, defs[c].name, defs[c].alias, defs[c].flags, store);
    }
  }
};

// A memory stream that takes only `budget` bytes, then reports a full disk.
class FullDiskStream : public PMemStream {
public:
  explicit FullDiskStream(int64_t budget) : PMemStream(4096), budget(budget) {}
  int write(const void *data, int length, int *written) override {
    int take = static_cast<int>(std::min<int64_t>(length, std::max<int64_t>(budget, 0)));
    PMemStream::write(data, take, written);
    budget -= take;
    return take < length ? 28 : 0;
  }
  int64_t budget;
};

// A channel description for the table form of WTChannelInfo.
class DescribedChannel : public KUtils::RegionChannelCallback {
public:
  explicit DescribedChannel(const ChannelDef &s) : def(s) {}
  int getType() override { return def.type; }
  int getAliasId() override { return def.alias; }
  const char *getName() override { return def.name; }
  int getFlags() override { return def.flags; }

private:
  ChannelDef def;
};

inline RICameraInfo sampleCamera() {
  RICameraInfo cam;
  std::memset(&cam, 0, sizeof cam);
  for (int i = 0; i < 16; ++i) cam.transform[i] = 0.25f * static_cast<float>(i) - 1.0f;
  cam.projection = 3;
  cam.aperture = 36.0f;
  cam.fov = 0.785f;
  cam.targetDistance = 200.0f;
  cam.nearRange = 1.0f;
  cam.farRange = 1000.0f;
  cam.nearClip = 0.1f;
  cam.farClip = 1e6f;
  cam.focalLength = 50.0f;
  cam.fNumber = 8.0f;
  return cam;
}

// Set by tests that make writes fail on purpose, to keep their log short.
inline bool quietChecks = false;

constexpr int kWidth = 37;
constexpr int kHeight = 23;

#define RI_CHECK(expr)                                                                                                 \
  do {                                                                                                                 \
    KUtils::ErrorChain err_ = (expr);                                                                                  \
    if (err_.isError()) {                                                                                              \
      if (!quietChecks) std::fprintf(stderr, "%s failed: %s\n", #expr, err_.getText().ptr());                          \
      return false;                                                                                                    \
    }                                                                                                                  \
  } while (0)

// The image writer's saver order: resolution, render region, tile info,
// channel list from descriptions, camera, scene info, the regions (channels
// from last to first), info pairs, table.
inline bool writeSaverOrder(RIFile &file, const char *path, PStream *stream = nullptr) {
  const auto &defs = allChannels();
  RI_CHECK(file.Create(path, stream));
  RI_CHECK(file.WriteHeader(32));
  RI_CHECK(file.WTResolution(kWidth, kHeight, 1.0f));
  RIRenderRegion rr{0, 0, 0, kWidth, kHeight};
  RI_CHECK(file.WTRenderRegion(&rr));
  RI_CHECK(file.WTTileInfo(16, 16, 0));
  std::vector<std::unique_ptr<DescribedChannel>> descriptions;
  RIChannelTable table;
  for (const auto &s : defs) {
    descriptions.emplace_back(new DescribedChannel(s));
    table.append(descriptions.back().get());
  }
  RI_CHECK(file.WTChannelInfo(&table));
  RICameraInfo cam = sampleCamera();
  RI_CHECK(file.WTCameraInfo(&cam));
  RISceneInfo info;
  info.renderTime = 12345;
  info.setSceneName("Living room");
  RI_CHECK(file.WTSceneInfo(&info));
  Band band(defs, 0, 0, kWidth, kHeight);
  RI_CHECK(file.WTRegion(&band.region, -1, 0, 0));
  RIInfoMap pairs;
  initInfoMapWithBuildInfo(pairs);
  insertInfoPair(pairs, "renderer", "Kelo 4");
  insertInfoPair(pairs, "empty", "");
  insertInfoPair(pairs, "samples", "256");
  RI_CHECK(file.WTKeloInfo(&pairs));
  RI_CHECK(file.Close());
  return true;
}

// The denoiser's order: resolution, channel list from the region, render
// region, regions, table.
inline bool writeDenoiserOrder(RIFile &file, const char *path, PStream *stream = nullptr) {
  std::vector<ChannelDef> defs = {{2, 126, 0, "RGB color", true}};
  RI_CHECK(file.Create(path, stream));
  RI_CHECK(file.WriteHeader(32));
  RI_CHECK(file.WTResolution(kWidth, kHeight, 1.0f));
  Band band(defs, 0, 0, kWidth, kHeight);
  RI_CHECK(file.WTChannelInfo(&band.region));
  RIRenderRegion rr{0, 0, 0, kWidth, kHeight};
  RI_CHECK(file.WTRenderRegion(&rr));
  RI_CHECK(file.WTRegion(&band.region, -1, 0, 0));
  RI_CHECK(file.Close());
  return true;
}

// Every tag type: two region bands, the per-type writers, a preview and
// every blob and text tag. Closes the file unless told not to.
inline bool writeEverything(RIFile &file, const char *path, bool close, PStream *stream = nullptr) {
  const auto &defs = allChannels();
  RI_CHECK(file.Create(path, stream));
  RI_CHECK(file.WriteHeader(32));
  RI_CHECK(file.WTResolution(kWidth, kHeight, 1.5f));
  RI_CHECK(file.WTTileInfo(32, 12, 1));
  Band top(defs, 0, 0, kWidth, 12);
  RI_CHECK(file.WTChannelInfo(&top.region));
  RI_CHECK(file.WTRegion(&top.region, -1, 7, 9));
  Band bottom(defs, 0, 12, kWidth, kHeight);
  RI_CHECK(file.WTRegion(&bottom.region, -1, 0, 0));
  // The per-type writers over small corner regions of channels 1..4.
  KUtils::PagedBuffer f1(1, 64), f2(1, 64), f3(1, 64), fi(1, 64);
  fillStore(f1, 1, 1, 5, 4);
  fillStore(f2, 2, 3, 5, 4);
  fillStore(f3, 4, 5, 5, 4);
  fillStore(fi, 3, 4, 5, 4);
  RI_CHECK(file.WTFloat(&f1, 1, 30, 17, 5, 4, 1, 2, 1));
  RI_CHECK(file.WT2Float(&f2, 3, 30, 17, 5, 4, 0, 0, 2));
  RI_CHECK(file.WTInt(&fi, 4, 30, 17, 5, 4, 0, 0, 3));
  RI_CHECK(file.WT3Float(&f3, 5, 30, 17, 5, 4, 0, 0, 4));
  std::vector<float> plain(5 * 4 * 3);
  for (int i = 0; i < 20; ++i)
    for (int k = 0; k < 3; ++k) plain[i * 3 + k] = pixelValue(0, i, k);
  RI_CHECK(file._WT3Float(plain.data(), 2, 0, 0, 5, 4, 0, 0, 0));
  RICameraInfo cam = sampleCamera();
  RI_CHECK(file.WTCameraInfo(&cam));
  RIRenderRegion rr{-1, 3, 4, 20, 10};
  RI_CHECK(file.WTRenderRegion(&rr));
  unsigned char preview[6 * 4 * 3];
  for (size_t i = 0; i < sizeof preview; ++i) preview[i] = static_cast<unsigned char>(i * 7);
  RI_CHECK(file.WTPreview(preview, 6, 4));
  RISceneInfo noName;
  noName.renderTime = 99;
  RI_CHECK(file.WTSceneInfo(&noName));
  RI_CHECK(file.WTStamp("stamp-bytes\0x", 13));
  RI_CHECK(file.WTNote("A note about this render."));
  RI_CHECK(file.WTStampText("Frame %frame"));
  RI_CHECK(file.WTOverlayTexts("\x01\x02overlay", 9));
  RI_CHECK(file.WTKeloSettings("<settings/>", 11));
  RI_CHECK(file.WTColorCorrections("cc\0\0\x7f", 5));
  RI_CHECK(file.WTExtraAttributes("ignored=1"));
  RIInfoMap pairs;
  initInfoMapWithBuildInfo(pairs);
  std::string longName(300, 'n');
  insertInfoPair(pairs, longName.c_str(), "cut name");
  insertInfoPair(pairs, "host", "render-node-3");
  RI_CHECK(file.WTKeloInfo(&pairs));
  if (close) RI_CHECK(file.Close());
  return true;
}

// Appends to a closed file: a note and one more region, then a new table.
inline bool appendNoteAndRegion(RIFile &file, const char *path, PStream *stream = nullptr) {
  RI_CHECK(file.Append(path, stream));
  if (file.readInfoTags() != 0) return false;
  RI_CHECK(file.WTNote("appended note"));
  KUtils::PagedBuffer extra(1, 64);
  fillStore(extra, 0, 2, 3, 2);
  RI_CHECK(file.WTChan(&extra, 0, 2, 1, 2, 3, 2, 0, 0));
  RI_CHECK(file.Close());
  return true;
}

#undef RI_CHECK

// Records every callback call as one line, in the same text form as the
// Python reader's trace. Thread-safe, so the multi-threaded reader can use
// it; region lines then arrive in any order among themselves.
class RecordingCallback : public RIFileCallback {
public:
  std::vector<std::string> lines;
  bool recordFilter = false;
  std::mutex mutex;

  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::move(line));
  }

  int filterTag(const TAGHEADER *tag) override {
    if (recordFilter) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "filterTag %x", tag->type);
      add(buf);
    }
    return 1;
  }
  bool resolution(int width, int height, float aspect) override {
    uint32_t bits;
    std::memcpy(&bits, &aspect, 4);
    char buf[64];
    std::snprintf(buf, sizeof buf, "resolution %d %d %08x", width, height, bits);
    add(buf);
    return true;
  }
  bool channelCount(int count) override {
    add("channelCount " + std::to_string(count));
    return true;
  }
  bool channelInfo(int index, int type, int aliasId, const char *name) override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "channelInfo %d %d %d ", index, type, aliasId);
    add(buf + hexText(name));
    return true;
  }
  bool region(KUtils::PagedBuffer &data, int numPixels, int channelIndex, int x, int y, int width, int height, int p5,
              int p6) override {
    std::vector<char> bytes(static_cast<size_t>(numPixels) * data.getElementSize());
    if (numPixels) data.copyTo(bytes.data(), numPixels);
    char buf[128];
    std::snprintf(buf, sizeof buf, "region %d %d %d %d %d %d %d %d ", numPixels, channelIndex, x, y, width, height, p5,
                  p6);
    add(buf + hex(bytes.data(), bytes.size()));
    return true;
  }
  bool cameraInfo(const RICameraInfo *camera) override {
    add("cameraInfo " + hex(camera, sizeof *camera));
    return true;
  }
  bool keloInfo(RIInfoMap *pairs) override {
    std::vector<std::string> items;
    for (auto it = pairs->begin(); it != pairs->end(); ++it)
      items.push_back(hexText(infoKeyText(it)) + "=" + hexText(infoValueText(it)));
    std::sort(items.begin(), items.end());
    std::string line = "keloInfo " + std::to_string(items.size());
    for (const auto &item : items) line += " " + item;
    add(line);
    return true;
  }
  bool renderRegion(const RIRenderRegion *r) override {
    char buf[96];
    std::snprintf(buf, sizeof buf, "renderRegion %d %d %d %d %d", r->kind, r->left, r->top, r->width, r->height);
    add(buf);
    return true;
  }
  bool preview(KUtils::PagedBuffer &pixels, int numPixels, int width, int height) override {
    std::vector<char> bytes(static_cast<size_t>(numPixels) * 3);
    if (numPixels) pixels.copyTo(bytes.data(), numPixels);
    char buf[64];
    std::snprintf(buf, sizeof buf, "preview %d %d %d ", numPixels, width, height);
    add(buf + hex(bytes.data(), bytes.size()));
    return true;
  }
  bool sceneInfo(RISceneInfo info) override {
    add("sceneInfo " + std::to_string(info.renderTime) + " " + hexText(info.sceneName));
    return true;
  }
  static std::string blob(PBufStream *data) {
    data->open();
    std::string bytes(static_cast<size_t>(data->size()), '\0');
    int got = 0;
    if (!bytes.empty()) data->read(bytes.data(), static_cast<int>(bytes.size()), &got);
    data->close();
    return hex(bytes.data(), bytes.size());
  }
  bool stamp(PBufStream *data) override {
    add("stamp " + blob(data));
    return true;
  }
  bool note(const char *text) override {
    if (text) add("note " + hexText(text));
    return true;
  }
  bool overlayTexts(PBufStream *data) override {
    add("overlayTexts " + blob(data));
    return true;
  }
  bool keloSettings(PBufStream *data) override {
    add("keloSettings " + blob(data));
    return true;
  }
  bool colorCorrections(PBufStream *data) override {
    add("colorCorrections " + blob(data));
    return true;
  }
};

// The info-tag table as the loader gives it, in the dump's text form.
inline std::vector<std::string> tableLines(RIFile &file) {
  std::vector<std::string> lines;
  lines.push_back("infoTags " + std::to_string(file.getNumInfoTags()));
  for (int i = 0; i < file.getNumInfoTags(); ++i) {
    const INFOTAG *e = file.getInfoTag(i);
    char buf[200];
    std::snprintf(buf, sizeof buf, "infoTag %x %u %u %u %u %u %u %u %u %u %llu", e->tag.type, e->tag.size, e->tag.p0,
                  e->tag.p1, e->tag.p2, e->tag.p3, e->tag.p4, e->tag.p5, e->tag.p6, e->tag.p7,
                  static_cast<unsigned long long>(e->offset));
    lines.push_back(buf);
  }
  return lines;
}

} // namespace ritest
