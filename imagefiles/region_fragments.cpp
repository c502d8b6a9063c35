// The fragment side of a region: the pool that hands fragments out, the
// allocator of their data records, the variant templates, and what a
// fragment does with its channels' parts.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"

namespace KUtils {

namespace {

// Samples are gathered per pixel in fragments and then handed to the channel sources.
// prepareFragments must run once the channels' parts are laid out: it fixes the record size and
// builds the templates that initVariant copies into fragments. A FragmentList takes fragments from
// its owner by id, add and scale accumulate into them, resolveFragments picks the one that
// represents the pixel, and release gives them back to the region for reuse. A fragment's own
// members and its record are updated side by side, and methods that edit the record also call
// invalidate.
constexpr int kRecordsPerChunk = 1000;
constexpr float kThird = 0.33333334f;

// Copied bytewise because a record may lie at an unaligned address: with 20-byte records the
// second one starts at byte 28 of its chunk.
char *readLink(const char *at) {
  char *p;
  std::memcpy(&p, at, sizeof p);
  return p;
}

void writeLink(char *at, char *p) { std::memcpy(at, &p, sizeof p); }

} // namespace

// --- Records and templates --------------------------------------------------

void KLRegionData::freeRecordChunks() {
  for (char *c = records.first; c;) {
    // The link is part of the chunk, so it has to be read before the chunk is deleted.
    char *next = readLink(c);
    delete[] c;
    c = next;
  }
  records.first = records.current = records.freeList = nullptr;
  records.used = 0;
}

// Tries the free list, then the current chunk, then the next chunk of the chain, and allocates one
// when the chain ends. The bytes are not cleared; initVariant fills them. Null until
// prepareFragments has set a size, which is why the fragment methods test record.
char *KLRegionData::newRecord() {
  if (records.size <= 0) return nullptr;
  if (records.freeList) {
    char *r = records.freeList;
    records.freeList = readLink(r);
    return r;
  }
  if (records.current && records.used < records.perChunk)
    return records.current + 8 + static_cast<int64_t>(records.used++) * records.size;
  // After resetFragments current is null while first still holds the chain, so the old chunks are
  // used again before new memory is taken.
  char *next = records.current ? readLink(records.current) : records.first;
  if (!next) {
    next = new char[8 + static_cast<size_t>(records.size) * records.perChunk];
    writeLink(next, nullptr);
    if (records.current)
      writeLink(records.current, next);
    else
      records.first = next;
  }
  records.current = next;
  records.used = 1;
  return next + 8;
}

// The link overwrites the start of the record, so its data is lost at once. The record freed last
// is handed out first.
void KLRegionData::freeRecord(char *record) {
  if (!record || records.size < 8) return;
  writeLink(record, records.freeList);
  records.freeList = record;
}

// Run this again whenever the parts change. Records handed out earlier are deleted or given out a
// second time, so no older fragment may still be in use. The size starts at 8 to leave room for
// the free-list link; parts of 12 bytes at offset 8 and 4 bytes at offset 20 make it 24.
void KLRegionData::prepareFragments() {
  // A record holds every channel's part; parts keep the offsets they were
  // given, so the record reaches the end of the furthest part.
  int bytes = 8;
  for (int i = 0; i < channels.count(); ++i)
    bytes = std::max(bytes, channels[i].fragmentOffset + channels[i].fragmentSize);
  // Has to be worked out before recordBytes is overwritten, since it decides whether the templates
  // need a new size.
  const bool changed = bytes != recordBytes;
  recordBytes = bytes;
  if (recordBytes != records.size || records.perChunk != kRecordsPerChunk) {
    freeRecordChunks();
    records.size = recordBytes;
    records.perChunk = kRecordsPerChunk;
  } else {
    records.current = nullptr; // reuse the chain from its first chunk
    records.used = 0;
    records.freeList = nullptr;
  }
  for (int v = 0; v < 3; ++v) {
    if (!templates[v] || changed) {
      delete[] templates[v];
      templates[v] = new char[recordBytes];
    }
    std::memset(templates[v], 0, static_cast<size_t>(recordBytes));
    for (int i = 0; i < channels.count(); ++i)
      if (channels[i].source && channels[i].fragmentSize > 0)
        channels[i].source->initFragmentData(templates[v] + channels[i].fragmentOffset, v);
  }
}

// --- Pool -------------------------------------------------------------------

KLFragment *KLRegionData::newFragment() {
  ++handedOut;
  // Freed elements are used before the pool grows. They are not constructed again, so the link,
  // record, owner and members are reset below; the id is left to the caller, as in findOrAdd and
  // push.
  PoolElement<KLFragment> *e = freeElements;
  if (e) {
    freeElements = e->nextFree;
  } else {
    e = new (pool.newItem()) PoolElement<KLFragment>();
  }
  e->nextFree = nullptr;
  KLFragment *f = &e->item;
  f->next = nullptr;
  f->record = newRecord();
  f->owner = this;
  // initVariant returns early when needsInit sees nothing to do, so the state of a reused element
  // is dropped first.
  f->invalidate();
  f->initVariant(0);
  return f;
}

// The fragment must come from this region's newFragment and must no longer be linked in a list,
// because a later newFragment hands the same element out again. Null is ignored.
int KLRegionData::freeFragment(KLFragment *fragment) {
  if (!fragment) return 0;
  freeRecord(fragment->record);
  fragment->record = nullptr;
  fragment->owner = nullptr;
  --handedOut;
  // The fragment is the element's first member.
  PoolElement<KLFragment> *e = reinterpret_cast<PoolElement<KLFragment> *>(fragment);
  e->nextFree = freeElements;
  freeElements = e;
  return 0;
}

// Takes back all fragments at once without visiting them; the record chunks stay allocated. Lists
// must not keep fragments across this call: releasing one afterwards would take handedOut from 0
// to -1.
int KLRegionData::resetFragments() {
  pool.clear();
  freeElements = nullptr;
  handedOut = 0;
  records.freeList = nullptr;
  records.current = nullptr;
  records.used = 0;
  return 0;
}

// --- Resolving and comparing --------------------------------------------------

void KLRegionData::resolveFragmentsAt(int x, int y, KLFragment *best, KLFragment *accumulator) {
  if (!accumulator) return;
  // With no qualifying fragment the sources are still called, with a null best and coverage 0.
  const float coverage = best ? best->coverage : 0.0f;
  for (int i = channels.count() - 1; i >= 0; --i) {
    KLRegionChannel &c = channels[i];
    if (!c.source) continue;
    if (hasPixels(c)) {
      // In a region of width 100 at (10, 20), pixel (13, 22) is element 3 + 2 x 100 = 203.
      const int64_t k = static_cast<int64_t>(x - x0) + static_cast<int64_t>(y - y0) * width;
      if (x < x0 || x >= x1 || y < y0 || y >= y1) continue;
      c.source->resolvePixel(x, y, c.data->getElement(static_cast<int>(k)), best, accumulator, coverage, i);
    } else if (c.flags & 2) {
      // A channel flagged as having no pixels still has its source called, with a null target and
      // without the rectangle test.
      c.source->resolvePixel(x, y, nullptr, best, accumulator, coverage, i);
    }
  }
}

// One pass finds both the accumulator and the best fragment. The strict comparison keeps the
// earlier of two equal candidates.
void KLRegionData::resolveFragments(int x, int y, FragmentList *list) {
  if (!list || !list->head()) return;
  KLFragment *best = nullptr, *accumulator = nullptr;
  float bestValue = -1e28f;
  for (KLFragment *f = list->head(); f; f = f->next) {
    if (f->id == KLFragment::kAccumulatorId) accumulator = f;
    float value;
    if (selectionMode == 0) {
      if (f->id == KLFragment::kAccumulatorId || f->id == KLFragment::kExcludedId) continue;
      value = f->coverage;
    } else {
      if (f->id < -1) continue;
      // add applies the same weight to depth and coverage, so the quotient cancels it: two samples
      // of depth 10 and coverage 1 at weight 0.25 give 5 / 0.5 = 10.
      value = f->depth / f->coverage;
    }
    if (value > bestValue) {
      bestValue = value;
      best = f;
    }
  }
  if (!accumulator) accumulator = list->head();
  resolveFragmentsAt(x, y, best, accumulator);
}

// Returns 1 at the first enabled test that finds a difference. A missing accumulator is created by
// findOrAdd, so comparing can add a fragment to either list. When one cannot be had, the lists
// count as equal.
int KLRegionData::fragmentsDiffer(FragmentList *listA, FragmentList *listB, float w) {
  KLFragment *a = listA ? listA->findOrAdd(KLFragment::kAccumulatorId) : nullptr;
  KLFragment *b = listB ? listB->findOrAdd(KLFragment::kAccumulatorId) : nullptr;
  if (!a || !b) return 0;
  if (compareIds && a->objectId != b->objectId) return 1;
  if (compareNormals) {
    // A zero normal has no direction, so the test is skipped when either one is zero.
    const bool aZero = a->normal[0] == 0 && a->normal[1] == 0 && a->normal[2] == 0;
    const bool bZero = b->normal[0] == 0 && b->normal[1] == 0 && b->normal[2] == 0;
    if (!aZero && !bZero) {
      float d = a->normal[0] * b->normal[0] + a->normal[1] * b->normal[1] + a->normal[2] * b->normal[2];
      d = std::clamp(d, 0.0f, 1.0f);
      // With w = 1 and a threshold of 0.1, a dot product of 0.85 gives 0.0225, above 0.01, and the
      // fragments differ; 0.95 gives 0.0025 and they do not.
      if (w * (1 - d) * (1 - d) > normalThreshold * normalThreshold) return 1;
    }
  }
  if (compareDepth && std::fabs(b->depth - a->depth) > depthThreshold) return 1;
  return 0;
}

// --- Fragment ---------------------------------------------------------------

namespace {

bool keepsFragmentData(const KLRegionData *r) { return r && r->getRecordBytes() > 0 && r->getFragmentBytes() > 0; }

} // namespace

// Variant 0 starts colours, depth and coverage at zero, which suits weighted sums. Other variants
// start transparency, filter and coverage at 1 and depth far below zero, which suits the layering
// modes of add.
void KLFragment::initVariant(int v) {
  if (!needsInit(v)) return;
  if (record && owner) {
    if (v >= 0 && v <= 2 && owner->templates[v]) {
      std::memcpy(record, owner->templates[v], static_cast<size_t>(owner->recordBytes));
    } else {
      // A variant outside 0 to 2 has no template, so the sources fill their parts directly.
      for (int i = owner->channels.count() - 1; i >= 0; --i) {
        KLRegionChannel &c = owner->channels[i];
        if (c.source && c.fragmentSize > 0) c.source->initFragmentData(record + c.fragmentOffset, v);
      }
    }
  }
  // Variants 0, 1 and 2 give 2, 4 and 6. Bit 0 stays clear, which add reads as nothing added yet.
  state = 2 * v + 2;
  const float t = v != 0 ? 1.0f : 0.0f;
  for (int k = 0; k < 3; ++k) {
    color[k] = alpha[k] = extraColor[k] = normal[k] = 0;
    transparency[k] = filter[k] = t;
  }
  objectId = -1;
  depth = v != 0 ? -1e18f : 0.0f;
  coverage = v != 0 ? 1.0f : 0.0f;
}

// Mode 0 sums the other fragment weighted by w; the other modes lay it behind this one. Both
// records must share one layout, since this owner's offsets are applied to both.
void KLFragment::add(Fragment *otherBase, const float *w, int mode) {
  KLFragment *other = static_cast<KLFragment *>(otherBase);
  if (record && other->record && keepsFragmentData(owner)) {
    for (int i = 0; i < owner->channels.count(); ++i) {
      KLRegionChannel &c = owner->channels[i];
      if (c.source && c.fragmentSize > 0)
        c.source->addFragmentData(record + c.fragmentOffset, other->record + c.fragmentOffset, w, state & 1, mode);
    }
    invalidate();
  }
  if (mode == 0) {
    for (int k = 0; k < 3; ++k) {
      color[k] += other->color[k] * w[k];
      alpha[k] += other->alpha[k] * w[k];
      extraColor[k] += other->extraColor[k] * w[k];
      transparency[k] += other->transparency[k] * w[k];
      filter[k] += other->filter[k] * w[k];
    }
    // Ids cannot be averaged, so the id is taken only while bit 0 is clear.
    if (!(state & 1)) objectId = other->objectId;
    // Normal, depth and coverage have no colour components and take the mean weight: (0.2, 0.4,
    // 0.6) gives 0.4.
    const float g = (w[0] + w[1] + w[2]) * kThird;
    for (int k = 0; k < 3; ++k) normal[k] += other->normal[k] * g;
    depth += other->depth * g;
    coverage += other->coverage * g;
    state |= 1;
    return;
  }
  // What still shows through this fragment weights the other one; w reaches only the channel
  // sources. With transparency 0.25, a colour of 0.8 adds 0.2, and the other's transparency of 0.5
  // leaves 0.125.
  float t[3], f[3];
  std::memcpy(t, transparency, sizeof t);
  std::memcpy(f, filter, sizeof f);
  for (int k = 0; k < 3; ++k) {
    color[k] += other->color[k] * t[k];
    extraColor[k] += other->extraColor[k] * t[k];
    alpha[k] += other->alpha[k] * f[k];
    transparency[k] *= other->transparency[k];
    filter[k] *= other->filter[k];
  }
  // Mode 1 takes id, normal, depth and coverage from the first contributor. Modes other than 0 and
  // 1 leave them alone.
  if (mode == 1 && !(state & 1)) {
    objectId = other->objectId;
    std::memcpy(normal, other->normal, sizeof normal);
    depth = other->depth;
    coverage = other->coverage;
    state |= 1;
  }
}

// The object id is not scaled, and mode matters only to the channel sources.
void KLFragment::scale(const float *w, int mode) {
  if (record && keepsFragmentData(owner)) {
    for (int i = 0; i < owner->channels.count(); ++i) {
      KLRegionChannel &c = owner->channels[i];
      if (c.source && c.fragmentSize > 0) c.source->scaleFragmentData(record + c.fragmentOffset, w, mode);
    }
    invalidate();
  }
  for (int k = 0; k < 3; ++k) {
    color[k] *= w[k];
    alpha[k] *= w[k];
    extraColor[k] *= w[k];
    transparency[k] *= w[k];
    filter[k] *= w[k];
  }
  const float g = (w[0] + w[1] + w[2]) * kThird;
  for (int k = 0; k < 3; ++k) normal[k] *= g;
  depth *= g;
  coverage *= g;
}

// Alpha, transparency and depth keep their values; only the colour, the coverage and the channel
// parts change.
void KLFragment::setColor(const float *c) {
  if (record && owner) {
    for (int i = 0; i < owner->channels.count(); ++i) {
      KLRegionChannel &ch = owner->channels[i];
      if (ch.source && ch.fragmentSize > 0) ch.source->setFragmentColor(record + ch.fragmentOffset, c);
    }
    invalidate();
  }
  std::memcpy(color, c, sizeof color);
  coverage = 1;
}

// out needs room for the channel's fragmentSize bytes. It is left untouched when there is nothing
// to copy, so a caller should set it beforehand.
void KLFragment::getChannelValue(int index, void *out) {
  const KLRegionChannel *c = owner ? owner->channel(index) : nullptr;
  if (!c || !record || c->fragmentSize == 0) return;
  std::memcpy(out, record + c->fragmentOffset, static_cast<size_t>(c->fragmentSize));
}

// Channels with the object id or depth alias are redirected to the fragment's own member, for
// which value must point to four bytes. Others are written by their source.
void KLFragment::setChannelValue(int index, const void *value) {
  const KLRegionChannel *c = owner ? owner->channel(index) : nullptr;
  if (!c) return;
  if (c->aliasId == ALIAS_OBJECT_ID) {
    std::memcpy(&objectId, value, sizeof objectId);
  } else if (c->aliasId == ALIAS_DEPTH) {
    std::memcpy(&depth, value, sizeof depth);
  } else if (c->source && record && c->fragmentSize > 0) {
    c->source->setFragmentValue(record + c->fragmentOffset, value);
  }
  invalidate();
}

void *KLFragment::channelData(int index) {
  const KLRegionChannel *c = owner ? owner->channel(index) : nullptr;
  if (!c || !record) return nullptr;
  // The caller may write through the returned address unseen, so the state is dropped in advance.
  invalidate();
  return record + c->fragmentOffset;
}

// Reads the fragment's own members, not the channel parts. Any other alias leaves out unchanged.
void KLFragment::getByAlias(int alias, void *out) {
  const void *src = nullptr;
  size_t n = 3 * sizeof(float);
  switch (alias) {
  case ALIAS_COLOR: src = color; break;
  case ALIAS_ALPHA: src = alpha; break;
  case ALIAS_TRANSPARENCY: src = transparency; break;
  case ALIAS_EXTRA_COLOR: src = extraColor; break;
  case ALIAS_DEPTH: src = &depth, n = sizeof depth; break;
  case ALIAS_OBJECT_ID: src = &objectId, n = sizeof objectId; break;
  case ALIAS_NORMAL: src = normal; break;
  case ALIAS_FILTER: src = filter; break;
  case ALIAS_COVERAGE: src = &coverage, n = sizeof coverage; break;
  default: return;
  }
  std::memcpy(out, src, n);
}

void KLFragment::setByAlias(int alias, const void *value) {
  // Above 10, addressByAlias would return a place in the record, which the sources write below.
  void *dst = alias >= 1 && alias <= 10 ? addressByAlias(alias) : nullptr;
  if (dst) {
    const size_t n = alias == ALIAS_DEPTH || alias == ALIAS_OBJECT_ID || alias == ALIAS_COVERAGE ? 4 : 12;
    std::memcpy(dst, value, n);
  }
  if (!owner || !record) return;
  if (alias >= 1 && alias <= REGION_ALIAS_LAST) {
    // Channels can share an alias, so the whole list is walked and the value goes to each source
    // in it.
    int node = owner->aliasListHead(alias);
    if (node < 0) return;
    for (; node >= 0; node = owner->aliasListNext(node)) {
      KLRegionChannel &c = owner->channels[owner->aliasListChannel(node)];
      if (c.source) c.source->setFragmentValue(record + c.fragmentOffset, value);
    }
    invalidate();
    return;
  }
  bool any = false;
  // List 0 mixes the ids outside 1 to 146, so the id itself has to be compared.
  for (int node = owner->aliasListHead(0); node >= 0; node = owner->aliasListNext(node)) {
    KLRegionChannel &c = owner->channels[owner->aliasListChannel(node)];
    if (c.aliasId != alias) continue;
    if (c.source) c.source->setFragmentValue(record + c.fragmentOffset, value);
    any = true;
  }
  if (any) invalidate();
}

void *KLFragment::addressByAlias(int alias) {
  switch (alias) {
  case ALIAS_COLOR: return color;
  case ALIAS_ALPHA: return alpha;
  case ALIAS_TRANSPARENCY: return transparency;
  case ALIAS_EXTRA_COLOR: return extraColor;
  case ALIAS_DEPTH: return &depth;
  case ALIAS_OBJECT_ID: return &objectId;
  case ALIAS_NORMAL: return normal;
  case ALIAS_FILTER: return filter;
  case ALIAS_NONE: return nullptr;
  case ALIAS_COVERAGE: return &coverage;
  default: break;
  }
  if (!owner || !record) return nullptr;
  if (alias >= 11 && alias <= REGION_ALIAS_LAST) {
    const int node = owner->aliasListHead(alias);
    if (node < 0) return nullptr;
    invalidate();
    return record + owner->channels[owner->aliasListChannel(node)].fragmentOffset;
  }
  const int node = owner->aliasListHead(0);
  if (node < 0) return nullptr;
  const KLRegionChannel &c = owner->channels[owner->aliasListChannel(node)];
  if (c.aliasId != alias) return nullptr;
  invalidate();
  return record + c.fragmentOffset;
}

// The channel parts come first because their sources receive this fragment and would otherwise see
// colours that are already filtered. With a null filter the members stay as they are.
void KLFragment::shade(FragmentFilter *f, int mode, int x, void *context) {
  if (record && keepsFragmentData(owner)) {
    for (int i = 0; i < owner->channels.count(); ++i) {
      KLRegionChannel &c = owner->channels[i];
      if (c.source && c.fragmentSize > 0)
        c.source->shadeFragmentData(record + c.fragmentOffset, this, f, mode, x, context);
    }
    invalidate();
  }
  if (!f) return;
  float o[3];
  for (int k = 0; k < 3; ++k) o[k] = std::clamp(transparency[k], 0.0f, 1.0f);
  const int test = f->test();
  // Both colours are filtered as one sum that ends up in color. Clearing extraColor keeps
  // getColorAlpha, which adds the two, from counting it twice.
  if (test && mode != 1) {
    float in[3];
    for (int k = 0; k < 3; ++k) in[k] = color[k] + extraColor[k];
    f->filterColor(color, in, x, context, 0);
    extraColor[0] = extraColor[1] = extraColor[2] = 0;
    return;
  }
  // Unpremultiplied by what shows through, filtered, and multiplied back.
  auto filterScaled = [&](float *value, const float *q) {
    float in[3], out[3];
    // Divisors near zero are left out. With transparency 0.75, q is 0.25: a colour of 0.1 is
    // filtered as 0.4, and a result of 0.6 is stored as 0.15.
    for (int k = 0; k < 3; ++k) in[k] = std::fabs(q[k]) > 1e-6f ? value[k] / q[k] : value[k];
    f->filterColor(out, in, x, context, 0);
    for (int k = 0; k < 3; ++k) value[k] = std::fabs(q[k]) > 1e-6f ? out[k] * q[k] : out[k];
  };
  float q[3];
  for (int k = 0; k < 3; ++k) q[k] = std::max(0.0f, 1.0f - o[k]);
  filterScaled(color, q);
  if (test) filterScaled(extraColor, o);
}

// Alpha is the mean of the three alphas plus the largest of the three colour values of each
// channel part, without a clamp: a mean of 0.5 and a part of (0.1, 0.3, 0.2) give 0.8.
void KLFragment::getColorAlpha(float *rgba) {
  for (int k = 0; k < 3; ++k) rgba[k] = color[k] + extraColor[k];
  float a = (alpha[0] + alpha[1] + alpha[2]) / 3.0f;
  if (owner && record) {
    for (int i = 0; i < owner->channels.count(); ++i) {
      KLRegionChannel &c = owner->channels[i];
      if (!c.source || c.fragmentSize == 0) continue;
      float extra[4];
      c.source->getFragmentColor(record + c.fragmentOffset, extra);
      a += std::max({extra[0], extra[1], extra[2]});
    }
  }
  rgba[3] = a;
}

// --- Fragment lists -----------------------------------------------------------

void FragmentList::release() {
  while (head_) {
    KLFragment *f = head_;
    // Unlinked before it is freed, because the owner may hand the element out again.
    head_ = f->next;
    if (owner_) owner_->freeFragment(f);
  }
}

// release comes first because it needs the owner. Without one, findOrAdd can no longer create
// fragments and push returns null.
int FragmentList::releaseAll() {
  release();
  owner_ = nullptr;
  return 0;
}

// A new fragment goes to the end, so the head stays in place. Null means the id is absent and none
// could be made.
KLFragment *FragmentList::findOrAdd(int id, int *found) {
  KLFragment *last = nullptr;
  for (KLFragment *f = head_; f; f = f->next) {
    if (f->id == id) {
      if (found) *found = 1;
      return f;
    }
    last = f;
  }
  if (found) *found = 0;
  if (!owner_) return nullptr;
  KLFragment *f = owner_->newFragment();
  if (!f) return nullptr;
  f->next = nullptr;
  f->id = id;
  if (last)
    last->next = f;
  else
    head_ = f;
  return f;
}

KLFragment *FragmentList::findOrAdd(int id) { return findOrAdd(id, nullptr); }

// Adds in front without a search, so an id can occur twice; findOrAdd then returns the newer
// fragment.
KLFragment *FragmentList::push(int id) {
  if (!owner_) return nullptr;
  KLFragment *f = owner_->newFragment();
  if (!f) return nullptr;
  f->id = id;
  f->next = head_;
  head_ = f;
  return f;
}

// Fragments are matched by id, and ids missing here start from variant 0. If other holds an id
// twice, both are summed into one fragment.
void FragmentList::addList(FragmentList &other, float w) {
  const float weight[3] = {w, w, w};
  for (KLFragment *f = other.head(); f; f = f->next) {
    KLFragment *mine = findOrAdd(f->id);
    if (mine) mine->add(f, weight, 0);
  }
}

// After n lists were summed by addList at weight 1, scaling by 1 / n gives their mean.
void FragmentList::scaleAll(float x) {
  const float weight[3] = {x, x, x};
  for (KLFragment *f = head_; f; f = f->next) f->scale(weight, 0);
}

// Each coverage becomes 1, so a later selection by coverage ties and the first candidate wins.
void FragmentList::setColorAll(const float *color) {
  for (KLFragment *f = head_; f; f = f->next) f->setColor(color);
}

void FragmentList::shadeAll(FragmentFilter *filter, int mode, int x, void *context) {
  for (KLFragment *f = head_; f; f = f->next) f->shade(filter, mode, x, context);
}

} // namespace KUtils
