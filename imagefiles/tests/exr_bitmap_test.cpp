// OpenEXR files as bitmaps: the header summary, banded loading, grey and
// missing channels, packed ARGB, tiled levels and the half RGBA writers.

#include <gtest/gtest.h>

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfTileDescription.h>
#include <OpenEXR/openexr.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "imagefiles/bitmap/exr/exr_bitmap.h"
#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/tests/bitmap_test_support.h"

namespace {

using bitmap_test::TempDir;
using bitmap_test::TestImage;
using bitmap_test::writeExr;

// Writes small EXR files with known pixels, loads them through the bitmap loaders and compares the
// result with the formula that produced them, or with what OpenEXR's own RGBA interface reads from
// the same file. TestImage receives the pixels, counts the calls made on it and can refuse its
// allocation, which lets the tests check both the order of failures and the error codes. Other
// tests patch or cut the bytes of a valid file to check that loading is refused. The formula's
// values are small multiples of a quarter, which half floats hold exactly, so the comparisons need
// no tolerance.
float value(int x, int y, int c) { return float(x) * 0.25f + float(y) * 0.5f + float(c) * 10.0f; }

TEST(ExrImageInfo, ClassifiesChannels) {
  // The bits column is channels times 16 for half or 32 for float, so four half channels give 64.
  // The luma column names the channel a grey picture is read from and is empty for colour. A lone
  // G or R counts as grey, but B beside Y makes the file three-channel colour.
  const struct {
    std::vector<std::string> names;
    Imf::PixelType type;
    int channels, bits;
    const char *luma;
  } cases[] = {
      {{"R", "G", "B", "A"}, Imf::HALF, 4, 64, ""}, {{"G"}, Imf::FLOAT, 1, 32, "G"},
      {{"Y", "A"}, Imf::HALF, 2, 32, "Y"},          {{"r", "g", "b"}, Imf::HALF, 3, 48, ""},
      {{"Z", "depth"}, Imf::FLOAT, 3, 48, ""}, // nothing known: colour at the initial half type
      {{"R", "A"}, Imf::FLOAT, 2, 64, "R"},         {{"B", "Y"}, Imf::FLOAT, 3, 96, ""},
      {{"Y", "RY", "BY"}, Imf::HALF, 1, 16, "Y"}, // chroma at full resolution: not OpenEXR's chroma
  };
  for (const auto &c : cases) {
    // The display window comes first, then the data window. Corners are inclusive, so x from 10 to
    // 109 is 100 pixels and y from 20 to 69 is 50 rows. IMGINFO stores each window as origin and
    // size, not as two corners.
    Imf::Header header(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(9, 9)),
                       Imath::Box2i(Imath::V2i(10, 20), Imath::V2i(109, 69)));
    for (const std::string &n : c.names) header.channels().insert(n, Imf::Channel(c.type));
    IMGINFO info;
    // A marker value: the reader must leave bytesPerPixel as the caller set it.
    info.bytesPerPixel = 77;
    KUtils::CharString luma;
    readExrImageInfo(header, &info, &luma);
    EXPECT_EQ(info.channels, c.channels) << c.names[0];
    EXPECT_EQ(info.bitsPerPixel, c.bits) << c.names[0];
    EXPECT_STREQ(luma.ptr() ? luma.ptr() : "", c.luma) << c.names[0];
    EXPECT_EQ(info.width, 100);
    EXPECT_EQ(info.height, 50);
    EXPECT_EQ(std::vector<int>(info.dataWindow, info.dataWindow + 4), (std::vector<int>{10, 20, 100, 50}));
    EXPECT_EQ(std::vector<int>(info.displayWindow, info.displayWindow + 4), (std::vector<int>{0, 0, 10, 10}));
    EXPECT_EQ(info.bytesPerPixel, 77);
    // Both outputs are optional.
    readExrImageInfo(header, nullptr, nullptr);
  }
}

