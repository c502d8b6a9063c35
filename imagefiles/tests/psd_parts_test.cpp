// The pieces of the Photoshop reader against their own numbers: stream
// helpers and code-point strings, channel codings and depth reduction,
// colour modes, blend modes, the layer tree and masks.

#include <gtest/gtest.h>

#include <algorithm>

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imagefiles/bitmap/psd/psd_blend.h"
#include "imagefiles/bitmap/psd/psd_channels.h"
#include "imagefiles/bitmap/psd/psd_document.h"
#include "imagefiles/bitmap/psd/psd_stream.h"

namespace {

FILE *memoryFile(const std::vector<uint8_t> &bytes) {
  FILE *f = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

TEST(PsdStream, ReadersSignaturesStrings) {
  FILE *f = memoryFile({'8', 'B', 'P', 'S', 0x01, 0x02, 0x03, 0x04, 0xAB});
  const uint32_t sig = readU32BE(f);
  EXPECT_EQ(matchSignature(sig, "8BPS"), 1);
  EXPECT_EQ(matchSignature(0x53504238u, "8BPS"), 0); // the bytes in little-endian order
  uint16_t two[2];
  EXPECT_EQ(readSwapped(two, 2, 2, f), 2u);
  EXPECT_EQ(two[0], 0x0102);
  EXPECT_EQ(two[1], 0x0304);
  std::rewind(f);
  std::fseek(f, 7, SEEK_SET); // 0x04 0xAB left: one element of two
  uint16_t one[2] = {0, 0};
  EXPECT_EQ(readSwapped(one, 2, 2, f), 1u);
  uint8_t raw[2];
  std::memcpy(raw, one, 2);
  EXPECT_EQ(raw[0], 0x04); // not swapped
  EXPECT_EQ(readU8(f), 0); // past the end
  std::fclose(f);

  PsdString s;
  s.assignUtf8("\xC3\xA9");
  ASSERT_EQ(s.count(), 1);
  EXPECT_EQ(*s.at(0), 0xE9);
  s.assignUtf8("a\xE2\x82\xAC\xF0\x9F\x98\x80");
  ASSERT_EQ(s.count(), 3);
  EXPECT_EQ(*s.at(1), 0x20AC);
  EXPECT_EQ(*s.at(2), 0x1F600);
  s.assignUtf8("ab\xE2\x82"); // cut short by the terminator
  EXPECT_EQ(s.count(), 2);
  s.assignUtf8(nullptr);
  EXPECT_TRUE(s.isEmpty());
  EXPECT_TRUE(PsdString("Composite").equalsText("Composite"));
  EXPECT_FALSE(PsdString("Composite").equalsText("Composit"));
  // Bytes become code points 0..255 but the text comparison takes them as
  // signed chars: only ASCII texts (the "Composite" and "Default" keywords)
  // compare equal.
  EXPECT_FALSE(PsdString("\xE9").equalsText("\xE9"));

  seedRandom(737893334u);
  std::vector<float> first;
  bool zero = false, one1 = false;
  for (int i = 0; i < 20000; ++i) {
    const float v = randomUnit();
    ASSERT_LE(v, 1.0f);
    ASSERT_GE(v, 0.0f);
    zero = zero || v == 0.0f;
    one1 = one1 || v == 1.0f;
    if (i < 5) first.push_back(v);
  }
  EXPECT_TRUE(zero && one1);
  seedRandom(737893334u);
  for (float v : first) EXPECT_EQ(randomUnit(), v);
}

TEST(PsdChannels, CodingsAndDepths) {
  const std::vector<uint8_t> row = {0x02, 0x41, 0x42, 0x43, 0xFE, 0x44, 0x80};
  EXPECT_EQ(unpackBits(row.data(), row.size()), (std::vector<uint8_t>{0x41, 0x42, 0x43, 0x44, 0x44, 0x44}));
  // A literal and a run that reach past the row stay inside it.
  const std::vector<uint8_t> cut = {0x05, 0x01, 0x02};
  EXPECT_EQ(unpackBits(cut.data(), cut.size()), (std::vector<uint8_t>{0x01, 0x02}));
  const std::vector<uint8_t> lone = {0xFE};
  EXPECT_TRUE(unpackBits(lone.data(), lone.size()).empty());
  // Decoding into place gives the first bytes the whole decoding gives, for every room
  // down to none, and writes nothing past the room.
  for (const std::vector<uint8_t> *input : {&row, &cut, &lone}) {
    const std::vector<uint8_t> whole = unpackBits(input->data(), input->size());
    for (size_t room = 0; room <= whole.size() + 1; ++room) {
      std::vector<uint8_t> out(room + 4, 0xAA);
      const size_t n = unpackBitsInto(input->data(), input->size(), out.data(), room);
      ASSERT_EQ(n, std::min(room, whole.size()));
      EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + long(n), out.begin()));
      EXPECT_TRUE(std::all_of(out.begin() + long(n), out.end(), [](uint8_t b) { return b == 0xAA; }));
    }
  }

