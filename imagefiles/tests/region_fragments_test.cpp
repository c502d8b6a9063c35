#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "imagefiles/fragment.h"
#include "imagefiles/region_data.h"
#include "imagefiles/tests/region_test_support.h"

using namespace KUtils;

namespace {

// A source that keeps one float per fragment and records the hooks called.
class FloatSource : public TestSource {
public:
  FloatSource(int alias, const char *name, int flags = 0) : TestSource(1, alias, name, flags) {}
  void initFragmentData(void *part, int variant) override {
    calls += "i" + std::to_string(variant) + name + " ";
    *static_cast<float *>(part) = 100.0f * variant + static_cast<float>(alias);
  }
  void setFragmentValue(void *part, const void *value) override { std::memcpy(part, value, 4); }
  void addFragmentData(void *part, const void *other, const float *w, int accumulated, int mode) override {
    *static_cast<float *>(part) += *static_cast<const float *>(other) * w[0];
    lastAccumulated = accumulated;
    lastMode = mode;
  }
  void scaleFragmentData(void *part, const float *w, int) override { *static_cast<float *>(part) *= w[1]; }
  void setFragmentColor(void *part, const float *color) override { *static_cast<float *>(part) = color[2]; }
  void shadeFragmentData(void *part, KLFragment *, FragmentFilter *, int mode, int, void *) override {
    *static_cast<float *>(part) += static_cast<float>(mode);
  }
  void resolvePixel(int x, int y, void *pixel, KLFragment *best, KLFragment *acc, float coverage, int) override {
    resolved.push_back({x, y, pixel != nullptr, best, acc, coverage});
    if (pixel) *static_cast<float *>(pixel) = acc ? acc->color[0] : -1.0f;
  }
  void getFragmentColor(const void *part, float *rgba) override {
    const float v = *static_cast<const float *>(part);
    rgba[0] = v, rgba[1] = 2 * v, rgba[2] = 0, rgba[3] = 0;
  }