TEST(ExrLoading, BandsOfBoundedMemory) {
  // A pixel takes 16 bytes in a band, so a row of 4096 is 64 KiB and 3200 rows are 200 MiB.
  // Setting the third argument lifts that limit, and the result never exceeds the image height.
  EXPECT_EQ(exrRowsPerBand(4096, 4096, false, kExrBandBytes), 3200);
  EXPECT_EQ(exrRowsPerBand(4096, 4096, true, kExrBandBytes), 4096);
  EXPECT_EQ(exrRowsPerBand(4096, 100, false, kExrBandBytes), 100);
  // One such row is already 256 MiB, above the band size, yet the answer is 1: with zero rows a
  // load could not advance.
  EXPECT_EQ(exrRowsPerBand(1 << 24, 10, false, kExrBandBytes), 1);
  // Bands OpenEXR decodes: whole chunks, two per pool thread, at least 64 rows, within the
  // memory's rows (cut to whole chunks where it holds one).
  const struct {
    // With 15 threads and 16-row chunks, 2 x 15 x 16 gives 480 rows. For 32-row chunks the same
    // sum is 960, but a memory limit of 500 cuts it to 15 whole chunks, again 480. One thread gets
    // only the 64-row minimum rounded up to whole chunks: 96 rows for chunks of 48, 256 for chunks
    // of 256. A chunk size of 0 still yields the minimum.
    int memoryRows, chunkRows, threads, rows;
  } decodeBands[] = {{3200, 16, 0, 64}, {3200, 16, 15, 480}, {3200, 32, 15, 960}, {500, 32, 15, 480},
                     {5, 16, 4, 5},     {3200, 1, 1, 64},    {3200, 256, 1, 256}, {20, 1, 8, 20},
                     {4096, 0, 2, 64},  {1, 32, 15, 1},      {3200, 48, 1, 96}};
  for (const auto &c : decodeBands)
    EXPECT_EQ(exrDecodeBandRows(c.memoryRows, c.chunkRows, c.threads), c.rows)
        << c.memoryRows << " " << c.chunkRows << " " << c.threads;
  Imf::Header header(8, 8);
  const struct {
    Imf::Compression compression;
    int rows;
  } chunks[] = {{Imf::NO_COMPRESSION, 1},
                {Imf::ZIPS_COMPRESSION, 1},
                {Imf::ZIP_COMPRESSION, 16},
                {Imf::PIZ_COMPRESSION, 32},
                {Imf::DWAB_COMPRESSION, 256}};
  for (const auto &c : chunks) {
    header.compression() = c.compression;
    EXPECT_EQ(exrChunkRows(header), c.rows) << c.compression;
  }
  header.setTileDescription(Imf::TileDescription(8, 24));
  // The header still carries DWAB from the last loop pass, so 24 shows that the tile height wins
  // over the 256 rows of the compression.
  EXPECT_EQ(exrChunkRows(header), 24);

  TempDir dir;
  const std::string name = dir / "bands.exr";
  // The corners are inclusive, which makes the picture 13 x 10.
  writeExr(name, {"R", "G", "B", "A"}, Imf::FLOAT, 0, 0, 12, 9, value);
  // Bands of three rows (the last one of one row) must give the same picture
  // as one band.
  const uint32_t threeRows = 13 * 16 * 3 + 15;
  // A row is 13 x 16 = 208 bytes, and the limit of 639 is three rows plus 15 spare bytes, which
  // must not buy a fourth row. Ten rows then load as 3, 3, 3 and 1.
  EXPECT_EQ(exrRowsPerBand(13, 10, false, threeRows), 3);
  TestImage banded, whole;
  IMGINFO info;
  ASSERT_FALSE(LoadEXRFileBanded(name.c_str(), &banded, &info, threeRows).isError());
  ASSERT_FALSE(LoadEXRFile(name.c_str(), &whole, nullptr).isError());
  EXPECT_EQ(banded.rgba, whole.rgba);
  // Each pixel is delivered once, so bands neither overlap nor repeat rows.
  EXPECT_EQ(banded.floatCalls, 13 * 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 13; ++x)
      for (int c = 0; c < 4; ++c) ASSERT_EQ(banded.at(x, y)[c], value(x, y, c));
  EXPECT_EQ(info.channels, 4);
  EXPECT_EQ(info.bitsPerPixel, 128);
}

