/*
 * Keeps the pixels of an image rectangle in one paged buffer per channel, stored row by row, and
 * lays out what the channels keep per fragment. Channels are declared from sources or by type,
 * setRect fixes the rectangle, and allocateBuffers then gives the channels storage, prepares the
 * fragments and builds the alias index. Pixel operations address an element as x + y * width
 * inside the rectangle and check hasPixels before touching a buffer. Width, buffers and index
 * depend on each other, so a change to the rectangle or the channel list has to carry the others
 * along.
 */
#include "imagefiles/region_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imagefiles/paged_buffer.h"
#include "utils/system_info.h"

namespace KUtils {

namespace {

// Indexed by channel type id. Id 0 has no storage, and the 12-byte types 2 and 5 are the ones the
// colour drawing operations accept.
const int kChannelTypeBytes[7] = {0, 4, 12, 8, 4, 12, 16};

// Copies n elements between two paged buffers of the same element size, in
// runs that end where either page ends. Within one buffer, a run may be moved
// towards its start.
void copyRun(PagedBuffer *dst, int64_t di, const PagedBuffer *src, int64_t si, int64_t n) {
  // Positions are element numbers over the whole buffer. With 100 elements per page on both sides,
  // di 90, si 30 and n 50, the first run is min(50, 10, 70) = 10 elements and the second the
  // remaining 40.
  const int e = dst->getElementSize();
  const int64_t dstPer = dst->getPerPage(), srcPer = src->getPerPage();
  while (n > 0) {
    const int64_t k = std::min({n, dstPer - di % dstPer, srcPer - si % srcPer});
    // memmove rather than memcpy, because cropTo passes the same buffer as source and destination
    // and the two runs may overlap.
    std::memmove(dst->getElement(static_cast<int>(di)), src->getElement(static_cast<int>(si)),
                 static_cast<size_t>(k * e));
    di += k;
    si += k;
    n -= k;
  }
}

} // namespace

KLRegionData::KLRegionData() { readHostName(); }

// reset keeps the chain of record chunks for reuse and the channel records in their table, so both
// have to be released separately here.
KLRegionData::~KLRegionData() {
  reset();
  freeRecordChunks();
  pool.freeAll();
  channels.freeMem();
  freeAliasIndex();
}

// Answers 0 for an id outside 0 to 6. Callers take that as "no storage": ensureChannelBuffer
// allocates nothing for such a channel.
int KLRegionData::bytesPerChannelType(int type) { return type >= 0 && type <= 6 ? kChannelTypeBytes[type] : 0; }

// The name stays empty when the lookup fails. Copying at most sizeof hostName - 1 characters into
// the zeroed array keeps the terminator.
void KLRegionData::readHostName() {
  char name[256] = {};
  unsigned size = sizeof name;
  std::memset(hostName, 0, sizeof hostName);
  if (getComputerName(name, &size) == 0) std::memcpy(hostName, name, strnlen(name, sizeof hostName - 1));
}

// Returns the region to an empty rectangle with default thresholds. The channel records survive
// without their pixels, so a new setRect and allocateBuffers can bring the same channels back.
void KLRegionData::reset() {
  for (int i = 0; i < channels.count(); ++i) freeChannelStorage(channels[i]);
  freeAliasIndex();
  allocatedPixels = 0;
  pool.freeAll();
  // The free lists point into memory that has just been given back or is about to be reused, so
  // they must be emptied along with it.
  freeElements = nullptr;
  handedOut = 0;
  // Rewinds to the first chunk instead of freeing the chain: later records overwrite the old ones.
  records.current = records.first;
  records.used = 0;
  records.freeList = nullptr;
  for (char *&t : templates) {
    delete[] t;
    t = nullptr;
  }
  setRect(0, 0, 0, 0);
  compareIds = compareNormals = compareDepth = 0;
  normalThreshold = 0.1f;
  depthThreshold = 10.0f;
  unusedThreshold = 0.15f;
  selectionMode = 0;
  recordBytes = 0;
  mask = nullptr;
  readHostName();
}

void KLRegionData::getRect(RegionRect *out) {
  out->left = x0;
  out->top = y0;
  out->right = x1;
  out->bottom = y1;
  out->width = width;
  out->height = height;
}

// Changes the coordinates alone. Pixels already stored keep their old row length, so a caller that
// changes the width must move the rows, as cropTo does, or treat the contents as lost.
void KLRegionData::setRect(int left, int top, int right, int bottom) {
  x0 = left;
  y0 = top;
  x1 = right;
  y1 = bottom;
  width = x1 - x0;
  height = y1 - y0;
}

// --- Channels ---------------------------------------------------------------

void KLRegionData::freeChannelStorage(KLRegionChannel &c) {
  // A buffer handed in from outside is merely let go. Setting ownsData back to true readies the
  // channel for a buffer of its own.
  if (c.ownsData) delete c.data;
  c.data = nullptr;
  c.ownsData = true;
}

void KLRegionData::setChannelCount(int n) {
  // Must come before the records are overwritten below, or the pointers to owned buffers would be
  // lost.
  releaseBuffers();
  if (n < 0) n = 0;
  channels.setCount(n);
  for (int i = 0; i < n; ++i) channels[i] = KLRegionChannel();
}

// Redefines a channel in place and drops its pixels and source. It then has no fragment data and
// no flags, and gets storage when ensureChannelBuffer is next called for it.
void KLRegionData::setChannel(int index, int type, int aliasId, const char *name) {
  KLRegionChannel *c = channel(index);
  if (!c) return;
  freeChannelStorage(*c);
  c->type = type;
  c->aliasId = aliasId;
  std::memset(c->name, 0, sizeof c->name);
  if (name) std::memcpy(c->name, name, strnlen(name, sizeof c->name - 1));
  c->source = nullptr;
  c->fragmentOffset = c->fragmentSize = c->flags = 0;
}

// Appends a channel described by its source and returns its index, or -1 for a null source. No
// pixels are allocated here; the caller follows with ensureChannelBuffer or allocateBuffers.
int KLRegionData::addChannel(RegionChannelCallback *source) {
  if (!source) return -1;
  KLRegionChannel record;
  record.type = source->getType();
  const char *name = source->getName();
  if (name) std::memcpy(record.name, name, strnlen(name, sizeof record.name - 1));
  record.aliasId = source->getAliasId();
  record.flags = source->getFlags();
  record.source = source;
  record.fragmentSize = (record.flags & 1) ? 0 : bytesPerChannelType(record.type);
  // Fragment parts lie back to back in channel order. A 12-byte channel followed by a 4-byte one
  // gets offsets 0 and 12, and fragmentBytes becomes 16; a channel with flag bit 0 takes no room.
  if (channels.count() > 0) {
    const KLRegionChannel &last = channels[channels.count() - 1];
    record.fragmentOffset = last.fragmentOffset + last.fragmentSize;
  }
  fragmentBytes = record.fragmentOffset + record.fragmentSize;
  channels.append(record);
  return channels.count() - 1;
}

// Appends a channel around a buffer that stays the caller's: ownsData is false, so the region
// never deletes it and the caller must keep it alive while the channel uses it.
int KLRegionData::addChannel(int type, const char *name, int aliasId, int flags, PagedBuffer *data) {
  KLRegionChannel record;
  record.type = type;
  if (name) std::memcpy(record.name, name, strnlen(name, sizeof record.name - 1));
  record.aliasId = aliasId;
  record.flags = flags;
  record.data = data;
  record.ownsData = false;
  channels.append(record);
  return channels.count() - 1;
}

int KLRegionData::setChannels(const Table<RegionChannelCallback *> &sources) {
  releaseBuffers();
  for (int i = 0; i < channels.count(); ++i) freeChannelStorage(channels[i]);
  // The table has to be empty before the loop, since addChannel places each fragment part after
  // that of the last channel it finds.
  channels.freeMem();
  fragmentBytes = 0;
  for (int i = 0; i < sources.count(); ++i)
    if (sources[i]) addChannel(sources[i]);
  return sources.count();
}

// Appends, from the end of the table, the sources the region has no channel for. Unnamed ones are
// appended without a search, as there is nothing to match them by.
void KLRegionData::addMissingChannels(const Table<RegionChannelCallback *> &sources) {
  if (channels.count() >= sources.count()) return;
  for (int i = sources.count() - 1; i >= 0; --i) {
    RegionChannelCallback *s = sources[i];
    const char *name = s->getName();
    bool append = !name;
    if (!append) {
      int inTable = 0, inRegion = 0;
      for (int k = 0; k < sources.count(); ++k) {
        const char *other = sources[k]->getName();
        if (other && std::strcmp(other, name) == 0) ++inTable;
      }
      for (int k = 0; k < channels.count(); ++k)
        if (std::strncmp(channels[k].name, name, sizeof channels[k].name - 1) == 0) ++inRegion;
      // Repeated names are matched by number. If the table holds a name twice and the region once,
      // the first visit appends a channel and the second finds 2 against 2 and adds nothing.
      append = inRegion == 0 || inTable > inRegion;
    }
    if (append) ensureChannelBuffer(addChannel(s));
  }
}

namespace {

// A source's name as a region channel would hold it.
void sourceName(RegionChannelCallback *s, char (&out)[64]) {
  std::memset(out, 0, sizeof out);
  const char *name = s ? s->getName() : nullptr;
  if (name) std::memcpy(out, name, strnlen(name, sizeof out - 1));
}

} // namespace

// Sorts the channels into table order by swapping whole records. A name that is not found leaves
// its position as it was and still yields 0, so matchChannels checks the outcome with
// channelsMatch.
int KLRegionData::orderChannels(const Table<RegionChannelCallback *> &sources) {
  if (channels.count() != sources.count()) return 1;
  for (int i = sources.count() - 1; i >= 0; --i) {
    char name[64];
    sourceName(sources[i], name);
    // Searching from i downwards leaves the positions above, already settled, alone. For region A,
    // B, C and table C, A, B, the first swap gives A, C, B and the second C, A, B.
    const int j = findChannelByNameFrom(name, i);
    if (j >= 0 && j != i) std::swap(channels[i], channels[j]);
  }
  return 0;
}

int KLRegionData::channelsMatch(const Table<RegionChannelCallback *> &sources) {
  if (channels.count() != sources.count()) return 0;
  for (int i = 0; i < sources.count(); ++i) {
    RegionChannelCallback *s = sources[i];
    // A null entry accepts whatever channel stands at its position.
    if (!s) continue;
    char name[64];
    sourceName(s, name);
    const KLRegionChannel &c = channels[i];
    // 18 is 2 + 16, the flags for no pixels and no pixel filters. A difference in the fragment
    // flag or in the alias id does not count as a mismatch.
    if (std::strcmp(c.name, name) != 0 || c.type != s->getType() || (c.flags & 18) != (s->getFlags() & 18)) return 0;
  }
  return 1;
}

// Fits an existing region to a table of sources while keeping the pixels of channels found in
// both. Returns 0 on success and 1 when the counts or the final comparison disagree; by then
// channels may already have been removed, added or moved.
int KLRegionData::matchChannels(const Table<RegionChannelCallback *> &sources) {
  // (1) Channels from index 2 on that the table lacks go; the working list of
  // names follows the region's order as far as it matches.
  const int n = sources.count();
  Table<int> order(100); // order[k]: the table entry whose name stands at position k
  order.setCount(n);
  for (int k = 0; k < n; ++k) order[k] = k;
  // The first two channels are never removed. With table A, B, C, D and region A, B, X, D, X goes,
  // D pairs with the table's D, and the later steps append C and swap it into place.
  for (int i = 2; i < channels.count();) {
    int found = -1;
    for (int k = i; k < n && found < 0; ++k) {
      char name[64];
      sourceName(sources[order[k]], name);
      if (std::strcmp(name, channels[i].name) == 0) found = k;
    }
    if (found < 0) {
      removeChannel(i);
      // The next channel has moved down to index i, so i must not advance.
      continue;
    }
    // Entries before position i are used up, so a second channel of the same name needs a second
    // table entry to survive.
    if (found != i) std::swap(order[i], order[found]);
    ++i;
  }
  // (2) to (6).
  addMissingChannels(sources);
  if (channels.count() != n) return 1;
  orderChannels(sources);
  if (!channelsMatch(sources)) return 1;
  buildAliasIndex();
  return 0;
}

void KLRegionData::setChannelNames(const Table<RegionChannelCallback *> &sources) {
  if (channels.count() != sources.count() || channels.count() == 0) return;
  for (int i = 0; i < channels.count(); ++i) {
    char name[64] = "Unknown channel";
    if (sources[i]) sourceName(sources[i], name);
    std::memcpy(channels[i].name, name, sizeof name);
  }
}

// Pixels and descriptions stay. Without a source, clearing falls back to zeros, and the sources
// may be destroyed afterwards.
void KLRegionData::detachSources() {
  for (int i = 0; i < channels.count(); ++i) channels[i].source = nullptr;
}

int KLRegionData::findChannelByName(const char *name) const {
  return findChannelByNameFrom(name, channels.count() - 1);
}

// Searches from start down to 0, so among equal names the one nearest below start wins. A start
// past the end is clamped, and an empty region gives -1.
int KLRegionData::findChannelByNameFrom(const char *name, int start) const {
  if (!name) return -1;
  if (start >= channels.count()) start = channels.count() - 1;
  for (int i = start; i >= 0; --i)
    if (std::strcmp(channels[i].name, name) == 0) return i;
  return -1;
}

// Scans the channels themselves, so it works before the alias index exists and also finds channels
// without fragment data, which the index leaves out.
int KLRegionData::findChannelByAlias(int aliasId) const {
  for (int i = channels.count() - 1; i >= 0; --i)
    if (channels[i].aliasId == aliasId) return i;
  return -1;
}

void KLRegionData::removeChannel(int index) {
  KLRegionChannel *c = channel(index);
  if (!c) return;
  // The shift below overwrites this record, so its buffer has to be released first.
  freeChannelStorage(*c);
  for (int i = index; i + 1 < channels.count(); ++i) channels[i] = channels[i + 1];
  channels.setCount(channels.count() - 1);
  // The index is rebuilt rather than patched: every later channel moved.
  if (aliasHeads.count() > 0) buildAliasIndex();
}

// --- Storage ----------------------------------------------------------------

bool KLRegionData::hasPixels(const KLRegionChannel &c) const {
  // A buffer larger than the rectangle passes, as happens after cropTo. The area is computed in 64
  // bits so that a large width and height cannot wrap round and pass the test.
  return c.data && c.data->getElementSize() == bytesPerChannelType(c.type) && c.data->getElementSize() > 0 &&
         width > 0 && height > 0 && static_cast<int64_t>(c.data->getUsed()) >= static_cast<int64_t>(width) * height;
}

void KLRegionData::clearChannelPixels(KLRegionChannel &c, int64_t count) {
  PagedBuffer *d = c.data;
  if (!d) return;
  if (!c.source) {
    // Without a source the whole buffer is zeroed, whatever count says.
    d->fill(0);
    return;
  }
  // Elements are contiguous within a page only, so the source is called once per page. For count
  // 2500 and 1000 per page, it gets 1000, 1000 and 500.
  for (int p = 0; p < d->getNumPages() && count > 0; ++p) {
    const int n = static_cast<int>(std::min<int64_t>(count, d->getPerPage()));
    c.source->clearPixels(d->getPage(p), n);
    count -= n;
  }
}

// Gives a channel its pixels if it lacks them. An existing buffer is kept as it is, a channel
// flagged 2 loses any it has, and a type without a size gets none.
void KLRegionData::ensureChannelBuffer(int index, PageSize pages) {
  KLRegionChannel *c = channel(index);
  if (!c) return;
  const int64_t area = static_cast<int64_t>(width) * height;
  // The first channel to need storage fixes the pixel count for those that follow; areas beyond
  // the int range are refused.
  if (allocatedPixels == 0 && area > 0 && area <= 0x7FFFFFFF) allocatedPixels = static_cast<int>(area);
  if (c->flags & 2) {
    freeChannelStorage(*c);
    return;
  }
  if (c->data) return;
  const int e = bytesPerChannelType(c->type);
  if (e == 0 || allocatedPixels <= 0) return;
  PagedBuffer *d = new PagedBuffer(e, kPageBytes, pages);
  try {
    d->resize(allocatedPixels, e, kPageBytes, width > 0 ? width : 1);
  } catch (...) {
    delete d;
    throw;
  }
  c->data = d;
  c->ownsData = true;
  // Fresh pages come zeroed: only a channel whose empty pixels are not zero
  // needs a pass over them.
  if (c->source) clearChannelPixels(*c, allocatedPixels);
}

void KLRegionData::releaseBuffers() {
  for (int i = 0; i < channels.count(); ++i) freeChannelStorage(channels[i]);
  freeAliasIndex();
  allocatedPixels = 0;
}

void KLRegionData::allocateBuffers() {
  reserved = 0;
  const int64_t area = static_cast<int64_t>(width) * height;
  // Buffers are replaced when the area outgrows them. Going from 100 x 50 to 80 x 60 needs 4800 of
  // the 5000 pixels held, so the buffers stay, with their old contents.
  if (allocatedPixels < area && area <= 0x7FFFFFFF) {
    releaseBuffers();
    allocatedPixels = static_cast<int>(area);
    for (int i = channels.count() - 1; i >= 0; --i) ensureChannelBuffer(i);
  }
  prepareFragments();
  buildAliasIndex();
}

void KLRegionData::freeAliasIndex() {
  aliasHeads.freeMem();
  aliasNodes.freeMem();
}

// Builds one linked list of channel indices per alias id. List 0 gathers the ids outside 1 to
// REGION_ALIAS_LAST, so its users must still compare the channel's own id.
void KLRegionData::buildAliasIndex() {
  aliasHeads.setCount(REGION_ALIAS_LAST + 1);
  for (int a = 0; a <= REGION_ALIAS_LAST; ++a) aliasHeads[a] = -1;
  aliasNodes.setCount(0);
  for (int j = 0; j < channels.count(); ++j) {
    if (channels[j].fragmentSize == 0) continue;
    const int alias = channels[j].aliasId;
    const int a = alias >= 1 && alias <= REGION_ALIAS_LAST ? alias : 0;
    // Each node goes in front of its list: channels 0 and 2 with the same alias are visited as 2,
    // then 0.
    aliasNodes.append(AliasNode{j, aliasHeads[a]});
    aliasHeads[a] = aliasNodes.count() - 1;
  }
}

int KLRegionData::aliasListHead(int aliasId) const {
  if (aliasHeads.count() == 0) return -1;
  return aliasHeads[aliasId >= 1 && aliasId <= REGION_ALIAS_LAST ? aliasId : 0];
}

// Copies the part of a w x h block at (x, y) that falls inside the region, allocating the channel
// if needed. Both use the same image coordinates: a block from x 5, 10 wide, meeting a region that
// starts at 10 supplies its columns 5 to 9 to region columns 0 to 4.
void KLRegionData::putRegion(const PagedBuffer *src, int count, int index, int x, int y, int w, int h) {
  (void)count;
  if (!channel(index) || !src || w <= 0 || h <= 0) return;
  ensureChannelBuffer(index);
  KLRegionChannel &c = channels[index];
  if (!hasPixels(c) || src->getElementSize() != c.data->getElementSize()) return;
  // The block must be in the source whole before any of it is read.
  if (static_cast<int64_t>(w) * h > src->getUsed()) return;
  const int64_t left = std::max<int64_t>(x0, x), right = std::min<int64_t>(x1, static_cast<int64_t>(x) + w);
  const int64_t top = std::max<int64_t>(y0, y), bottom = std::min<int64_t>(y1, static_cast<int64_t>(y) + h);
  if (left >= right || top >= bottom) return;
  for (int64_t r = top; r < bottom; ++r)
    copyRun(c.data, (left - x0) + (r - y0) * width, src, (left - x) + (r - y) * w, right - left);
}

// Shrinks the region to its overlap with the given rectangle. An empty overlap or an unchanged
// rectangle leaves everything alone. The buffers keep their size, with stale pixels behind the new
// area.
void KLRegionData::cropTo(int left, int top, int right, int bottom) {
  left = std::max(left, x0), top = std::max(top, y0);
  right = std::min(right, x1), bottom = std::min(bottom, y1);
  if (left >= right || top >= bottom || (left == x0 && top == y0 && right == x1 && bottom == y1)) return;
  const int w = right - left;
  for (int i = 0; i < channels.count(); ++i) {
    KLRegionChannel &c = channels[i];
    if (!hasPixels(c)) continue;
    // Row r of the crop moves from element (left - x0) + (r + top - y0) x width to r x w,
    // never past where it came from: the rows are moved in place from the first.
    for (int r = 0; r < bottom - top; ++r)
      copyRun(c.data, static_cast<int64_t>(r) * w, c.data, (left - x0) + static_cast<int64_t>(r + top - y0) * width, w);
  }
  // Comes last because the row moves above still need the old origin and width.
  setRect(left, top, right, bottom);
}

void KLRegionData::clearAll() {
  for (int i = 0; i < channels.count(); ++i)
    if (hasPixels(channels[i])) clearChannelPixels(channels[i], static_cast<int64_t>(width) * height);
  resetFragments();
}

void KLRegionData::clearChannels() { clearAll(); }

// --- Pixel operations -------------------------------------------------------

namespace {

void putColor(void *pixel, const float *color) { std::memcpy(pixel, color, 3 * sizeof(float)); }

} // namespace

// Fills up to two channels with their own colours. Coordinates count from the region's corner, not
// the image's, and rx1 and ry1 are exclusive. Channels not of type 2 or 5, without pixels or
// without a colour are skipped.
void KLRegionData::fillRect(int rx0, int ry0, int rx1, int ry1, const float *colorA, const float *colorB, int channelA,
                            int channelB) {
  rx0 = std::max(rx0, 0);
  ry0 = std::max(ry0, 0);
  rx1 = std::min(rx1, width);
  ry1 = std::min(ry1, height);
  const int targets[2] = {channelA, channelB};
  const float *colors[2] = {colorA, colorB};
  for (int t = 0; t < 2; ++t) {
    const KLRegionChannel *c = channel(targets[t]);
    if (!c || (c->type != 2 && c->type != 5) || !hasPixels(*c) || !colors[t]) continue;
    for (int y = ry0; y < ry1; ++y)
      for (int x = rx0; x < rx1; ++x) putColor(c->data->getElement(x + y * width), colors[t]);
  }
}

// Unlike fillRect, both ends are included, hence the clamp to width - 1: rx0 2 and rx1 4 colour
// three pixels.
void KLRegionData::drawRow(int rx0, int y, int rx1, const float *color, int index) {
  const KLRegionChannel *c = channel(index);
  if (!c || (c->type != 2 && c->type != 5) || !hasPixels(*c) || !color || y < 0 || y >= height) return;
  rx0 = std::max(rx0, 0);
  rx1 = std::min(rx1, width - 1);
  for (int x = rx0; x <= rx1; ++x) putColor(c->data->getElement(x + y * width), color);
}

void KLRegionData::drawColumn(int x, int ry0, int ry1, const float *color, int index) {
  const KLRegionChannel *c = channel(index);
  if (!c || (c->type != 2 && c->type != 5) || !hasPixels(*c) || !color || x < 0 || x >= width) return;
  ry0 = std::max(ry0, 0);
  ry1 = std::min(ry1, height - 1);
  for (int y = ry0; y <= ry1; ++y) putColor(c->data->getElement(x + y * width), color);
}

// Marks a half-open rectangle in region-relative coordinates on the colour channel: kinds 1 and 2
// blacken a checkerboard or alternate rows, 3 and 4 dim or tint, and 5 empties the pixel in all
// channels that have pixels.
void KLRegionData::markRect(int rx0, int ry0, int rx1, int ry1, int kind) {
  rx0 = std::max(rx0, 0);
  ry0 = std::max(ry0, 0);
  rx1 = std::min(rx1, width);
  ry1 = std::min(ry1, height);
  if (rx0 >= rx1 || ry0 >= ry1 || kind == 0) return;
  const KLRegionChannel *color = channel(findChannelByAlias(REGION_ALIAS_COLOR));
  if (!color || !hasPixels(*color)) return;
  const int e = color->data->getElementSize();
  for (int y = ry0; y < ry1; ++y)
    for (int x = rx0; x < rx1; ++x) {
      const int k = x + y * width;
      float *p = static_cast<float *>(color->data->getElement(k));
      switch (kind) {
      case 1:
        if ((x + y) % 2 == 0) std::memset(p, 0, static_cast<size_t>(e));
        break;
      case 2:
        if (y % 2 == 0) std::memset(p, 0, static_cast<size_t>(e));
        break;
      case 3:
        if (e >= 12) p[0] *= 0.5f, p[1] *= 0.5f, p[2] *= 0.5f;
        break;
      case 4:
        // Halves the first two components and moves the third halfway to 1: 0.4 becomes 1 - 0.6 *
        // 0.5 = 0.7.
        if (e >= 12) p[0] *= 0.5f, p[1] *= 0.5f, p[2] = 1.0f - (1.0f - p[2]) * 0.5f;
        break;
      case 5:
        for (int i = 0; i < channels.count(); ++i) {
          KLRegionChannel &c = channels[i];
          if (!hasPixels(c)) continue;
          void *q = c.data->getElement(k);
          if (c.source)
            c.source->clearPixels(q, 1);
          else
            std::memset(q, 0, static_cast<size_t>(c.data->getElementSize()));
        }
        break;
      default: return;
      }
    }
}

// Lays src over this region where the two overlap. Without a mask pixels are copied; mask mode 1
// copies where there is coverage, mode 2 blends by the source's alpha, and other modes change
// nothing. Channels are paired by index, so both regions need the same channel order.
void KLRegionData::combine(KLRegionData &src) {
  const int ox0 = std::max(x0, src.x0), ox1 = std::min(x1, src.x1);
  const int oy0 = std::max(y0, src.y0), oy1 = std::min(y1, src.y1);
  if (ox0 >= ox1 || oy0 >= oy1) return;
  const KLRegionChannel *alpha = src.channel(src.findChannel(REGION_ALIAS_ALPHA));
  if (alpha && !src.hasPixels(*alpha)) alpha = nullptr;
  const int mode = mask ? mask->getMode() : 0;
  const int n = std::min(channels.count(), src.channels.count());
  for (int i = n - 1; i >= 0; --i) {
    KLRegionChannel &d = channels[i];
    const KLRegionChannel &s = src.channels[i];
    if (!hasPixels(d) || !src.hasPixels(s) || d.data->getElementSize() != s.data->getElementSize()) continue;
    const int e = d.data->getElementSize();
    if (!mask) {
      for (int y = oy0; y < oy1; ++y)
        copyRun(d.data, (ox0 - x0) + static_cast<int64_t>(y - y0) * width, s.data,
                (ox0 - src.x0) + static_cast<int64_t>(y - src.y0) * src.width, ox1 - ox0);
      continue;
    }
    if (mode != 1 && mode != 2) continue;
    const int floats = std::min(3, e / 4);
    for (int y = oy0; y < oy1; ++y)
      for (int x = ox0; x < ox1; ++x) {
        const int sk = (x - src.x0) + (y - src.y0) * src.width;
        float *dp = static_cast<float *>(d.data->getElement((x - x0) + (y - y0) * width));
        const float *sp = static_cast<const float *>(s.data->getElement(sk));
        if (mode == 1) {
          if (mask->getCoverage(x, y) > 1e-6f) std::memcpy(dp, sp, static_cast<size_t>(e));
          continue;
        }
        // Without an alpha channel the source counts as opaque.
        float a[3] = {1.0f, 1.0f, 1.0f};
        if (alpha) {
          const float *ap = static_cast<const float *>(alpha->data->getElement(sk));
          if (alpha->data->getElementSize() >= 12)
            a[0] = ap[0], a[1] = ap[1], a[2] = ap[2];
          else
            a[0] = a[1] = a[2] = ap[0];
        }
        // Where the source is fully transparent, the destination keeps its value in all channels,
        // not just in colour.
        if ((a[0] + a[1] + a[2]) / 3.0f <= 1e-6f) continue;
        if (d.aliasId == REGION_ALIAS_COLOR) {
          // The source colour is added unscaled, so it must already be multiplied by its alpha.
          // For destination 0.8, alpha 0.25 and source 0.1, the result is 0.8 * 0.75 + 0.1 = 0.7.
          // The clamp stops an alpha above 1 from subtracting.
          for (int k = 0; k < floats; ++k) dp[k] = dp[k] * std::max(0.0f, 1.0f - a[k]) + sp[k];
        } else if (d.aliasId == REGION_ALIAS_ALPHA) {
          for (int k = 0; k < floats; ++k) dp[k] = dp[k] * std::max(0.0f, 1.0f - a[k]) + a[k];
        } else {
          std::memcpy(dp, sp, static_cast<size_t>(e));
        }
      }
  }
}

void KLRegionData::transformScaled(float *out, const float *in, const float *scale, VectorTransformer *transformer,
                                   int a, int b) {
  float v[3];
  // Dividing into v first lets in and out be the same array. A component whose scale is close to
  // zero passes through undivided and, below, unmultiplied, which avoids a division by zero.
  for (int k = 0; k < 3; ++k) v[k] = std::fabs(scale[k]) > 1e-6f ? in[k] / scale[k] : in[k];
  transformer->transform(out, v, a, b);
  for (int k = 0; k < 3; ++k)
    if (std::fabs(scale[k]) > 1e-6f) out[k] *= scale[k];
}

// --- Interfaces -------------------------------------------------------------

PluginInterface *KLRegionData::getInterface(int64_t id) {
  // Both ids get the same pointer. The cast selects the base class the caller will treat it as,
  // which may lie at another address than the object itself.
  if (id == kPixelBufferInterfaceId || id == kPixelBufferInterface2Id)
    return static_cast<PixelBufferInterface3 *>(this);
  return PluginBase::getInterface(id);
}

int KLRegionData::getChannelInfo(int index, PixelChannelInfo *out) {
  const KLRegionChannel *c = channel(index);
  if (!c || !out) return 0;
  out->type = c->type;
  // Points into the channel record rather than at a copy, so it must not be used after the channel
  // list changes.
  out->name = c->name;
  out->id = c->aliasId;
  return 1;
}

int KLRegionData::getChannelFlags(int index) {
  const KLRegionChannel *c = channel(index);
  return c ? c->flags : 0;
}

} // namespace KUtils