  struct Resolve {
    int x, y;
    bool hasPixel;
    KLFragment *best, *acc;
    float coverage;
  };
  std::string calls;
  std::vector<Resolve> resolved;
  int lastAccumulated = -1, lastMode = -1;
};

// The region most fragment tests work on: one pixel, one float channel "a".
struct OnePixelRegion {
  OnePixelRegion() {
    r.addChannel(&a);
    r.setRect(0, 0, 1, 1);
    r.allocateBuffers();
  }
  KLRegionData r;
  FloatSource a{11, "a"};
};

float partOf(KLFragment *f, const KLRegionData &r, int channel) {
  float v;
  std::memcpy(&v, f->record + r.channel(channel)->fragmentOffset, 4);
  return v;
}

TEST(RegionFragmentsTest, PoolAndRecordReuse) {
  KLRegionData r;
  FloatSource a(11, "a"), b(12, "b");
  KLFragment *early = r.newFragment();
  EXPECT_EQ(early->record, nullptr); // the record size is 0 before the first allocation
  EXPECT_EQ(early->owner, &r);
  r.freeFragment(early);
  EXPECT_EQ(r.getHandedOut(), 0);

  r.addChannel(&a);
  r.addChannel(&b);
  r.setRect(0, 0, 2, 2);
  r.allocateBuffers();
  EXPECT_EQ(r.getRecordBytes(), 8);
  KLFragment *f1 = r.newFragment();
  KLFragment *f2 = r.newFragment();
  ASSERT_NE(f1->record, nullptr);
  EXPECT_EQ(f2->record, f1->record + 8);
  EXPECT_EQ(r.getHandedOut(), 2);
  char *record1 = f1->record;
  r.freeFragment(f1);
  KLFragment *f3 = r.newFragment(); // both free lists give back what was freed
  EXPECT_EQ(f3, f1);
  EXPECT_EQ(f3->record, record1);
  EXPECT_EQ(f3->next, nullptr);
  // More than a block and a chunk.
  std::vector<KLFragment *> many;
  for (int i = 0; i < 2500; ++i) many.push_back(r.newFragment());
  EXPECT_EQ(r.getHandedOut(), 2502);
  r.resetFragments();
  EXPECT_EQ(r.getHandedOut(), 0);
  KLFragment *again = r.newFragment();
  EXPECT_EQ(again, early); // the pool starts over at its first element
  EXPECT_EQ(again->record, record1);

  // Channels without fragment data still get 8-byte records.
  KLRegionData bare;
  FloatSource none(13, "none", 1);
  bare.addChannel(&none);
  bare.setRect(0, 0, 1, 1);
  bare.allocateBuffers();
  EXPECT_EQ(bare.getRecordBytes(), 8);
  EXPECT_NE(bare.newFragment()->record, nullptr);
}

TEST(RegionFragmentsTest, RecordsReachTheFurthestPart) {
  // Parts keep their offsets when a channel before them goes, so the record
  // must reach the end of the last part, not just hold the sum of the sizes.
  TestSource color(2, 126, "RGB color");
  FloatSource a(11, "a");
  KLRegionData r;
  r.addChannel(&color);
  r.addChannel(&a);
  r.removeChannel(0);
  r.setRect(0, 0, 1, 1);
  r.allocateBuffers();
  EXPECT_EQ(r.channel(0)->fragmentOffset, 12);
  EXPECT_EQ(r.getRecordBytes(), 16);
  KLFragment *f = r.newFragment();
  const float v = 2.5f;
  f->setByAlias(11, &v);
  EXPECT_EQ(partOf(f, r, 0), 2.5f);
}

TEST(RegionFragmentsTest, InitVariant) {
  KLRegionData r;
  FloatSource a(11, "a"), b(12, "b");
  r.addChannel(&a);
  r.addChannel(&b);
  r.setRect(0, 0, 1, 1);
  r.allocateBuffers();
  KLFragment *f = r.newFragment();
  EXPECT_EQ(partOf(f, r, 0), 11.0f); // variant 0 from the template
  EXPECT_EQ(f->state, 2);
  EXPECT_EQ(f->objectId, -1);
  EXPECT_EQ(f->transparency[0], 0.0f);
  EXPECT_EQ(f->depth, 0.0f);
  f->initVariant(1);
  EXPECT_EQ(f->state, 4);
  EXPECT_EQ(partOf(f, r, 1), 112.0f);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(f->transparency[k], 1.0f);
    EXPECT_EQ(f->filter[k], 1.0f);
  }
  EXPECT_EQ(f->depth, -1e18f);
  EXPECT_EQ(f->coverage, 1.0f);
  EXPECT_EQ(f->objectId, -1);
  // Unchanged variant bits skip the copy.
  const float v = 5.0f;
  std::memcpy(f->record, &v, 4);
  f->state |= 0; // bits still say variant 1
  f->initVariant(1);
  EXPECT_EQ(partOf(f, r, 0), 5.0f);
  // A changed record is copied again.
  f->channelData(0);
  EXPECT_TRUE(f->needsInit(1));
  f->initVariant(1);
  EXPECT_EQ(partOf(f, r, 0), 111.0f);
  // Other variants ask the sources, last channel first.
  a.calls.clear(), b.calls.clear();
  f->initVariant(5);
  EXPECT_EQ(partOf(f, r, 0), 511.0f);
  EXPECT_EQ(f->state, 12);
  EXPECT_EQ(b.calls, "i5b ");
}