TEST(ExrLoading, DataWindowStartsAtTheOrigin) {
  TempDir dir;
  const std::string name = dir / "window.exr";
  // A data window reaching outside the display window loads as it stands.
  writeExr(name, {"R", "G", "B"}, Imf::HALF, 10, 20, 17, 24, value, Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(12, 22)));
  TestImage image;
  IMGINFO info;
  ASSERT_FALSE(LoadImageFileSimple(name.c_str(), &image, &info).isError());
  EXPECT_EQ(image.width, 8);
  EXPECT_EQ(image.height, 5);
  // The formula is fed coordinates counted from the data window's corner, so file position (10,
  // 20) holds value(0, 0, c) and must arrive at image position (0, 0).
  EXPECT_EQ(image.at(0, 0)[0], value(0, 0, 0));
  EXPECT_EQ(image.at(7, 4)[1], value(7, 4, 1));
  EXPECT_EQ(image.at(3, 2)[3], 1.0f); // no A: opaque
  // The image itself starts at zero; the file's own origin survives only here.
  EXPECT_EQ(std::vector<int>(info.dataWindow, info.dataWindow + 4), (std::vector<int>{10, 20, 8, 5}));
}

TEST(ExrLoading, GreyAndMissingChannels) {
  TempDir dir;
  auto load = [&](const std::vector<std::string> &names) {
    const std::string name = dir / "c.exr";
    writeExr(name, names, Imf::FLOAT, 0, 0, 3, 2, value);
    TestImage image;
    EXPECT_FALSE(LoadEXRFile(name.c_str(), &image, nullptr).isError());
    // Copies the pixel out because the image is destroyed when the lambda returns.
    return std::vector<float>(image.at(2, 1), image.at(2, 1) + 4);
  };
  // The index is the channel's place in the list of names, not its colour: in {"B", "G", "R"} red
  // holds v2. At pixel (2, 1) the three values are 1, 11 and 21.
  const float v0 = value(2, 1, 0), v1 = value(2, 1, 1), v2 = value(2, 1, 2);
  EXPECT_EQ(load({"Y"}), (std::vector<float>{v0, v0, v0, 1.0f}));
  EXPECT_EQ(load({"A", "R"}), (std::vector<float>{v1, v1, v1, v0}));
  EXPECT_EQ(load({"B", "G", "R"}), (std::vector<float>{v2, v1, v0, 1.0f}));
  // Two colour channels are not grey, so the missing blue becomes 0 instead of a copy, and the
  // missing alpha becomes 1. A lone R beside A, as above, is spread over all three colours.
  EXPECT_EQ(load({"G", "R"}), (std::vector<float>{v1, v0, 0.0f, 1.0f}));
  // Colour channels named in lower case are read under their own names.
  EXPECT_EQ(load({"b", "g", "r"}), (std::vector<float>{v2, v1, v0, 1.0f}));
  EXPECT_EQ(load({"R", "g", "b", "A"}), (std::vector<float>{v0, v1, v2, value(2, 1, 3)}));
}

