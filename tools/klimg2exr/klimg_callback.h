#pragma once

// The band reader: the receiver that the render-image reader feeds tag by
// tag during one conversion. It learns the resolution, the channels, the
// camera and the info pairs, plans how many rows (a band) fit into the
// buffer budget, keeps one band buffer per channel that the current output
// needs, copies the part of every region tag that falls into the band into
// those buffers; a pass walks the whole file, so that a region stored again
// later wins. The driver runs one read pass per band, and one for all outputs
// when the whole image fits the budget.

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

#include "imagefiles/ri_file_callback.h"
#include "imagefiles/ri_info_map.h"
#include "utils/table.h"

namespace Klimg2Exr {

// Final and running states of a conversion.
enum {
  kStateOpenFailed = -1000,
  kStateReadFailed = -999,
  kStateBadPlan = -998,
  kStateNoDataWindow = -997,
  kStateNoChannel = -996,
  kStateNoMemory = -995,
  // The channels claim more pixel bytes than the file's data can inflate to.
  kStateClaimsTooMuch = -994,
  // The caller's progress hook asked to stop.
  kStateCancelled = -993,
};

struct ChannelRecord {
  bool defined = false;
  int expand = 0; // the band buffer holds three floats per pixel whatever the type
  // False for a channel that the file marks as left out of EXR output: no output holds it,
  // unless -channel names it.
  bool written = true;
  int type = -1;
  int alias = -1;
  char name[300] = {};
  char *buffer = nullptr; // width x bandHeight pixels, row-major, zero-filled
  int64_t bufferBytes = 0;
  int minX = INT_MAX, minY = INT_MAX, maxX = 0, maxY = 0; // significant alpha pixels

  ChannelRecord() = default;
  ChannelRecord(const ChannelRecord &other);
  ChannelRecord &operator=(const ChannelRecord &other);
  ~ChannelRecord();

  // Bytes per pixel of the band buffer; 0 for a type that gets none.
  int bytesPerPixel() const;
  void freeBuffer();
};

class KLImgCallback final : public RIFileCallback {
public:
  KLImgCallback();
  ~KLImgCallback();
  KLImgCallback(const KLImgCallback &) = delete;
  KLImgCallback &operator=(const KLImgCallback &) = delete;

  int filterTag(const TAGHEADER *tag) override;
  bool resolution(int width, int height, float aspect) override;
  bool channelCount(int count) override;
  bool channelFlags(int index, uint32_t flags) override;
  bool channelInfo(int index, int type, int aliasId, const char *name) override;
  bool region(KUtils::PagedBuffer &data, int numPixels, int channelIndex, int x, int y, int width, int height, int p5,
              int p6) override;
  bool cameraInfo(const RICameraInfo *camera) override;
  bool keloInfo(RIInfoMap *pairs) override;
  bool renderRegion(const RIRenderRegion *region) override;

  // One read pass over the file; the outcome is in `state`. The regions are
  // inflated on readThreads threads and delivered in the file's order.
  void readPass(const char *fileName);
  int readThreads = 1;
  // Re-plans the band buffers for output n (n >= 1) before its first pass.
  void setUpOutput(int n);
  void beginPass();
  void clearBuffers();
  // The channel of output n in one-file-per-channel mode (alpha first), and
  // of part n in multi-part mode (main channel first); -1 past the table.
  int fileChannel(int n) const;
  int partChannel(int n) const;
  void dataWindowBounds(int *minX, int *minY, int *maxX, int *maxY) const;

  // The channels that the outputs hold: all but those the file leaves out of EXR output.
  int writtenChannelCount() const;
  ChannelRecord &channel(int i) { return channels[i]; }

  int expectedChannels = -1;
  int bandHeight = -1;
  int64_t scratchCapacity = 0;
  char *scratch = nullptr;
  int bufferedChannels = 0;
  // The buffered channels hold the whole image: one pass serves every output.
  bool wholeImage = false;
  int state = 0;
  // Why the file was refused, where the reader's code does not say it (else null).
  const char *failure = nullptr;
  // The channel count of a frame refused as larger than the file's data (kStateClaimsTooMuch).
  int claimedChannels = 0;
  // The reader's result of the last pass (0, or its negative code).
  int readResult = 0;
  // Why the input could not be opened (kStateOpenFailed): an errno value or
  // KUtils::kNotRegularFile; 0 when unknown.
  int openError = 0;
  int hasCamera = 0;
  RICameraInfo camera = {};
  int hasInfo = 0;
  RIInfoMap info;
  int width = -1, height = -1;
  float pixelAspect = 1.0f;
  int alphaIndex = -1;
  int mainIndex = -1;
  KUtils::Table<ChannelRecord> channels;
  int renameCounter = 0;
  int bandStart = 0;
  int bandLines = 0;
  // Size of the file being read (0: unknown). No region can inflate to more
  // than about a thousand times its stored bytes, so an image far larger than
  // its file could ever fill is refused before its band buffers are made.
  int64_t fileBytes = 0;
  // The file's render region (kind -1: none): only its pixels are stored.
  RIRenderRegion heldRegion = {-1, 0, 0, 0, 0};
  // The bytes a pixel of the output takes, and whether the frame did not fit the file when it
  // was planned: refused at the first pixels or at the end, unless a render region met before
  // then says that fewer pixels are stored.
  int64_t claimedPixelBytes = 0;
  bool claimPending = false;
  // Asked at each region with how far into the band the read has come (0 to 1, by rows);
  // false stops the read with kStateCancelled. Empty: never asked.
  std::function<bool(double bandFraction)> progress;

private:
  void planBands();
  // Whether the stored pixels (the render region's, else the frame's) fit the file's bytes.
  bool storedPixelsFit() const;
  // The frame is refused as more than the file's data can hold (kStateClaimsTooMuch).
  void refuseClaim();
  // A zero-filled band buffer for record i; false (state -995 later) when
  // it cannot be had.
  bool allocate(int i);
  void freeAllBut(int keep1, int keep2);
  void makeUnique(char *name);
  std::unordered_set<std::string> usedNames;
  // The flags of the entry whose channelInfo comes next.
  int flagsIndex = -1;
  uint32_t entryFlags = 0;
};

} // namespace Klimg2Exr