TEST(RegionFragmentsTest, AddScaleAndColour) {
  OnePixelRegion region;
  KLRegionData &r = region.r;
  FloatSource &a = region.a;
  KLFragment *sample = r.newFragment();
  for (int k = 0; k < 3; ++k) {
    sample->color[k] = 0.1f * (k + 1);
    sample->alpha[k] = 1.0f;
    sample->extraColor[k] = 0.5f;
    sample->transparency[k] = 0.25f;
    sample->filter[k] = 0.75f;
    sample->normal[k] = k == 2 ? 1.0f : 0.0f;
  }
  sample->objectId = 7;
  sample->depth = 20.0f;
  sample->coverage = 1.0f;
  const float v = 4.0f;
  sample->setChannelValue(0, &v);

  KLFragment *sum = r.newFragment();
  const float half[3] = {0.5f, 0.5f, 0.5f};
  sum->add(sample, half, 0);
  EXPECT_EQ(sum->objectId, 7);
  sample->objectId = 8;
  sum->add(sample, half, 0);
  EXPECT_EQ(sum->objectId, 7); // taken at the first addition
  for (int k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(sum->color[k], sample->color[k]);
    EXPECT_FLOAT_EQ(sum->transparency[k], 0.25f);
    EXPECT_FLOAT_EQ(sum->normal[k], sample->normal[k]);
  }
  EXPECT_FLOAT_EQ(sum->depth, 20.0f);
  EXPECT_FLOAT_EQ(sum->coverage, 1.0f);
  EXPECT_FLOAT_EQ(partOf(sum, r, 0), 11.0f + 4.0f);
  EXPECT_EQ(a.lastAccumulated, 1);
  EXPECT_EQ(sum->state & 1, 1);

  // Compositing behind an opaque fragment changes no colour.
  KLFragment *front = r.newFragment();
  front->initVariant(1);
  front->color[0] = 0.3f;
  for (float &t : front->transparency) t = 0.0f;
  front->add(sample, half, 2);
  EXPECT_FLOAT_EQ(front->color[0], 0.3f);
  EXPECT_FLOAT_EQ(front->transparency[1], 0.0f);
  EXPECT_EQ(front->state & 1, 0); // mode 2 leaves bit 0
  EXPECT_EQ(a.lastMode, 2);
  // Mode 1 behind a half-transparent fragment takes what lies behind.
  KLFragment *glass = r.newFragment();
  glass->initVariant(1);
  for (float &t : glass->transparency) t = 0.5f;
  glass->add(sample, half, 1);
  EXPECT_FLOAT_EQ(glass->color[2], 0.5f * 0.3f);
  EXPECT_FLOAT_EQ(glass->alpha[0], 1.0f); // filter 1
  EXPECT_FLOAT_EQ(glass->transparency[0], 0.125f);
  EXPECT_EQ(glass->objectId, 8);
  EXPECT_EQ(glass->depth, 20.0f);
  EXPECT_EQ(glass->state & 1, 1);

  const float w[3] = {2.0f, 3.0f, 4.0f};
  sum->scale(w, 0);
  EXPECT_FLOAT_EQ(sum->color[1], 0.2f * 3.0f);
  EXPECT_FLOAT_EQ(sum->depth, 20.0f * 3.0f);
  EXPECT_FLOAT_EQ(partOf(sum, r, 0), 15.0f * 3.0f);

  const float c[3] = {0.1f, 0.2f, 0.9f};
  sum->setColor(c);
  EXPECT_EQ(sum->color[2], 0.9f);
  EXPECT_EQ(sum->coverage, 1.0f);
  EXPECT_FLOAT_EQ(partOf(sum, r, 0), 0.9f);
  float rgba[4];
  sum->getColorAlpha(rgba);
  EXPECT_FLOAT_EQ(rgba[0], 0.1f + 1.0f); // colour plus the extra colour
  EXPECT_FLOAT_EQ(rgba[3], 3.0f + 1.8f); // mean alpha (scaled by 2, 3, 4) plus the part's largest component

  float out = 0;
  sum->getChannelValue(0, &out);
  EXPECT_FLOAT_EQ(out, 0.9f);
  out = 123;
  sum->getChannelValue(3, &out);
  EXPECT_EQ(out, 123.0f);
  EXPECT_EQ(sum->channelData(3), nullptr);
}