// OpenEXR's luminance/chroma files (Y with RY and BY at half resolution) hold colour: the
// loader gives what OpenEXR's RGBA interface rebuilds from them, in any band size, with the
// header describing colour; a tiled file with those names stays grey, as OpenEXR's tiled RGBA
// interface reads it, and so does one whose RY and BY are at full resolution (which that
// interface refuses).
TEST(ExrLoading, LuminanceChromaGivesTheColourOfOpenExr) {
  TempDir dir;
  const int w = 22, h = 14;
  std::vector<Imf::Rgba> px(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px[size_t(y) * w + x] =
          Imf::Rgba(float(x) / w, float(y) / h, ((x / 4 + y / 4) & 1) ? 0.8f : 0.1f, float(x + y) / float(w + h));
  for (const Imf::RgbaChannels channels : {Imf::WRITE_YC, Imf::WRITE_YCA}) {
    SCOPED_TRACE(channels);
    const std::string name = dir / "yc.exr";
    {
      Imf::Header header(w, h);
      // The chroma channels are sampled at every second pixel, and OpenEXR demands that the
      // window's origin and size be multiples of that step. The numbers 4, 6, 22 and 14 must
      // therefore stay even.
      header.dataWindow() = Imath::Box2i(Imath::V2i(4, 6), Imath::V2i(4 + w - 1, 6 + h - 1));
      Imf::RgbaOutputFile out(name.c_str(), header, channels);
      // OpenEXR addresses pixels by their absolute window coordinates, so the base pointer is
      // moved back by 4 columns and 6 rows to make pixel (4, 6) fall on px[0]. The read below
      // shifts its buffer in the same way.
      out.setFrameBuffer(px.data() - 4 - 6 * w, 1, w);
      out.writePixels(h);
    }
    std::vector<Imf::Rgba> expected(px.size());
    {
      Imf::RgbaInputFile in(name.c_str());
      // Confirms that OpenEXR itself sees chroma in the file; otherwise the reference pixels would
      // prove nothing about colour.
      ASSERT_EQ(in.channels() & Imf::WRITE_C, Imf::WRITE_C);
      in.setFrameBuffer(expected.data() - 4 - 6 * w, 1, w);
      in.readPixels(6, 6 + h - 1);
    }
    const bool alpha = channels == Imf::WRITE_YCA;
    IMGINFO info;
    ASSERT_FALSE(LoadEXRHeader(name.c_str(), &info).isError());
    EXPECT_EQ(info.channels, alpha ? 4 : 3);
    // A two-row band contains one stored chroma row, while rebuilding colour draws on neighbouring
    // chroma rows that lie in other bands. The result must still match the whole-image load
    // exactly.
    for (const uint32_t band : {kExrBandBytes, uint32_t(w * 16 * 2)}) { // whole, and bands of two rows
      TestImage image;
      ASSERT_FALSE(LoadEXRFileBanded(name.c_str(), &image, &info, band).isError());
      ASSERT_EQ(image.width, w);
      ASSERT_EQ(image.height, h);
      EXPECT_EQ(info.channels, alpha ? 4 : 3);
      bool coloured = false;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const Imf::Rgba &e = expected[size_t(y) * w + x];
          const float want[4] = {float(e.r), float(e.g), float(e.b), alpha ? float(e.a) : 1.0f};
          for (int c = 0; c < 4; ++c) ASSERT_EQ(image.at(x, y)[c], want[c]) << x << "," << y << " " << c;
          coloured = coloured || std::fabs(want[0] - want[2]) > 0.2f;
        }
      EXPECT_TRUE(coloured); // the peer's colour is not grey, so a grey load cannot pass
    }
  }
  Imf::Header scanline(8, 8), tiled(8, 8);
  // The second character is the terminator for "Y" and a letter for "RY" and "BY", so only the two
  // chroma channels get a sampling step of 2.
  for (const char *n : {"Y", "RY", "BY"})
    scanline.channels().insert(n, Imf::Channel(Imf::HALF, n[1] ? 2 : 1, n[1] ? 2 : 1));
  // Both headers share the same channels, so the tile description alone turns the answer from 3
  // channels to 1.
  tiled = scanline;
  tiled.setTileDescription(Imf::TileDescription(4, 4));
  IMGINFO info;
  KUtils::CharString luma;
  readExrImageInfo(scanline, &info, &luma);
  EXPECT_EQ(info.channels, 3);
  readExrImageInfo(tiled, &info, &luma);
  EXPECT_EQ(info.channels, 1);
  EXPECT_STREQ(luma.ptr(), "Y");
}

TEST(ExrLoading, PackedArgb) {
  TempDir dir;
  const std::string name = dir / "argb.exr";
  const float inf = std::numeric_limits<float>::infinity();
  const float px[4][4] = {
      {1.0f, 0.5f, 0.0f, 1.0f}, {-1.0f, 2.0f, 0.25f, 0.5f}, {NAN, inf, -inf, 0.0f}, {0.999f, 0.001f, 0.75f, 1.0f}};
  writeExr(name, {"R", "G", "B", "A"}, Imf::HALF, 0, 0, 1, 1, [&](int x, int y, int c) { return px[y * 2 + x][c]; });
  // The filler makes a pixel that the loader never wrote show up in the comparisons.
  std::vector<uint32_t> argb(4, 0xDEADBEEFu);
  IMGINFO info;
  ASSERT_FALSE(LoadEXRFileARGB(name.c_str(), argb.data(), &info).isError());
  // 0.5 x 255 is 127.5, which rounds up to 128, or 0x80. The bytes run alpha, red, green, blue
  // from the top.
  EXPECT_EQ(argb[0], 0xFFFF8000u);
  // Values outside 0 to 1 are clamped: -1 becomes 0 and 2 becomes 255, while 0.25 x 255 = 63.75
  // rounds to 64. makeArgb takes alpha first, although px lists it last.
  EXPECT_EQ(argb[1], makeArgb(128, 0, 255, 64));
  // Infinities clamp like other values, to 255 and 0, and an alpha of 0 does not wipe the red,
  // green or blue bytes.
  EXPECT_EQ(argb[2], makeArgb(0, 0, 255, 0)); // NaN becomes 0
  EXPECT_EQ(info.channels, 4);
  EXPECT_EQ(LoadEXRFileARGB((dir / "none.exr").c_str(), argb.data(), &info).getCode(0), 2);
}

