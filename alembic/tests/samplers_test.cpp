// The time lookup, the typed samplers, their factories and classifiers, and the single-value
// readers, over properties held in memory and over the test archives.

#include <gtest/gtest.h>

#include <Imath/half.h>

#include <cmath>
#include <cstring>

#include "alembic/open_archive.h"
#include "alembic/samplers.h"
#include "alembic/schemas.h"
#include "alembic/value_readers.h"
#include "alembic/xform_schema.h"
#include "utils/hash_map.h"
#include "alembic/tests/memory_archive.h"

using namespace KAlembic;
using namespace KAlembic::test;

namespace {

// Builds a shared sampling through TimeSampling::make, so the tests use only samplings that pass
// its checks. The expectation is not fatal because an ASSERT cannot return from a function with a
// result. If make fails, ts keeps its default: uniform, one second per cycle, from 0.
std::shared_ptr<const TimeSampling> sampling(double timePerCycle, std::vector<double> times) {
  TimeSampling ts;
  EXPECT_FALSE(TimeSampling::make(timePerCycle, std::move(times), ts).isError());
  return std::make_shared<TimeSampling>(ts);
}

// Samples at 0 s and 1 s.
std::shared_ptr<const TimeSampling> everySecond() { return sampling(1.0, {0.0}); }

// One lookup and its expected outcome. fraction is how far time lies from floor towards ceil, and
// it is 0 whenever both indexes name the same sample.
struct IntervalCase {
  const char *what;
  double time;
  uint64_t count;
  uint64_t floor, ceil;
  double fraction;
};

// Runs each lookup against one sampling and labels a failure with the case's text, since a loop
// would otherwise not show which row failed.
void checkIntervals(const TimeSampling &ts, const std::vector<IntervalCase> &cases) {
  for (const IntervalCase &c : cases) {
    // No case expects 99, so an index that getSampleInterval leaves unwritten shows up as a
    // mismatch.
    uint64_t floor = 99, ceil = 99;
    const double f = getSampleInterval(c.time, ts, c.count, floor, ceil);
    EXPECT_EQ(floor, c.floor) << c.what;
    EXPECT_EQ(ceil, c.ceil) << c.what;
    // Times such as 2.25 / 24 are not exact in binary, so the fraction is compared within a
    // tolerance while the indexes must match exactly.
    EXPECT_NEAR(f, c.fraction, 1e-12) << c.what;
  }
}

// Each fraction is the distance past the floor divided by the gap to the ceiling. Uniform: 2.25/24
// lies between 2/24 and 3/24, giving 0.25. Acyclic: (0.875 - 0.5) / (1.25 - 0.5) = 0.5. Cyclic:
// (1.375 - 1.25) / (1.75 - 1.25) = 0.25, where 1.75 is the first stored time moved on by one
// cycle.
TEST(SampleInterval, UniformAcyclicAndCyclicSamplings) {
  // polymesh_anim.abc: uniform at 1/24 s from 1/24 s, 5 samples.
  checkIntervals(*sampling(1.0 / 24, {1.0 / 24}), {{"on sample 2", 3.0 / 24, 5, 2, 2, 0.0},
                                                   {"a quarter past sample 1", 2.25 / 24, 5, 1, 2, 0.25},
                                                   {"before the first", 0.0, 5, 0, 0, 0.0},
                                                   {"after the last", 1.0, 5, 4, 4, 0.0},
                                                   {"a count of 0 is 1", 3.0 / 24, 0, 0, 0, 0.0}});
  // polymesh_hetero.abc: acyclic 0, 0.5, 1.25 s.
  checkIntervals(*sampling(TimeSampling::kAcyclicTimePerCycle, {0.0, 0.5, 1.25}),
                 {{"between the last two", 0.875, 3, 1, 2, 0.5},
                  {"a fifth into the first", 0.1, 3, 0, 1, 0.2},
                  {"past the stored times", 7.0, 3, 2, 2, 0.0},
                  // A property with more samples than the sampling has times: the last
                  // index read is the last stored time's.
                  {"more samples than stored times", 7.0, 4, 2, 2, 0.0},
                  {"more samples, between the last two", 0.875, 5, 1, 2, 0.5},
                  {"one sample only", 0.3, 1, 0, 0, 0.0}});
  // points.abc: cyclic 0.75 and 1.25 s, cycle 1 s: samples at 0.75, 1.25, 1.75.
  checkIntervals(*sampling(1.0, {0.75, 1.25}), {{"between the 2nd and 3rd", 1.375, 3, 1, 2, 0.25},
                                                {"on the 3rd", 1.75, 3, 2, 2, 0.0},
                                                {"before the first", 0.5, 3, 0, 0, 0.0}});
}

// Samples one second apart make the time and the fraction the same number here. A snapped lookup
// returns one index twice with fraction 0, so a time just below 1 s yields 1 and 1, not 0 and 1.
TEST(SampleInterval, SnapsWithinATenThousandthButNotAtIt) {
  const auto ts = everySecond();
  checkIntervals(*ts, {{"just after the floor", 0.00005, 2, 0, 0, 0.0},
                       {"exactly 0.0001 after the floor", 0.0001, 2, 0, 1, 0.0001},
                       {"just before the ceiling", 0.99995, 2, 1, 1, 0.0},
                       // (1 - fraction cannot come out as exactly 0.0001 in doubles.)
                       {"0.0002 before the ceiling", 0.9998, 2, 0, 1, 0.9998}});
}

// Two points per sample, blended component by component. The expected values are exact in binary
// floating point, so equality is used instead of a tolerance.
TEST(Samplers, PositionsBlendOnlyWhenAllowedAndPossible) {
  auto p = makeProperty<float>("P", PropertyKind::Array, {PodType::Float32, 3},
                               {{0, 0, 0, 4, 8, 12}, {4, 8, 12, 0, 0, 0}}, everySecond(), "interpretation=point");
  KUtils::CountedPtr<VectorSampler> sampler;
  EXPECT_FALSE(createVectorSampler<P3fTPTraits>(0.25, p, true, sampler).isError());
  ASSERT_EQ(sampler->getCount(), 2);
  // Point 1 goes from (4, 8, 12) to (0, 0, 0). A quarter of the way along, x is 3 and z is 9.
  const KUtils::Vector v = sampler->getValue(1);
  EXPECT_EQ(v.x, 4 * 0.75f + 0 * 0.25f);
  EXPECT_EQ(v.z, 12 * 0.75f);
  // Not allowed: the floor sample alone.
  createVectorSampler<P3fTPTraits>(0.25, p, false, sampler);
  // Same time as above, yet x stays at the floor's 4 instead of 3, because the flag is false.
  EXPECT_EQ(sampler->getValue(1).x, 4.0f);
  // Within 0.0001 of a sample: that sample alone, and the other is never read.
  p->reads = 0;
  // The counter is cleared before the sampler is created, so a read counts whether it happens
  // during creation or during getValue.
  createVectorSampler<P3fTPTraits>(0.00005, p, true, sampler);
  EXPECT_EQ(sampler->getValue(0).x, 0.0f);
  // A second read would mean that the sample at 1 s was fetched although it contributes nothing.
  EXPECT_EQ(p->reads, 1);
  // Past the last: the last sample.
  createVectorSampler<P3fTPTraits>(3.0, p, true, sampler);
  // Point 0 of the second sample is (4, 8, 12). Time 3 s is held at that sample and not
  // extrapolated.
  EXPECT_EQ(sampler->getValue(0).y, 8.0f);
}

// 300 floats make 100 points and 303 make 101, so the points of the two samples cannot be paired.
TEST(Samplers, DifferentElementCountsAreNeverBlended) {
  std::vector<float> hundred(300, 1.0f), hundredOne(303, 3.0f);
  auto p = makeProperty<float>("P", PropertyKind::Array, {PodType::Float32, 3}, {hundred, hundredOne}, everySecond());
  KUtils::CountedPtr<VectorSampler> sampler;
  createVectorSampler<P3fTPTraits>(0.5, p, true, sampler);
  EXPECT_EQ(sampler->getCount(), 100);
  // Halfway between 1 and 3 a blend would give 2. Getting 1 shows that the floor sample is used
  // alone, even for points that exist in both samples.
  EXPECT_EQ(sampler->getValue(99).x, 1.0f);
}

// A caller may use the sampler without first testing whether the property was usable: the factory
// still delivers an object, with a count of 0.
TEST(Samplers, MissingEmptyOrForeignPropertiesGiveEmptySamplers) {
  KUtils::CountedPtr<VectorSampler> sampler;
  createVectorSampler<P3fTPTraits>(0.0, nullptr, true, sampler);
  // Fatal, because the next lines go through this pointer.
  ASSERT_TRUE(sampler);
  EXPECT_EQ(sampler->getCount(), 0);
  // The type matches here, but the property holds no samples at all.
  auto none = makeProperty<float>("P", PropertyKind::Array, {PodType::Float32, 3}, {});
  createVectorSampler<P3fTPTraits>(0.0, none, true, sampler);
  EXPECT_EQ(sampler->getCount(), 0);
  auto doubles = makeProperty<double>("P", PropertyKind::Array, {PodType::Float64, 3}, {{1, 2, 3}});
  createVectorSampler<P3fTPTraits>(0.0, doubles, true, sampler);
  EXPECT_EQ(sampler->getCount(), 0) << "float64 points are not float32 points";
  // Five is past the end of an empty sampler, and the result is a zero vector.
  EXPECT_EQ(sampler->getValue(5).x, 0.0f) << "an index past the count reads nothing";
}

// One conversion per storage type, with values picked so that a wrong scale, stride, sign or
// rounding changes the result.
TEST(Samplers, ConversionsOfTheOtherKinds) {
  const auto ts = everySecond();
  KUtils::CountedPtr<VectorSampler> v;
  // Bytes are not scaled: (0,0,0) and (255,255,255) at 0.25 give 63.75.
  auto c3c = makeProperty<uint8_t>("c", PropertyKind::Array, {PodType::Uint8, 3}, {{0, 0, 0}, {255, 255, 255}}, ts);
  createVectorSampler<C3cTPTraits>(0.25, c3c, true, v);
  // 255 * 0.25 = 63.75. Colours scaled to 0..1 would give 0.25 instead.
  EXPECT_EQ(v->getValue(0).x, 63.75f);
  EXPECT_EQ(v->getValue(0).z, 63.75f);
  // Four components: the fourth never reaches the caller.
  auto c4c = makeProperty<uint8_t>("c", PropertyKind::Array, {PodType::Uint8, 4}, {{1, 2, 3, 4, 5, 6, 7, 8}});
  createVectorSampler<C4cTPTraits>(0.0, c4c, false, v);
  ASSERT_EQ(v->getCount(), 2);
  // Elements are four bytes apart, so the second starts at 5. A stride of three would give (4, 5,
  // 6).
  EXPECT_TRUE(v->getValue(1) == KUtils::Vector(5, 6, 7));
  // Half floats are stored as their raw 16 bits, so the property is built from uint16_t bit
  // patterns and not from numbers.
  const uint16_t one = Imath::half(1.0f).bits(), two = Imath::half(2.0f).bits(), half = Imath::half(0.5f).bits();
  auto c4h = makeProperty<uint16_t>("c", PropertyKind::Array, {PodType::Float16, 4}, {{one, two, half, one}});
  createVectorSampler<C4hTPTraits>(0.0, c4h, false, v);
  EXPECT_TRUE(v->getValue(0) == KUtils::Vector(1, 2, 0.5f));
  // Doubles are rounded to float before blending: 1 + 2^-30 rounds to 1.
  const double tiny = 1.0 + std::ldexp(1.0, -30);
  auto v3d = makeProperty<double>("v", PropertyKind::Array, {PodType::Float64, 3}, {{tiny, 0, 0}, {tiny, 0, 0}}, ts);
  createVectorSampler<V3dTPTraits>(0.5, v3d, true, v);
  EXPECT_EQ(v->getValue(0).x, 1.0f);
  auto v3s = makeProperty<int16_t>("v", PropertyKind::Array, {PodType::Int16, 3}, {{-3, 7, -32768}});
  createVectorSampler<V3sTPTraits>(0.0, v3s, false, v);
  // -32768 is the smallest int16_t. Reading the same bits as unsigned would give 32768.
  EXPECT_TRUE(v->getValue(0) == KUtils::Vector(-3, 7, -32768));
  auto v3i = makeProperty<int32_t>("v", PropertyKind::Array, {PodType::Int32, 3}, {{16777217, -1, 0}});
  createVectorSampler<V3iTPTraits>(0.0, v3i, false, v);
  // 16777217 is 2^24 + 1, the first whole number a float cannot hold. It lies midway between two
  // floats, and the tie goes to the even one, 16777216.
  EXPECT_EQ(v->getValue(0).x, 16777216.0f) << "rounded to the nearest float";

  KUtils::CountedPtr<ScalarSampler> s;
  // The top bit is set, so a detour through int64_t would turn the value negative. Floats of this
  // size are 2^40 apart, so the sum converts without rounding.
  const uint64_t big = (uint64_t(1) << 63) + (uint64_t(1) << 40);
  auto u64 = makeProperty<uint64_t>("u", PropertyKind::Array, {PodType::Uint64, 1}, {{big}});
  createScalarSampler<Uint64TPTraits>(0.0, u64, false, s);
  EXPECT_EQ(s->getValue(0), float(big));
  EXPECT_GT(s->getValue(0), 9.2e18f) << "never a negative number";
  // Both ends of the int8_t range; taken as unsigned, -128 would come out as 128.
  auto i8 = makeProperty<int8_t>("i", PropertyKind::Array, {PodType::Int8, 1}, {{-128, 127}});
  createScalarSampler<Int8TPTraits>(0.0, i8, false, s);
  EXPECT_EQ(s->getValue(0), -128.0f);
  EXPECT_EQ(s->getValue(1), 127.0f);
  // A number kind over float32 x 2 steps through the flat values, every one of them (a
  // count of elements would leave the second half unread).
  auto f2 = makeProperty<float>("f", PropertyKind::Array, {PodType::Float32, 2}, {{1, 2, 3, 4}});
  createScalarSampler<Float32TPTraits>(0.0, f2, false, s);
  EXPECT_EQ(s->getCount(), 4);
  EXPECT_EQ(s->getValue(1), 2.0f);
  EXPECT_EQ(s->getValue(3), 4.0f);

  KUtils::CountedPtr<Vector2Sampler> uv;
  auto v2f = makeProperty<float>("uv", PropertyKind::Array, {PodType::Float32, 2}, {{0, 0, 1, 1}, {1, 1, 3, 3}}, ts);
  // Halfway from (1, 1) to (3, 3) is (2, 2). The first pair goes from (0, 0) to (1, 1), so reading
  // the wrong element would give 0.5.
  createVector2Sampler<V2fTPTraits>(0.5, v2f, true, uv);
  EXPECT_EQ(uv->getValue(1).x, 2.0f);
  EXPECT_EQ(uv->getValue(1).y, 2.0f);
}

// Goes through all 65536 bit patterns, which takes in zeros of both signs, denormals, infinities
// and NaNs.
TEST(Samplers, EveryHalfPatternConvertsAsImathDoes) {
  std::vector<uint16_t> patterns(65536 * 3);
  // Element i carries pattern i in all three components, so the index alone tells which pattern is
  // being read.
  for (uint32_t i = 0; i < 65536; ++i) patterns[i * 3] = patterns[i * 3 + 1] = patterns[i * 3 + 2] = uint16_t(i);
  auto c3h = makeProperty<uint16_t>("c", PropertyKind::Array, {PodType::Float16, 3}, {patterns});
  KUtils::CountedPtr<VectorSampler> v;
  createVectorSampler<C3hTPTraits>(0.0, c3h, false, v);
  ASSERT_EQ(v->getCount(), 65536);
  // Mismatches are counted and checked once, so a broken conversion yields one failure instead of
  // thousands.
  int mismatches = 0;
  for (uint32_t i = 0; i < 65536; ++i) {
    Imath::half h;
    h.setBits(uint16_t(i));
    const float expected = float(h), got = v->getValue(int(i)).y;
    // The bits are compared, not the floats: a NaN is unequal even to itself, and -0 equals +0, so
    // a float comparison would fail on the first and miss the second. memcpy reads the bits
    // without breaking the aliasing rules.
    uint32_t a, b;
    std::memcpy(&a, &expected, 4);
    std::memcpy(&b, &got, 4);
    mismatches += a != b;
  }
  EXPECT_EQ(mismatches, 0);
}

// A compound like .arbGeomParams: a plain float32 x 3 with another interpretation, an
// indexed colour, float32 x 2, and int32.
std::shared_ptr<MemoryCompound> parameters() {
  auto params = std::make_shared<MemoryCompound>(".arbGeomParams");
  // The metadata says normal, while the type is the same float32 x 3 that points and colours use.
  // The dispatch test relies on this.
  params->add(makeProperty<float>("dir", PropertyKind::Array, {PodType::Float32, 3}, {{1, 2, 3}}, nullptr,
                                  "interpretation=normal;isGeomParam=true;podName=float32_t;podExtent=3"));
  auto tint = std::make_shared<MemoryCompound>(
      "tint", "interpretation=rgb;isGeomParam=true;podName=float32_t;podExtent=3;geoScope=uni");
  tint->add(makeProperty<float>(".vals", PropertyKind::Array, {PodType::Float32, 3}, {{1, 0, 0, 0, 0, 1}}, nullptr,
                                "interpretation=rgb"));
  // Four indices refer to two colours, so a sampler over the values counts 2, not 4.
  tint->add(makeProperty<uint32_t>(".indices", PropertyKind::Array, {PodType::Uint32, 1}, {{0, 1, 1, 0}}));
  params->add(std::shared_ptr<const MemoryCompound>(tint));
  params->add(makeProperty<float>("st", PropertyKind::Array, {PodType::Float32, 2}, {{0.5f, 0.25f}}, nullptr,
                                  "interpretation=vector;isGeomParam=true"));
  params->add(makeProperty<int32_t>("id", PropertyKind::Array, {PodType::Int32, 1}, {{7}}));
  // Right type, wrong form: this is a scalar property, so neither classifier accepts it despite
  // its float32 x 3 data.
  params->add(makeProperty<float>("bytes", PropertyKind::Scalar, {PodType::Float32, 3}, {{1, 2, 3}}));
  return params;
}

// Checks that the classifiers and the factories agree: what isVectorGeomParam accepts gets a
// vector sampler, and a refused or missing name returns false and leaves the caller's holders
// alone.
TEST(Samplers, DispatchAndClassification) {
  const auto params = parameters();
  struct Case {
    const char *name;
    bool vector, scalar;
  } cases[] = {
      {"dir", true, true}, {"tint", true, true}, {"st", false, true}, {"id", false, true}, {"bytes", false, false}};
  for (const Case &c : cases) {
    const PropertyHeader &h = *params->propertyHeader(c.name);
    // dir and tint pass both tests, because a number kind can also step through the flat
    // components of a vector array.
    EXPECT_EQ(isVectorGeomParam(h), c.vector) << c.name;
    EXPECT_EQ(isScalarGeomParam(h), c.scalar) << c.name;
  }
  KUtils::CountedPtr<VectorSampler> v;
  ASSERT_TRUE(createVectorGeomParamSampler(0.0, *params, "dir", false, v));
  // The base class pointer hides which traits were chosen; the cast succeeds only for the exact
  // sampler type.
  EXPECT_NE(dynamic_cast<AbcVectorSampler<V3fTPTraits> *>(v.get()), nullptr) << "any float32 x 3 is V3f";
  std::shared_ptr<const SampledPropertyReader> indices;
  // The index holder is optional. Without it the call still succeeds, and the caller receives the
  // distinct values with nothing to map them by.
  ASSERT_TRUE(createVectorGeomParamSampler(0.0, *params, "tint", false, v));
  EXPECT_EQ(v->getCount(), 2) << "the distinct values";
  EXPECT_FALSE(indices) << "no holder, no index";
  ASSERT_TRUE(createVectorGeomParamSampler(0.0, *params, "tint", false, v, &indices));
  ASSERT_TRUE(indices);
  EXPECT_EQ(indices->header().name, ".indices");
  std::shared_ptr<const SampledPropertyReader> untouched;
  ASSERT_TRUE(createVectorGeomParamSampler(0.0, *params, "dir", false, v, &untouched));
  EXPECT_FALSE(untouched) << "a plain parameter has no index";
  // Float32 x 2 is of no vector kind but of the scalar kind Float32.
  KUtils::CountedPtr<VectorSampler> kept(new AbcVectorSampler<P3fTPTraits>());
  VectorSampler *before = kept.get();
  EXPECT_FALSE(createVectorGeomParamSampler(0.0, *params, "st", false, kept, &untouched));
  EXPECT_FALSE(createVectorGeomParamSampler(0.0, *params, "missing", false, kept, &untouched));
  EXPECT_EQ(kept.get(), before);
  EXPECT_FALSE(untouched);
  KUtils::CountedPtr<ScalarSampler> s;
  ASSERT_TRUE(createScalarGeomParamSampler(0.0, *params, "st", false, s));
  EXPECT_NE(dynamic_cast<AbcScalarSampler<Float32TPTraits> *>(s.get()), nullptr);
  ASSERT_TRUE(createScalarGeomParamSampler(0.0, *params, "id", false, s));
  EXPECT_NE(dynamic_cast<AbcScalarSampler<Int32TPTraits> *>(s.get()), nullptr);
  EXPECT_EQ(s->getValue(0), 7.0f);
  KUtils::CountedPtr<Vector2Sampler> uv;
  // With the traits named by the caller there is no dispatch: V2f takes the extent of 2 in st and
  // refuses the 3 in dir.
  EXPECT_TRUE(createGeomParamSampler<V2fTPTraits>(0.0, *params, "st", false, uv));
  EXPECT_FALSE(createGeomParamSampler<V2fTPTraits>(0.0, *params, "dir", false, uv));
}

// Strict matching against parameters read from an archive on disk. Each step that opens something
// is fatal, since the next one uses its result.
TEST(Samplers, StrictMatchOfTheFixtureParameters) {
  std::shared_ptr<const ArchiveReader> archive;
  ASSERT_FALSE(openArchive(KELO_SOURCE_DIR "/alembic/tests/data/arbgeom.abc", archive).isError());
  std::shared_ptr<const ObjectReader> box;
  ASSERT_FALSE(archive->top()->getChild("painted_box", box).isError());
  GeomSchema schema;
  ASSERT_FALSE(GeomSchema::open(*box, SchemaKind::PolyMesh, schema).isError());
  std::shared_ptr<const CompoundPropertyReader> params;
  ASSERT_FALSE(schema.getArbGeomParams(params).isError());
  ASSERT_TRUE(params);
  const PropertyHeader &tint = *params->propertyHeader("keloUserColor_tint");
  // The values are float32 x 3, which fits both C3f and V3f. Strict matching tells them apart by
  // more than the type; relaxed matching accepts either.
  EXPECT_TRUE(matchesGeomParam(tint, C3fTPTraits::kind(), Matching::Strict));
  EXPECT_FALSE(matchesGeomParam(tint, V3fTPTraits::kind(), Matching::Strict));
  EXPECT_TRUE(matchesGeomParam(tint, V3fTPTraits::kind(), Matching::Relaxed));
  const PropertyHeader &id = *params->propertyHeader("keloObjectID");
  EXPECT_TRUE(matchesGeomParam(id, Int32TPTraits::kind(), Matching::Strict));
  // Signedness counts: int32 and uint32 have the same size but are different kinds.
  EXPECT_FALSE(matchesGeomParam(id, Uint32TPTraits::kind(), Matching::Strict));
  // windDir is a plain vector array, not a colour.
  EXPECT_FALSE(matchesGeomParam(*params->propertyHeader("windDir"), C3fTPTraits::kind(), Matching::Strict));
  EXPECT_TRUE(matchesGeomParam(*params->propertyHeader("rgba"), C4fTPTraits::kind(), Matching::Strict));
  GeomParam param;
  // Opening the parameter splits it into values and indices, which are checked separately below.
  ASSERT_FALSE(openGeomParam(*params, "keloUserColor_tint", param).isError());
  EXPECT_TRUE(param.indexed);
  EXPECT_EQ(param.scope(), GeomScope::Uniform);
  EXPECT_EQ(param.values->header().dataType, (DataType{PodType::Float32, 3}));
  EXPECT_EQ(param.indices->numSamples(), 1u);
}

// Properties of both forms, each with a particular value, length or gap, read through
// readSingleValue. The ones with two samples have them at 0 s and 1 s.
TEST(SingleValueReaders, FloorSampleWithSnappingAndBlending) {
  MemoryCompound c;
  const auto ts = everySecond();
  c.add(makeProperty<int32_t>("i", PropertyKind::Scalar, {PodType::Int32, 1}, {{10}, {20}}, ts));
  c.add(makeProperty<float>("f", PropertyKind::Scalar, {PodType::Float32, 1}, {{10}, {20}}, ts));
  // The samples have different lengths. Only element 0 is read, so this does not stop the blend,
  // unlike in the samplers.
  c.add(makeProperty<double>("d", PropertyKind::Array, {PodType::Float64, 1}, {{10, 1}, {20}}, ts));
  c.add(makeProperty<int32_t>("zero", PropertyKind::Scalar, {PodType::Int32, 1}, {{0}}));
  c.add(makeProperty<int32_t>("pair", PropertyKind::Array, {PodType::Int32, 1}, {{0, 5}}));
  c.add(makeProperty<float>("emptyFloor", PropertyKind::Array, {PodType::Float32, 1}, {{}, {4}}, ts));
  c.add(makeProperty<float>("emptyCeil", PropertyKind::Array, {PodType::Float32, 1}, {{3}, {}}, ts));
  // This is 2^64 - 2, which a double cannot hold. The value survives only if no step passes
  // through floating point.
  c.add(makeProperty<uint64_t>("u64", PropertyKind::Scalar, {PodType::Uint64, 1}, {{~uint64_t(0) - 1}}));
  // A default header is enough, because readSingleValue ignores this argument and takes form, type
  // and sample count from the property it finds in the parent.
  const PropertyHeader h;
  // 0.99 is close to the second sample but outside the snapping range, so the floor is still
  // sample 0.
  for (double t : {0.25, 0.99}) {
    int32_t v = -1;
    EXPECT_TRUE((readSingleValue<int32_t, PropertyKind::Scalar>(v, t, h, c, "i", true)));
    EXPECT_EQ(v, 10) << t << ": integers are never blended";
  }
  int32_t v = -1;
  // Here the lookup snaps to sample 1 and returns it as the floor too, so 20 arrives even with
  // interpolation off.
  EXPECT_TRUE((readSingleValue<int32_t, PropertyKind::Scalar>(v, 0.99995, h, c, "i", false)));
  EXPECT_EQ(v, 20);
  // v still holds 20 from the read above, so the 0 below must have been written by this call.
  EXPECT_TRUE((readSingleValue<int32_t, PropertyKind::Scalar>(v, 0.0, h, c, "zero", false)));
  EXPECT_EQ(v, 0) << "a stored 0 is a value";
  v = -1;
  EXPECT_TRUE((readSingleValue<int32_t, PropertyKind::Array>(v, 0.0, h, c, "pair", false)));
  EXPECT_EQ(v, 0);
  // The property exists with the right value type, but it is scalar and this instantiation accepts
  // only arrays.
  EXPECT_FALSE((readSingleValue<int32_t, PropertyKind::Array>(v, 0.0, h, c, "i", false))) << "wrong form";
  int64_t wide = 0;
  // No widening takes place: an int32 property is refused for int64_t, although each of its values
  // would fit.
  EXPECT_FALSE((readSingleValue<int64_t, PropertyKind::Scalar>(wide, 0.0, h, c, "i", false))) << "wrong type";
  EXPECT_FALSE((readSingleValue<int32_t, PropertyKind::Scalar>(v, 0.0, h, c, "missing", false)));
  float f = 0;
  EXPECT_TRUE((readSingleValue<float, PropertyKind::Scalar>(f, 0.25, h, c, "f", true)));
  // 7.5 + 5 = 12.5, with both weights exact in float.
  EXPECT_EQ(f, 10 * 0.75f + 20 * 0.25f);
  double d = 0;
  EXPECT_TRUE((readSingleValue<double, PropertyKind::Array>(d, 0.5, h, c, "d", true)));
  EXPECT_EQ(d, 15.0);
  // With no first element in the floor sample there is nothing to deliver, and the reader does not
  // fall forward to the 4 in the next sample.
  EXPECT_FALSE((readSingleValue<float, PropertyKind::Array>(f, 0.0, h, c, "emptyFloor", true)));
  EXPECT_TRUE((readSingleValue<float, PropertyKind::Array>(f, 0.5, h, c, "emptyCeil", true)));
  EXPECT_EQ(f, 3.0f) << "an empty ceiling sample leaves the floor value";
  uint64_t u = 0;
  EXPECT_TRUE((readSingleValue<uint64_t, PropertyKind::Scalar>(u, 0.0, h, c, "u64", false)));
  EXPECT_EQ(u, ~uint64_t(0) - 1);
}

// The stored matrix keeps its translation in row 3, as suits row vectors. The result splits it
// into a 3 x 3 part and a separate offset.
TEST(Transforms, MatrixToTransform) {
  const double m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 2, 3, 1}};
  KUtils::Transform t;
  matrixToTransform(m, t);
  EXPECT_TRUE(t.m == KUtils::Matrix::identity());
  EXPECT_EQ(t.offset[0], 1.0);
  EXPECT_EQ(t.offset[1], 2.0);
  EXPECT_EQ(t.offset[2], 3.0);
  // A quarter turn from x to y with z doubled. Unlike the identity above, this matrix is not
  // symmetric, so a missed transposition would show.
  const double r[4][4] = {{0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 2, 0}, {0.1, 0, 0, 1}};
  matrixToTransform(r, t);
  EXPECT_TRUE(t.m.c[0] == KUtils::Vector(0, 1, 0)) << "row 0 is column 0: p' = p M";
  EXPECT_TRUE(t.m * KUtils::Vector(1, 0, 0) == KUtils::Vector(0, 1, 0));
  // 0.1 has no exact binary form, so passing through float would change it and break the equality.
  EXPECT_EQ(t.offset[0], 0.1) << "the offset stays double";
}

} // namespace