// Doubles the colour; the test answer is configurable.
class DoubleFilter : public FragmentFilter {
public:
  explicit DoubleFilter(int answer) : answer(answer) {}
  void filterColor(float *out, const float *in, int, void *, int) override {
    for (int k = 0; k < 3; ++k) out[k] = in[k] * 2.0f;
    ++calls;
  }
  int test() override { return answer; }
  int answer, calls = 0;
};

TEST(RegionFragmentsTest, Shade) {
  OnePixelRegion region;
  KLRegionData &r = region.r;
  auto make = [&]() {
    KLFragment *f = r.newFragment();
    for (int k = 0; k < 3; ++k) f->color[k] = 0.2f, f->extraColor[k] = 0.1f, f->transparency[k] = 0.5f;
    return f;
  };
  DoubleFilter whole(1), split(0);
  KLFragment *f = make();
  f->shade(&whole, 0, 3, nullptr);
  EXPECT_FLOAT_EQ(f->color[0], 0.6f);
  EXPECT_EQ(f->extraColor[0], 0.0f);
  EXPECT_FLOAT_EQ(partOf(f, r, 0), 11.0f); // mode 0 added to the part

  f = make();
  f->shade(&split, 0, 3, nullptr); // colour unpremultiplied by 0.5, doubled, multiplied back
  EXPECT_FLOAT_EQ(f->color[0], 0.4f);
  EXPECT_FLOAT_EQ(f->extraColor[0], 0.1f);

  f = make();
  f->shade(&whole, 1, 3, nullptr); // mode 1: both treated apart
  EXPECT_FLOAT_EQ(f->color[0], 0.4f);
  EXPECT_FLOAT_EQ(f->extraColor[0], 0.2f);
  EXPECT_FLOAT_EQ(partOf(f, r, 0), 12.0f);

  f = make();
  f->shade(nullptr, 1, 3, nullptr);
  EXPECT_FLOAT_EQ(f->color[0], 0.2f);
  EXPECT_FLOAT_EQ(partOf(f, r, 0), 12.0f);
}

TEST(RegionFragmentsTest, ValuesByAlias) {
  KLRegionData r;
  FloatSource n1(142, "n1"), n2(142, "n2"), big(300, "big"), big2(301, "big2");
  TestSource depth(1, 5, "depth"), id(4, 6, "id");
  r.addChannel(&n1);
  r.addChannel(&big);
  r.addChannel(&n2);
  r.addChannel(&depth);
  r.addChannel(&id);
  r.addChannel(&big2);
  r.setRect(0, 0, 1, 1);
  r.allocateBuffers();
  KLFragment *f = r.newFragment();

  const float c[3] = {1, 2, 3};
  f->setByAlias(1, c);
  float out[3] = {};
  f->getByAlias(1, out);
  EXPECT_EQ(out[2], 3.0f);
  const int objectId = 42;
  f->setByAlias(6, &objectId);
  EXPECT_EQ(f->objectId, 42);
  EXPECT_EQ(f->addressByAlias(9), nullptr);
  EXPECT_EQ(f->addressByAlias(10), &f->coverage);
  out[0] = -1;
  f->getByAlias(11, out);
  f->getByAlias(0, out);
  f->getByAlias(9, out);
  EXPECT_EQ(out[0], -1.0f);

  // Every channel listed under 142 gets the value; the address is the newest listed.
  const float v = 7.5f;
  f->setByAlias(142, &v);
  EXPECT_EQ(partOf(f, r, 0), 7.5f);
  EXPECT_EQ(partOf(f, r, 2), 7.5f);
  EXPECT_EQ(f->addressByAlias(142), f->record + r.channel(2)->fragmentOffset);
  EXPECT_EQ(f->addressByAlias(143), nullptr);
  // Ids beyond 146 share list 0 and match by their own id.
  const float w = 9.0f;
  f->setByAlias(300, &w);
  EXPECT_EQ(partOf(f, r, 1), 9.0f);
  EXPECT_EQ(partOf(f, r, 5), 301.0f);
  EXPECT_EQ(f->addressByAlias(301), f->record + r.channel(5)->fragmentOffset); // newest in list 0
  EXPECT_EQ(f->addressByAlias(300), nullptr);

  // setChannelValue: alias 6 and 5 reach the built-in values.
  const int idValue = 99;
  f->setChannelValue(4, &idValue);
  EXPECT_EQ(f->objectId, 99);
  const float d = 3.5f;
  f->setChannelValue(3, &d);
  EXPECT_EQ(f->depth, 3.5f);
  f->setChannelValue(17, &d);
}