TEST(ExrLoading, TiledLevels) {
  TempDir dir;
  const std::string flat = dir / "flat.exr", tiled = dir / "tiled.exr";
  writeExr(flat, {"R", "G", "B", "A"}, Imf::HALF, 0, 0, 63, 15,
           [](int x, int y, int c) { return float((x + y + c) % 4) * 0.25f; });
  // Needs OpenEXR's exrmaketiled tool on the path. With -m it stores successively halved levels,
  // here 64 x 16, then 32 x 8 and so on, in tiles of 16 x 16. ASSERT ends the test if the tool
  // fails, since the later loads need its output.
  ASSERT_EQ(std::system(("exrmaketiled -m -t 16 16 '" + flat + "' '" + tiled + "' > /dev/null").c_str()), 0);
  TestImage level0, level1;
  IMGINFO info;
  ASSERT_FALSE(LoadEXRLevel(tiled.c_str(), &level0, &info, 0).isError());
  EXPECT_EQ(info.width, 64);
  // The level loader reports 32 bits for four half channels, where readExrImageInfo counts 64 for
  // the same layout.
  EXPECT_EQ(info.bitsPerPixel, 32);
  EXPECT_EQ(info.channels, 4);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(level0.at(x, y)[1], float((x + y + 1) % 4) * 0.25f);
  ASSERT_FALSE(LoadEXRLevel(tiled.c_str(), &level1, &info, 1).isError());
  EXPECT_EQ(info.width, 32);
  EXPECT_EQ(info.height, 8);
  EXPECT_EQ(level1.floatCalls, 32 * 8);
  TestImage image;
  // Halving 64 down to 1 gives levels 0 to 6, so level 9 does not exist.
  EXPECT_EQ(LoadEXRLevel(tiled.c_str(), &image, &info, 9).getCode(0), 2);
  EXPECT_EQ(LoadEXRLevel(flat.c_str(), &image, &info, 0).getCode(0), 2); // not tiled
  image.refuseAllocate = true;
  EXPECT_EQ(LoadEXRLevel(tiled.c_str(), &image, nullptr, 0).getCode(0), 4);
}

