#pragma once

#include <cstdint>

#include "imagefiles/fragment.h"
#include "imagefiles/pixel_buffer.h"
#include "imagefiles/region_channel_callback.h"
#include "utils/locks.h"
#include "utils/page_block.h"
#include "utils/sequence_pool.h"
#include "utils/table.h"

namespace KUtils {

class PagedBuffer;
class PixelFilter;

// Channel types: the layout of one stored element.
enum RegionChannelType {
  REGION_CHANNEL_NONE = 0,
  REGION_CHANNEL_FLOAT = 1, // grey
  REGION_CHANNEL_COLOR = 2, // three floats
  REGION_CHANNEL_FLOAT2 = 3,
  REGION_CHANNEL_ID = 4,     // one int32
  REGION_CHANNEL_VECTOR = 5, // three floats
  REGION_CHANNEL_RGBA = 6,   // four floats
};

// Alias ids with a meaning to the region itself.
enum RegionAlias {
  REGION_ALIAS_ALPHA = 125,
  REGION_ALIAS_COLOR = 126,
  REGION_ALIAS_HOST_LABEL = 134, // stamped with the host name by setBuffer
  REGION_ALIAS_LAST = 146,       // ids 1 to 146 have lists of their own
};

// One channel of a region: its type, name, alias id, flags and pixels. The
// pixels are width x height elements in rows of width, each of the size of the
// channel type; null when the channel has no pixels.
struct KLRegionChannel {
  int type = 0;
  char name[64] = {};
  int aliasId = -1;
  PagedBuffer *data = nullptr;
  RegionChannelCallback *source = nullptr; // not owned; null for a channel set by type and name
  int fragmentOffset = 0;                  // this channel's part of a fragment record
  int fragmentSize = 0;
  // Bit 0 no fragment data, bit 1 (value 2) no pixels (and not written),
  // bit 4 (value 16) no pixel filters; other bits are kept and compared.
  int flags = 0;
  // False for pixels attached by an outside owner (addChannel with a buffer),
  // which the region never frees.
  bool ownsData = true;
};

// The region's own rectangle form, right and bottom exclusive.
struct RegionRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width = 0, height = 0;
};

// A coverage object that combine consults.
class RegionMask {
public:
  virtual ~RegionMask() = default;
  // 1 copy pixels whose coverage is above zero; 2 blend by the source's alpha.
  virtual int getMode() = 0;
  virtual float getCoverage(int x, int y) = 0;
};

// The operation that transformScaled wraps.
class VectorTransformer {
public:
  virtual ~VectorTransformer() = default;
  virtual void transform(float *out, const float *in, int a, int b) = 0;
};

// Per-pixel colour filters that getChannelPixels may apply to colour channels.
class PixelFilter {
public:
  virtual ~PixelFilter() = default;
  // color and alpha are three floats each and may be changed in place.
  virtual void apply(float *color, float *alpha, int count, int x, int y, int mode) = 0;
  virtual void begin(int value) = 0;
  virtual void end(int value) = 0;
};

// The output region of the renderer's kind: a rectangle that hands out
// fragments and resolves them into its channels, and that serialises itself.
class OutputRegion : public FragmentManager {
public:
  virtual void getRect(RegionRect *out) = 0;
  virtual void setRect(int left, int top, int right, int bottom) = 0;
  virtual void resolveFragments(int x, int y, FragmentList *list) = 0;
  virtual void clearChannels() = 0;
  virtual int resetFragments() = 0;
  virtual int fragmentsDiffer(FragmentList *a, FragmentList *b, float weight) {
    (void)a, (void)b, (void)weight;
    return 0;
  }
  virtual int getBuffer(void *buffer, int64_t size) {
    (void)buffer, (void)size;
    return 0;
  }
  virtual int setBuffer(const void *buffer, int64_t size) {
    (void)buffer, (void)size;
    return 0;
  }
};

// An image held in memory: a rectangle of pixels with any number of named,
// typed channels (render elements), each in its own paged storage. Pixel
// (x, y) of a channel is element (x - x0) + (y - y0) x width of its storage.
// The region hands out image fragments from a pool and resolves them into
// pixels, serialises itself into a flat buffer and back, and shows its pixels
// through the pixel-buffer interfaces.
//
// A region has no lock: the readers fill different channels from several
// threads under one lock per channel; everything else is one thread at a time.
class alignas(64) KLRegionData : public OutputRegion, public PixelBufferInterface3 {
public:
  static constexpr uint32_t kBufferMagic = 0x0F000002;
  static constexpr int kPageBytes = 0x2000000;
  static constexpr int kHostNameSize = 32;
  static constexpr int kBufferHeaderBytes = 56;