TEST(RegionFragmentsTest, ResolveAndCompare) {
  KLRegionData r;
  FloatSource a(11, "a"), served(12, "served", 2);
  r.addChannel(&a);
  r.addChannel(&served);
  r.setRect(10, 20, 14, 23);
  r.allocateBuffers();

  FragmentList list(&r);
  KLFragment *f0 = list.findOrAdd(0);
  KLFragment *f1 = list.findOrAdd(1);
  KLFragment *acc = list.findOrAdd(KLFragment::kAccumulatorId);
  int found = -1;
  EXPECT_EQ(list.findOrAdd(1, &found), f1);
  EXPECT_EQ(found, 1);
  f0->coverage = 0.5f, f0->depth = 4.0f;
  f1->coverage = 0.5f, f1->depth = 1.0f;
  acc->coverage = 9.0f;
  acc->color[0] = 0.75f;
  r.resolveFragments(11, 21, &list);
  ASSERT_EQ(a.resolved.size(), 1u);
  EXPECT_EQ(a.resolved[0].best, f0); // largest coverage, the first of equals
  EXPECT_EQ(a.resolved[0].acc, acc);
  EXPECT_EQ(a.resolved[0].coverage, 0.5f);
  EXPECT_EQ(pixelFloat(r, 0, 1, 1), 0.75f);
  ASSERT_EQ(served.resolved.size(), 1u);
  EXPECT_FALSE(served.resolved[0].hasPixel);

  r.selectionMode = 1; // largest depth per coverage
  f1->depth = 6.0f;
  r.resolveFragments(11, 21, &list);
  EXPECT_EQ(a.resolved.back().best, f1);

  // Only accumulator ids: no best fragment, coverage 0.
  FragmentList accOnly(&r);
  accOnly.push(KLFragment::kAccumulatorId);
  accOnly.push(KLFragment::kAccumulatorId);
  r.selectionMode = 0;
  r.resolveFragments(10, 20, &accOnly);
  EXPECT_EQ(a.resolved.back().best, nullptr);
  EXPECT_EQ(a.resolved.back().coverage, 0.0f);
  EXPECT_EQ(a.resolved.back().acc, accOnly.head()->next); // the last -2
  const size_t before = a.resolved.size();
  FragmentList empty(&r);
  r.resolveFragments(10, 20, &empty);
  r.resolveFragmentsAt(10, 20, f0, nullptr);
  EXPECT_EQ(a.resolved.size(), before);

  // Comparing: the -2 fragments are added where missing.
  FragmentList p(&r), q(&r);
  EXPECT_EQ(r.fragmentsDiffer(&p, &q, 1.0f), 0);
  ASSERT_NE(p.head(), nullptr);
  EXPECT_EQ(p.head()->id, KLFragment::kAccumulatorId);
  KLFragment *pa = p.head(), *qa = q.head();
  pa->objectId = 1, qa->objectId = 2;
  pa->normal[2] = 1.0f, qa->normal[0] = 1.0f;
  pa->depth = 0.0f, qa->depth = 11.0f;
  EXPECT_EQ(r.fragmentsDiffer(&p, &q, 1.0f), 0); // all switches off
  r.compareIds = 1;
  EXPECT_EQ(r.fragmentsDiffer(&p, &q, 1.0f), 1);
  r.compareIds = 0, r.compareNormals = 1;
  EXPECT_EQ(r.fragmentsDiffer(&p, &q, 1.0f), 1);   // 1 x (1 - 0)^2 > 0.01
  EXPECT_EQ(r.fragmentsDiffer(&p, &q, 0.005f), 0); // 0.005 < 0.01
  qa->normal[0] = 0.0f;
  EXPECT_EQ(r.fragmentsDiffer(&p, &q, 1.0f), 0); // a zero normal is not compared
  r.compareNormals = 0, r.compareDepth = 1;
  EXPECT_EQ(r.fragmentsDiffer(&p, &q, 1.0f), 1);
  qa->depth = 10.0f;
  EXPECT_EQ(r.fragmentsDiffer(&p, &q, 1.0f), 0);

  // Lists give their fragments back.
  const int out = r.getHandedOut();
  list.release();
  EXPECT_EQ(r.getHandedOut(), out - 3);
  EXPECT_EQ(accOnly.releaseAll(), 0);
  EXPECT_EQ(accOnly.owner(), nullptr);
  EXPECT_EQ(accOnly.findOrAdd(1), nullptr);
  EXPECT_EQ(accOnly.push(1), nullptr);
}