// A rip-mapped file (levels of every width and height pair; OpenEXR's exrmaketiled -r) loads
// its first level, read by every loader, while a file cut inside that level is still refused.
TEST(ExrLoading, RipMappedFilesLoadTheirFirstLevel) {
  TempDir dir;
  const std::string flat = dir / "flat.exr", rip = dir / "rip.exr", cut = dir / "cut.exr";
  auto v = [](int x, int y, int c) { return float((3 * x + y + c) % 8) * 0.125f; };
  writeExr(flat, {"R", "G", "B", "A"}, Imf::HALF, 0, 0, 63, 15, v);
  ASSERT_EQ(std::system(("exrmaketiled -r -t 16 16 '" + flat + "' '" + rip + "' > /dev/null").c_str()), 0);
  TestImage image;
  IMGINFO info;
  ASSERT_FALSE(LoadEXRFile(rip.c_str(), &image, &info).isError());
  ASSERT_EQ(image.width, 64);
  ASSERT_EQ(image.height, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 64; ++x)
      for (int c = 0; c < 4; ++c) ASSERT_EQ(image.at(x, y)[c], v(x, y, c)) << x << "," << y;
  EXPECT_NO_THROW(checkExrChunks(rip.c_str(), true));

  // Cut the file where the last tile of the first level starts (OpenEXR's core finds that one).
  exr_context_t core = nullptr;
  ASSERT_EQ(exr_start_read(&core, rip.c_str(), nullptr), EXR_ERR_SUCCESS);
  exr_chunk_info_t chunk;
  // Level 0 is 64 x 16 in tiles of 16 x 16: four tiles across and one down, so the last tile has
  // column 3 and row 0.
  ASSERT_EQ(exr_read_tile_chunk_info(core, 0, 3, 0, 0, 0, &chunk), EXR_ERR_SUCCESS);
  exr_finish(&core);
  std::string bytes = files_test::readFile(rip);
  // Guards the resize below, which would otherwise pad the file with zeros if the offset lay
  // beyond its end.
  ASSERT_LT(chunk.data_offset, bytes.size());
  // Keeps four bytes past the tile's data offset, so the offset points inside the file but the
  // tile's data is incomplete.
  bytes.resize(size_t(chunk.data_offset) + 4);
  files_test::writeFile(cut, bytes);
  EXPECT_EQ(LoadEXRFile(cut.c_str(), &image, nullptr).getCode(0), 2);
}

TEST(ExrLoading, FailuresAndHostileWindows) {
  TempDir dir;
  TestImage image;
  IMGINFO info;
  char hash[64];
  // A nonzero width beforehand makes the later check for 0 prove that a failed header load resets
  // the structure.
  info.width = 5;
  KUtils::ErrorChain r = LoadEXRHeader((dir / "none.exr").c_str(), &info);
  EXPECT_EQ(r.getCode(0), 2);
  // The header loader returns its code without text, whereas the pixel loader below adds a
  // message.
  EXPECT_STREQ(r.getText().ptr(), "");
  EXPECT_EQ(info.width, 0);
  r = LoadEXRFile((dir / "none.exr").c_str(), &image, nullptr);
  EXPECT_STREQ(r.getText().ptr(), "error reading file");

  const std::string name = dir / "small.exr";
  writeExr(name, {"R", "G", "B"}, Imf::HALF, 0, 0, 7, 7, value);
  image.refuseAllocate = true;
  EXPECT_EQ(LoadEXRFile(name.c_str(), &image, nullptr).getCode(0), 4);

  // The data window's corners patched to absurd values in the header bytes.
  const std::string original = files_test::readFile(name);
  // An EXR attribute is stored as name, zero byte, type, zero byte, 4-byte size and then the
  // value. The zeros are appended as characters because a string built from one literal would stop
  // at the first of them.
  const std::string key = std::string("dataWindow") + '\0' + "box2i" + '\0';
  const size_t at = original.find(key);
  ASSERT_NE(at, std::string::npos);
  // The extra 4 skips the size field and lands on the four 32-bit corners: xMin, yMin, xMax, yMax.
  const size_t box = at + key.size() + 4;
  // In turn: far too wide, far too tall, maximum below minimum, and a width of 4294967295 that no
  // longer fits a signed 32-bit integer.
  for (const std::vector<int32_t> &corners : std::vector<std::vector<int32_t>>{
           {0, 0, 0x7FFFFFF0, 7}, {0, 0, 7, 0x7FFFFFF0}, {5, 5, 0, 0}, {-0x7FFFFFFF, 0, 0x7FFFFFFF, 7}}) {
    std::string bad = original;
    std::memcpy(&bad[box], corners.data(), 16);
    files_test::writeFile(dir / "bad.exr", bad);
    TestImage fresh;
    const int code = LoadEXRFile((dir / "bad.exr").c_str(), &fresh, nullptr).getCode(0);
    EXPECT_TRUE(code == 2 || code == 3) << corners[2] << " " << corners[3];
    // The refusal must come before the image is asked for memory, so a fresh image is used for
    // each case to keep the count at zero.
    EXPECT_EQ(fresh.allocateCalls, 0);
    EXPECT_EQ(LoadEXRHeader((dir / "bad.exr").c_str(), &info).getCode(0) == 0, info.width > 0);
  }
  // An attribute claiming more bytes than the file holds is refused before
  // OpenEXR allocates them.
  const std::string attribute = std::string("compression") + '\0' + "compression" + '\0';
  // No extra 4 here, unlike the window above: the size field itself is what gets overwritten.
  const size_t sizeAt = original.find(attribute) + attribute.size();
  std::string bad = original;
  const int32_t huge = 0x7FFFFFF0;
  std::memcpy(&bad[sizeAt], &huge, 4);
  files_test::writeFile(dir / "bad.exr", bad);
  EXPECT_EQ(LoadEXRHeader((dir / "bad.exr").c_str(), &info).getCode(0), 2);
  // This image still refuses allocation, so a load that got that far would answer 4. Getting 2
  // shows the file was rejected earlier.
  EXPECT_EQ(LoadEXRFile((dir / "bad.exr").c_str(), &image, nullptr).getCode(0), 2);
  EXPECT_THROW(checkExrAttributeSizes((dir / "bad.exr").c_str()), std::exception);
  // The unmodified file must pass, so the check cannot succeed by throwing on everything.
  EXPECT_NO_THROW(checkExrAttributeSizes(name.c_str()));
  // Found by fuzzing: a channel list that runs past its stated size, so that
  // OpenEXR's own reading drifts into bytes it takes for a 1.7 GB attribute.
  const std::string overrun = std::string(KELO_SOURCE_DIR) + "/imagefiles/tests/data/exr_channel_list_overrun.exr";
  EXPECT_EQ(LoadEXRHeader(overrun.c_str(), &info).getCode(0), 2);
  EXPECT_EQ(LoadEXRFile(overrun.c_str(), &image, nullptr).getCode(0), 2);
  // The hash reader has no error chain; it signals failure by returning 0.
  EXPECT_EQ(readExrContentHash(overrun.c_str(), hash, sizeof hash), 0);
}