  KLRegionData();
  ~KLRegionData() override;

  // Frees the pixels, the alias index, the fragments and the templates and
  // empties the rectangle; the channel records stay.
  void reset();

  // --- Rectangle
  void getRect(RegionRect *out) override;
  void setRect(int left, int top, int right, int bottom) override;

  // --- Channels
  static int bytesPerChannelType(int type);
  // n records of type 1 without name, alias, pixels or source.
  void setChannelCount(int n);
  // Out of range: ignored. The record loses its pixels, source and fragment part.
  void setChannel(int index, int type, int aliasId, const char *name);
  // A channel described by its source; -1 for null. No pixels are made.
  int addChannel(RegionChannelCallback *source);
  // A channel whose pixels an outside owner keeps (never freed here).
  int addChannel(int type, const char *name, int aliasId, int flags, PagedBuffer *data);
  int setChannels(const Table<RegionChannelCallback *> &sources);
  void addMissingChannels(const Table<RegionChannelCallback *> &sources);
  // 0 when the channels equal the sources afterwards, else 1.
  int matchChannels(const Table<RegionChannelCallback *> &sources);
  int orderChannels(const Table<RegionChannelCallback *> &sources);
  int channelsMatch(const Table<RegionChannelCallback *> &sources);
  void setChannelNames(const Table<RegionChannelCallback *> &sources);
  void detachSources();
  int findChannelByName(const char *name) const;
  int findChannelByNameFrom(const char *name, int start) const;
  // The last channel with that alias id; -1 when there is none.
  int findChannelByAlias(int aliasId) const;
  void removeChannel(int index);

  int getNumChannels() const { return channels.count(); }
  // Whether the channel has storage of its type's element size for the
  // whole rectangle, so that its pixels can be addressed.
  bool hasPixels(const KLRegionChannel &c) const;
  // Null when i is out of range.
  KLRegionChannel *channel(int i) { return i >= 0 && i < channels.count() ? &channels[i] : nullptr; }
  const KLRegionChannel *channel(int i) const { return i >= 0 && i < channels.count() ? &channels[i] : nullptr; }

  // --- Storage
  // Storage for the rectangle for every channel (made anew only when the
  // rectangle grew), then the fragment records, templates and alias index.
  void allocateBuffers();
  // Storage for one channel when it has none. Storage that a reader fills
  // from front to back right away is better taken in small pages (PageSize).
  void ensureChannelBuffer(int index, PageSize pages = PageSize::kHuge);
  void releaseBuffers();
  // Copies a w x h block stored row by row in src, whose top-left pixel is
  // (x, y), into a channel, clipped to the rectangle. Rows whose element size
  // differs from the channel's are skipped.
  void putRegion(const PagedBuffer *src, int count, int index, int x, int y, int w, int h);
  // Keeps only the pixels of the rectangle (right and bottom exclusive, clipped to the
  // region's), which becomes the region's: every channel's pixels move in place.
  void cropTo(int left, int top, int right, int bottom);
  void clearAll();
  void clearChannels() override;

  // --- Pixel operations (coordinates relative to the region)
  void fillRect(int x0, int y0, int x1, int y1, const float *colorA, const float *colorB, int channelA, int channelB);
  void drawRow(int x0, int y, int x1, const float *color, int channel);
  void drawColumn(int x, int y0, int y1, const float *color, int channel);
  // 1 checker, 2 even rows, 3 halved, 4 tinted blue, 5 cleared; on the colour.
  void markRect(int x0, int y0, int x1, int y1, int kind);
  void combine(KLRegionData &src);
  void setMask(RegionMask *m) { mask = m; }
  static void transformScaled(float *out, const float *in, const float *scale, VectorTransformer *transformer, int a,
                              int b);