namespace {

// The key comes from an object's properties hash and not from its name or path, so shapes under
// different parents can share one map entry.
TEST(DigestMap, EqualPropertiesOfTheInstancesArchiveShareAKey) {
  std::shared_ptr<const ArchiveReader> archive;
  ASSERT_FALSE(openArchive(KELO_SOURCE_DIR "/alembic/tests/data/instances.abc", archive).isError());
  KUtils::HashMap<KUtils::Digest, int> map;
  const char *paths[][2] = {
      {"inst_a", "shape"}, {"inst_b", "shape"}, {"inst_c", "shape_ref"}, {"inst_d", "shape_variant"}};
  std::vector<int> voxels;
  for (int i = 0; i < 4; ++i) {
    std::shared_ptr<const ObjectReader> parent, shape;
    ASSERT_FALSE(archive->top()->getChild(paths[i][0], parent).isError());
    ASSERT_FALSE(parent->getChild(paths[i][1], shape).isError());
    // Checked apart from the error, so that a null shape cannot reach the hash call.
    ASSERT_TRUE(shape) << paths[i][0];
    Digest16 digest;
    ASSERT_TRUE(shape->getPropertiesHash(digest));
    // insert returns the entry for the key. When the key is already present, that entry keeps its
    // first value, so the index recorded is that of the first equal shape.
    voxels.push_back(map.insert(digestKey(digest), i).value());
  }
  // Shapes 1 and 2 find the entry made by shape 0, while shape 3 has another digest and keeps its
  // own index. That leaves two entries.
  EXPECT_EQ(voxels, (std::vector<int>{0, 0, 0, 3}));
  EXPECT_EQ(map.count(), 2);
}

} // namespace