// A shader holds a fragment by its interface and may renumber it: the list then finds it under
// the new id, and an excluded one takes no part in choosing the pixel's best fragment.
TEST(RegionFragmentsTest, FragmentsRenumberedThroughTheirInterface) {
  OnePixelRegion region;
  KLRegionData &r = region.r;
  FragmentList list(&r);
  KLFragment *wide = list.findOrAdd(1), *narrow = list.findOrAdd(2);
  wide->coverage = 0.75f, narrow->coverage = 0.25f;
  list.findOrAdd(KLFragment::kAccumulatorId);

  Fragment *held = wide;
  held->setId(7);
  EXPECT_EQ(held->getId(), 7);
  EXPECT_EQ(list.findOrAdd(7), wide);
  r.resolveFragments(0, 0, &list);
  ASSERT_EQ(region.a.resolved.size(), 1u);
  EXPECT_EQ(region.a.resolved[0].best, wide);

  held->setId(KLFragment::kExcludedId);
  r.resolveFragments(0, 0, &list);
  ASSERT_EQ(region.a.resolved.size(), 2u);
  EXPECT_EQ(region.a.resolved[1].best, narrow);
  EXPECT_EQ(region.a.resolved[1].coverage, 0.25f);
  list.release();
}

TEST(RegionFragmentsTest, ListOperations) {
  OnePixelRegion region;
  KLRegionData &r = region.r;
  FragmentList one(&r), two(&r);
  one.findOrAdd(3)->color[0] = 1.0f;
  one.findOrAdd(4)->color[0] = 2.0f;
  two.findOrAdd(4)->color[0] = 10.0f;
  two.addList(one, 0.5f);
  EXPECT_EQ(two.head()->id, 4);
  EXPECT_FLOAT_EQ(two.head()->color[0], 11.0f);
  EXPECT_EQ(two.head()->next->id, 3);
  EXPECT_FLOAT_EQ(two.head()->next->color[0], 0.5f);
  two.scaleAll(2.0f);
  EXPECT_FLOAT_EQ(two.head()->color[0], 22.0f);
  const float c[3] = {0, 0, 1};
  two.setColorAll(c);
  EXPECT_EQ(two.head()->next->color[2], 1.0f);
  DoubleFilter whole(1);
  two.shadeAll(&whole, 0, 0, nullptr);
  EXPECT_EQ(whole.calls, 2);
  two.detach();
  EXPECT_EQ(two.head(), nullptr);
}

} // namespace