  // Zip with prediction, 8 and 16 bits, one row each, through decodeChannel.
  auto zipChannel = [](const std::vector<uint8_t> &plain, int depth, int width, bool exactFill) {
    std::vector<uint8_t> packed(compressBound(uLong(plain.size())));
    uLongf n = uLongf(packed.size());
    compress(packed.data(), &n, plain.data(), uLong(plain.size()));
    packed.resize(n);
    FILE *f = memoryFile(packed);
    PsdRect rect;
    rect.bottom = 1;
    rect.right = exactFill ? width : width + 1;
    PsdChannel c;
    c.rect = &rect;
    c.compression = 3;
    c.length = uint32_t(packed.size());
    EXPECT_EQ(decodeChannel(c, f, depth, 1 << 20), exactFill);
    std::fclose(f);
    return c.data;
  };
  EXPECT_EQ(zipChannel({0x10, 0x01, 0x01, 0x01}, 8, 4, true), (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13}));
  EXPECT_EQ(zipChannel({0x00, 0xFF, 0x00, 0x01}, 16, 2, true), (std::vector<uint8_t>{0x00, 0xFF, 0x01, 0x00}));
  // Output not filled exactly: the channel fails, the prediction stays undone (and the rest is 0).
  EXPECT_EQ(zipChannel({0x10, 0x01, 0x01, 0x01}, 8, 4, false), (std::vector<uint8_t>{0x10, 0x01, 0x01, 0x01, 0}));

  // Run-length channel: a count table, one row of two bytes. A row that decodes to more or
  // fewer bytes than a row holds (which would shear every later row) fails the channel,
  // whose plane stays its own size.
  {
    const struct {
      std::vector<uint8_t> file;
      bool whole;
      std::vector<uint8_t> plane;
    } cases[] = {
        {{0x00, 0x02, 0xFF, 0x07}, true, {7, 7}},
        {{0x00, 0x03, 0x01, 0x05, 0x06}, true, {5, 6}},
        {{0x00, 0x02, 0xFD, 0x07}, false, {0, 0}},       // four bytes
        {{0x00, 0x02, 0x00, 0x07}, false, {0, 0}},       // one byte
        {{0x00, 0x03, 0xFF, 0x07, 0x00}, false, {0, 0}}, // a literal cut short
        {{0x00, 0x03, 0x80, 0x80, 0xFF}, false, {0, 0}}, // a run without its byte
        {{0x00, 0x04}, false, {0, 0}},                   // the row is not in the file
    };
    for (const auto &k : cases) {
      FILE *f = memoryFile(k.file);
      PsdRect rect;
      rect.bottom = 1;
      rect.right = 2;
      PsdChannel c;
      c.rect = &rect;
      c.compression = 1;
      EXPECT_EQ(decodeChannel(c, f, 8, 100), k.whole) << k.file.size();
      EXPECT_EQ(c.data, k.plane) << k.file.size();
      std::fclose(f);
    }
  }
  // A raw channel claiming more than the file has: refused, the plane still its own size.
  {
    FILE *f = memoryFile({1, 2, 3});
    PsdRect rect;
    rect.bottom = 2;
    rect.right = 3;
    PsdChannel c;
    c.rect = &rect;
    c.compression = 0;
    c.length = 0xFFFFFFF0u;
    EXPECT_FALSE(decodeChannel(c, f, 8, 3));
    EXPECT_EQ(c.data, (std::vector<uint8_t>{1, 2, 3, 0, 0, 0}));
    std::fclose(f);
  }

  PsdChannel d16;
  d16.data = {0x12, 0xAB, 0xFF, 0x00};
  reduceDepth(d16, 16);
  EXPECT_EQ(d16.data, (std::vector<uint8_t>{0x12, 0xFF}));
  PsdChannel d32;
  for (float f : {0.5f, 1.5f, -1.0f, std::nanf("")}) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int k = 3; k >= 0; --k) d32.data.push_back(uint8_t(bits >> (8 * k)));
  }
  reduceDepth(d32, 32);
  EXPECT_EQ(d32.data, (std::vector<uint8_t>{127, 255, 0, 0}));
}