TEST(ExrSaving, HalfRgbaFromBytesAndFloats) {
  TempDir dir;
  const std::string name = dir / "bytes.exr";
  const uint32_t argb[2] = {makeArgb(128, 255, 0, 0), makeArgb(255, 1, 2, 3)};
  IMGINFO info = bitmap_test::sizedInfo(2, 1);
  ASSERT_FALSE(SaveEXRBitmapFile(name.c_str(), &info, argb).isError());
  {
    Imf::RgbaInputFile in(name.c_str());
    EXPECT_EQ(in.compression(), Imf::PIZ_COMPRESSION);
    EXPECT_EQ(in.channels(), Imf::WRITE_RGBA);
    Imf::Rgba px[2];
    in.setFrameBuffer(px, 1, 2);
    in.readPixels(0, 0);
    EXPECT_EQ(float(px[0].r), 1.0f);
    EXPECT_EQ(float(px[0].g), 0.0f);
    // Bytes are divided by 255 and then rounded to half, so the expected value takes the same
    // rounding instead of comparing with 128/255 directly.
    EXPECT_EQ(float(px[0].a), float(half(128.0f / 255.0f)));
    EXPECT_EQ(float(px[1].b), float(half(3.0f / 255.0f)));
  }
  // Float input is stored without clamping, so 2.5 and -1 survive. 1e5 is above the largest half,
  // 65504, and becomes infinity on both sides of the comparison.
  const float rgba[8] = {0.1f, 2.5f, -1.0f, 0.5f, 1e5f, 0.0f, 1.0f, 1.0f};
  ASSERT_FALSE(SaveEXRFloatFile((dir / "floats.exr").c_str(), &info, rgba).isError());
  TestImage image;
  ASSERT_FALSE(LoadEXRFile((dir / "floats.exr").c_str(), &image, nullptr).isError());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(image.rgba[i], float(half(rgba[i]))) << i;
  const std::string full = dir / "full.exr";
  // A 16-byte limit on file size makes the write fail partway, and this gives the same code 7 as
  // the missing directory below.
  EXPECT_EQ(
      files_test::runWithFileSizeLimit(16, [&] { return SaveEXRBitmapFile(full.c_str(), &info, argb).getCode(0); }), 7);
  EXPECT_EQ(SaveEXRFloatFile((dir / "no/dir.exr").c_str(), &info, rgba).getCode(0), 7);
}

} // namespace