namespace {

// A transform object whose .xform compound holds these ops and channel values.
std::shared_ptr<MemoryObject> transform(const std::vector<uint8_t> &ops, const std::vector<double> &vals,
                                        bool withVals = true) {
  // The compound is nested under a top compound, and the schema title stands on both the object
  // and .xform.
  auto xform = std::make_shared<MemoryCompound>(".xform", "schema=AbcGeom_Xform_v3");
  // One scalar sample holds the whole op list: the extent is the number of ops, not the number of
  // samples. It is cast to uint8_t, so a list must stay below 256 entries.
  xform->add(makeProperty<uint8_t>(".ops", PropertyKind::Scalar, {PodType::Uint8, uint8_t(ops.size())}, {ops}));
  // Leaving .vals out differs from storing an empty list; the test of the default values depends
  // on its absence.
  if (withVals)
    xform->add(makeProperty<double>(".vals", PropertyKind::Scalar, {PodType::Float64, uint8_t(vals.size())}, {vals}));
  auto top = std::make_shared<MemoryCompound>();
  top->add(std::shared_ptr<const MemoryCompound>(xform));
  return std::make_shared<MemoryObject>("x", "schema=AbcGeom_Xform_v3", top);
}

// The same schema and sample are reused throughout, so each open and getSample must replace what
// the previous case left behind.
TEST(Transforms, OpStacksComposeLastOpFirstAndBadStacksAreRefused) {
  XformSchema schema;
  // Scale 2, then translate (1, 0, 0): the translation moves a point first, so it is scaled too.
  ASSERT_FALSE(XformSchema::open(*transform({0x00, 0x10}, {2, 2, 2, 1, 0, 0}), schema).isError());
  ASSERT_TRUE(schema.valid());
  EXPECT_TRUE(schema.isConstant());
  // The answer reflects the stored mark and not the matrix: it is true here although the sample
  // below scales by 2.
  EXPECT_TRUE(schema.isConstantIdentity()) << "no isNotConstantIdentity mark";
  XformSample sample;
  ASSERT_FALSE(schema.getSample(0, sample).isError());
  EXPECT_TRUE(sample.inheritsXforms) << "no .inherits: inherits";
  // The origin moves to x = 1 and is then doubled to 2. Applying the scale first would leave 1.
  EXPECT_EQ(sample.matrix[3][0], 2.0);
  EXPECT_EQ(sample.matrix[0][0], 2.0);
  ASSERT_EQ(sample.ops.size(), 2u);
  EXPECT_EQ(sample.ops[1].type, XformOpType::Translate);
  // A hint rides in the low four bits; rotateZ 90 turns x into y.
  ASSERT_FALSE(XformSchema::open(*transform({0x63}, {90}), schema).isError());
  ASSERT_FALSE(schema.getSample(0, sample).isError());
  EXPECT_EQ(sample.ops[0].hint, 3);
  // The sine and cosine of 90 degrees go through a rounded pi, so a tiny tolerance is allowed.
  EXPECT_NEAR(sample.matrix[0][1], 1.0, 1e-15);
  // Without values every op holds its default.
  ASSERT_FALSE(XformSchema::open(*transform({0x00, 0x20, 0x30}, {}, false), schema).isError());
  ASSERT_FALSE(schema.getSample(0, sample).isError());
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(sample.matrix[r][c], r == c ? 1.0 : 0.0);
  // Unknown kinds and values that do not fit the ops.
  for (auto [ops, vals] :
       {std::pair<std::vector<uint8_t>, std::vector<double>>{{0x70}, {1}}, {{0x10}, {1, 2}}, {{0x40}, {1, 2}}}) {
    // Opening succeeds even for these stacks; the refusal comes from getSample, when ops and
    // values are matched. A translation with two values has too few, and op 0x40 with two has too
    // many.
    ASSERT_FALSE(XformSchema::open(*transform(ops, vals), schema).isError());
    EXPECT_TRUE(schema.getSample(0, sample).isError()) << int(ops[0]) << " with " << vals.size() << " values";
  }
  // Another schema title is not a transform.
  auto other = std::make_shared<MemoryObject>("y", "schema=AbcGeom_PolyMesh_v1", std::make_shared<MemoryCompound>());
  // A different schema is not an error. Callers must ask valid() to learn whether they have a
  // transform.
  ASSERT_FALSE(XformSchema::open(*other, schema).isError());
  EXPECT_FALSE(schema.valid());
}

} // namespace