TEST(PsdChannels, ColourModes) {
  struct Case {
    int mode;
    std::vector<uint8_t> in;
    std::vector<uint8_t> rgb;
  } cases[] = {
      {4, {255, 255, 255, 255}, {255, 255, 255}}, // no ink
      {4, {0, 255, 255, 255}, {0, 255, 255}},
      {4, {200, 100, 50, 0}, {0, 0, 0}}, // k = 0: black
      {9, {255, 128, 128}, {255, 254, 255}},
      {9, {0, 128, 128}, {0, 0, 0}},
      {1, {77}, {77, 77, 77}},
      {3, {1, 2, 3}, {1, 2, 3}},
  };
  for (const Case &c : cases) {
    const uint8_t *src[4] = {};
    for (size_t k = 0; k < c.in.size(); ++k) src[k] = &c.in[k];
    uint8_t rgb[3];
    convertPixel(c.mode, src, rgb, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), c.rgb) << c.mode;
  }
  std::vector<uint8_t> palette(768);
  palette[5] = 10, palette[256 + 5] = 20, palette[512 + 5] = 30;
  const uint8_t index = 5;
  const uint8_t *src[1] = {&index};
  uint8_t rgb[3];
  convertPixel(2, src, rgb, palette.data());
  EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), (std::vector<uint8_t>{10, 20, 30}));
  convertPixel(8, src, rgb, nullptr); // Duotone without colours: grey
  EXPECT_EQ(rgb[1], 5);
}

TEST(PsdBlend, Modes) {
  EXPECT_EQ(blendModeCount(), 24);
  PsdColor out;
  findBlendFunction("norm")({0, 0, 0, 0}, {1, 0.5f, 0, 0.5f}, out);
  EXPECT_FLOAT_EQ(out.r, 1);
  EXPECT_FLOAT_EQ(out.g, 0.5f);
  EXPECT_FLOAT_EQ(out.a, 0.5f);
  findBlendFunction("norm")({0.3f, 0.3f, 0.3f, 0}, {0.7f, 0.7f, 0.7f, 0}, out);
  EXPECT_EQ(out.r, 0.0f);
  EXPECT_EQ(out.a, 0.0f);
  // An unknown key blends as normal.
  PsdColor normal;
  findBlendFunction("xxxx")({0.2f, 0.4f, 0.6f, 1}, {0.9f, 0.1f, 0.5f, 0.5f}, out);
  findBlendFunction("norm")({0.2f, 0.4f, 0.6f, 1}, {0.9f, 0.1f, 0.5f, 0.5f}, normal);
  EXPECT_EQ(out.r, normal.r);
  // Opaque layers over an opaque base: the mode's value itself.
  const struct {
    const char *key;
    float cb, cs, expected;
  } separable[] = {
      {"mul ", 0.5f, 0.5f, 0.25f}, {"scrn", 0.5f, 0.5f, 0.75f},  {"dark", 0.3f, 0.6f, 0.3f},
      {"lite", 0.3f, 0.6f, 0.6f},  {"diff", 0.3f, 0.8f, 0.5f},   {"lddg", 0.7f, 0.6f, 1.0f},
      {"lbrn", 0.3f, 0.4f, 0.0f},  {"over", 0.25f, 0.5f, 0.25f}, {"hLit", 0.25f, 0.5f, 0.25f},
      {"smud", 0.5f, 0.5f, 0.5f},  {"hMix", 0.6f, 0.5f, 1.0f},   {"div ", 0.25f, 0.5f, 0.5f},
  };
  for (const auto &row : separable) {
    findBlendFunction(row.key)({row.cb, row.cb, row.cb, 1}, {row.cs, row.cs, row.cs, 1}, out);
    EXPECT_NEAR(out.r, row.expected, 1e-6) << row.key;
    EXPECT_FLOAT_EQ(out.a, 1.0f) << row.key;
  }
  // Hue over a transparent base: the top's hue (red, 0) with the base's
  // stored saturation (0.5) and lightness (0.4), which is (0.6, 0.2, 0.2) in
  // HSL (Python's colorsys.hls_to_rgb(0, 0.4, 0.5)).
  const PsdColor base{0.2f, 0.6f, 0.2f, 0};
  const PsdColor top{1, 0, 0, 1};
  findBlendFunction("hue ")(base, top, out);
  EXPECT_NEAR(out.r, 0.6f, 1e-5);
  EXPECT_NEAR(out.g, 0.2f, 1e-5);
  EXPECT_NEAR(out.b, 0.2f, 1e-5);
  float hsl[3], back[3];
  rgbToHsl(0.8f, 0.4f, 0.2f, hsl);
  hslToRgb(hsl[0], hsl[1], hsl[2], back);
  EXPECT_NEAR(back[0], 0.8f, 1e-5);
  EXPECT_NEAR(back[2], 0.2f, 1e-5);
}