  // --- Serialised form
  // With a null buffer: the size needed. Otherwise 1, or 0 (and a debug
  // line) when size is too small.
  int getBuffer(void *buffer, int64_t size) override;
  // What getBuffer asks for: 60 + 4 x channels + pixels x element bytes.
  int64_t getBufferSize() const;
  // Reads a buffer of size bytes made by getBuffer: 1 applied, 0 refused (a
  // wrong magic or a header that the size cannot hold; nothing changed).
  // Copying stops at the first channel of another type or whose pixels the
  // buffer does not hold in full.
  int setBuffer(const void *buffer, int64_t size) override;

  // --- Fragments
  KLFragment *newFragment() override;
  int freeFragment(KLFragment *fragment) override;
  void resolveFragments(int x, int y, FragmentList *list) override;
  void resolveFragmentsAt(int x, int y, KLFragment *best, KLFragment *accumulator);
  int resetFragments() override;
  int fragmentsDiffer(FragmentList *a, FragmentList *b, float weight) override;
  int getHandedOut() const { return handedOut; }
  int getRecordBytes() const { return recordBytes; }
  int getFragmentBytes() const { return fragmentBytes; }
  // The channels with that alias in the alias index (1 to 146; others list
  // 0), newest first.
  int aliasListHead(int aliasId) const;
  int aliasListNext(int node) const { return aliasNodes[node].next; }
  int aliasListChannel(int node) const { return aliasNodes[node].channel; }

  // --- PluginBase: the pixel-buffer interface for ids 2005120901 and 2010111001
  PluginInterface *getInterface(int64_t id) override;

  // --- Pixel-buffer interfaces
  int64_t getInterfaceID() override { return kPixelBufferInterface3Id; }
  PluginBase *getPlugin() override { return this; }
  const char *getInterfaceName() override { return "EXT_PIXEL_BUFFER_INTERFACE3"; }
  int getWidth() override { return width; }
  int getHeight() override { return height; }
  int getChannelPixels(int channel, int alphaChannel, const PixelRect *rect, int format, int bufferBytes, void *buffer,
                       int bgrOrder, int filterCount, void **filters) override;
  int getChannelPixels(int channel, int alphaChannel, const PixelRect *rect, int format, int bufferBytes, void *buffer,
                       int bgrOrder, int filterCount, void **filters, int mode) override;
  int getNumChannels() override { return channels.count(); }
  int getChannelInfo(int index, PixelChannelInfo *out) override;
  int findChannel(int id) override { return findChannelByAlias(id); }
  int getChannelFlags(int index) override;

  // Rectangle, right and bottom exclusive; width = x1 - x0, height = y1 - y0.
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  int width = 0, height = 0;

  // fragmentsDiffer's switches and thresholds, resolveFragments' selection
  // mode (0 largest coverage, else largest depth per coverage).
  int compareIds = 0, compareNormals = 0, compareDepth = 0;
  float normalThreshold = 0.1f, depthThreshold = 10.0f, unusedThreshold = 0.15f;
  int selectionMode = 0;

  char hostName[kHostNameSize] = {};

private:
  friend class KLFragment;

  struct AliasNode {
    int channel;
    int next; // -1 ends the list
  };
  struct RecordAllocator {
    char *first = nullptr; // chunks: an 8-byte link, then the records
    char *current = nullptr;
    int used = 0;
    int size = 0;
    int perChunk = 1000;
    char *freeList = nullptr;
    SpinLock lock;
  };

  void freeChannelStorage(KLRegionChannel &c);
  void freeAliasIndex();
  void buildAliasIndex();
  void prepareFragments();
  void readHostName();
  void clearChannelPixels(KLRegionChannel &c, int64_t count);
  void stampHostLabel(int index, const char *name);
  char *newRecord();
  void freeRecord(char *record);
  void freeRecordChunks();

  int allocatedPixels = 0;
  int reserved = 0;
  Table<KLRegionChannel> channels{100};
  int fragmentBytes = 0;
  Table<int> aliasHeads{100};
  Table<AliasNode> aliasNodes{100};
  // Fragment pool.
  SpinLock poolLock;
  PoolElement<KLFragment> *freeElements = nullptr;
  int handedOut = 0;
  LockedSequencePool<PoolElement<KLFragment>> pool{1000};
  RecordAllocator records;
  char *templates[3] = {nullptr, nullptr, nullptr};
  int recordBytes = 0;
  RegionMask *mask = nullptr;
};

} // namespace KUtils