TEST(PsdLayers, TreeAndMasks) {
  // Bottom to top: end marker, A, B, folder; then a lone end marker above.
  PsdDocument doc;
  doc.layers.resize(5);
  doc.layers[0].kind = 2;
  doc.layers[3].kind = 1;
  doc.layers[4].kind = 2;
  buildLayerTree(doc);
  PsdLayer &folder = doc.layers[3];
  ASSERT_EQ(folder.children.size(), 2u);
  EXPECT_EQ(folder.children[0], &doc.layers[1]); // A first: it is composited first
  EXPECT_EQ(folder.children[1], &doc.layers[2]);
  EXPECT_EQ(doc.layers[1].parent, &folder);
  EXPECT_EQ(folder.parent, nullptr);
  EXPECT_TRUE(doc.layers[4].children.empty());

  PsdLayer layer;
  layer.mask = std::make_unique<PsdLayerMask>();
  layer.mask->rect = PsdRect{0, 0, 1, 2};
  layer.mask->defaultColour = 255;
  PsdChannel plane;
  plane.data = {0, 51};
  layer.mask->plane = &plane;
  EXPECT_FLOAT_EQ(maskValue(layer, 0, 1), 0.2f);
  EXPECT_FLOAT_EQ(maskValue(layer, 5, 5), 1.0f); // outside: the default colour
  layer.mask->inverted = 1;
  EXPECT_FLOAT_EQ(maskValue(layer, 0, 1), 0.8f);
  layer.mask->disabled = 1;
  EXPECT_FLOAT_EQ(maskValue(layer, 0, 1), 1.0f);
  // A pass-through parent's mask applies; another parent ends the walk.
  PsdLayer pass, outer;
  std::copy_n("pass", 4, pass.blendKey);
  pass.mask = std::make_unique<PsdLayerMask>(); // default colour 0 everywhere
  pass.parent = &outer;
  PsdLayer child;
  child.parent = &pass;
  EXPECT_FLOAT_EQ(effectiveMaskValue(child, 0, 0), 0.0f);
  std::copy_n("norm", 4, pass.blendKey);
  EXPECT_FLOAT_EQ(effectiveMaskValue(child, 0, 0), 1.0f);

  PsdLayer group;
  group.kind = 1;
  PsdLayer a, b, empty;
  a.rect = PsdRect{10, 5, 20, 15};
  b.rect = PsdRect{0, 8, 12, 30};
  group.children = {&empty, &a, &b};
  ASSERT_TRUE(computeGroupBounds(group, 1000));
  EXPECT_EQ(group.bounds.top, 0);
  EXPECT_EQ(group.bounds.left, 5);
  EXPECT_EQ(group.bounds.bottom, 20);
  EXPECT_EQ(group.bounds.right, 30);
  EXPECT_FALSE(computeGroupBounds(group, 100)); // 20 x 25 is more than allowed
}

} // namespace
