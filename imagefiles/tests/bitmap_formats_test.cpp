// The front end of the bitmap library: detection by content, the two
// extension rules, loading and saving by name, content hashes and versions.

#include <gtest/gtest.h>

#include <OpenEXR/OpenEXRConfig.h>
#include <png.h>
#include <tiffio.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagefiles/bitmap/exr/exr_bitmap.h"
#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/bitmap/jpeg/jpeg_file.h"
#include "imagefiles/bitmap/png/png_file.h"
#include "imagefiles/bitmap/tiff/tiff_support.h"
#include "imagefiles/tests/bitmap_test_support.h"
#include "utils/path_utils.h"

namespace {

using bitmap_test::TempDir;
using bitmap_test::TestImage;

// Takes ints so that values above 127 can be listed without a narrowing error. padTo only
// lengthens with zero bytes; a longer content is left whole.
std::string bytes(std::initializer_list<int> values, size_t padTo = 0) {
  std::string s;
  for (int v : values) s.push_back(char(v));
  if (s.size() < padTo) s.resize(padTo, '\0');
  return s;
}

// Fills just the fields the tests vary: type at byte 2, width and height as little-endian pairs at
// 12 and 14, depth at 16. size must be at least 16. A header of 17 bytes still holds its depth, so
// the 17-byte case differs from the accepted one in length alone.
std::string tgaHeader(int type, int width, int height, int depth, size_t size = 18) {
  std::string h(size, '\0');
  h[2] = char(type);
  h[12] = char(width & 0xFF);
  h[13] = char((width >> 8) & 0xFF);
  h[14] = char(height & 0xFF);
  h[15] = char((height >> 8) & 0xFF);
  if (size > 16) h[16] = char(depth);
  return h;
}

// Builds the 26-byte Photoshop header, whose numbers are big-endian: 4 signature, 2 version, 6
// reserved, 2 channels, 4 height, 4 width, 2 depth and 2 mode. Height comes before width. The "psd
// short" case cuts it to 25 bytes, one too few.
std::string psdHeader(int version, int channels, uint32_t height, uint32_t width, int depth, int mode) {
  std::string h = "8BPS";
  auto be16 = [&](int v) {
    h.push_back(char((v >> 8) & 0xFF));
    h.push_back(char(v & 0xFF));
  };
  auto be32 = [&](uint32_t v) {
    be16(int(v >> 16));
    be16(int(v & 0xFFFF));
  };
  be16(version);
  h.append(6, '\0');
  be16(channels);
  be32(height);
  be32(width);
  be16(depth);
  be16(mode);
  return h;
}

// row is the expected index into kImageLoaders, or -1 when nothing should be recognised; what
// labels a failing case.
struct DetectCase {
  const char *what;
  std::string content;
  int row;
};

// Most cases come in pairs around a limit. A JPEG's fourth byte passes as E0 and fails as BF; a
// TGA height of 0x8001 is -32767 as a signed 16-bit number; a PSD may have 30000 rows in version 1
// and 300000 in version 2, and up to 56 channels. The SGI and PIC samples are padded to 512 and
// 104 bytes.
TEST(ImageDetection, RecognisesEachSignatureAndItsEdges) {
  TempDir dir;
  const std::vector<DetectCase> cases = {
      {"png", bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0}), 0},
      {"jpeg", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}), 2},
      {"jpeg marker below C0", bytes({0xFF, 0xD8, 0xFF, 0xBF, 0, 0x10}), -1},
      {"bmp", "BM" + std::string(40, '\0'), 3},
      {"exr", bytes({0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0}), 4},
      {"hdr", "#?RADIANCE\n", 5},
      {"sgi", bytes({0x01, 0xDA, 0x01, 0x01}, 512), 6},
      {"pic", bytes({0x53, 0x80, 0xF6, 0x34}, 104), 7},
      {"tiff little-endian", bytes({'I', 'I', 0x2A, 0x00, 8, 0, 0, 0}), 8},
      {"tiff big-endian", bytes({'M', 'M', 0x00, 0x2A, 0, 0, 0, 8}), 8},
      {"tga of 17 bytes", tgaHeader(2, 4, 4, 32, 17), -1},
      {"tga of 18 bytes", tgaHeader(2, 4, 4, 32), 1},
      {"tga depth 15", tgaHeader(2, 4, 4, 15), -1},
      {"tga depth 8", tgaHeader(3, 4, 4, 8), 1},
      {"tga depth 16", tgaHeader(2, 4, 4, 16), 1},
      {"tga depth 24", tgaHeader(10, 4, 4, 24), 1},
      {"tga type 11", tgaHeader(11, 4, 4, 8), 1},
      {"tga type 4", tgaHeader(4, 4, 4, 32), -1},
      {"tga width 0", tgaHeader(2, 0, 4, 32), -1},
      {"tga negative height", tgaHeader(2, 4, 0x8001, 32), -1},
      {"psd", psdHeader(1, 3, 30000, 1, 8, 3), 9},
      {"psd depth 4", psdHeader(1, 3, 10, 10, 4, 3), -1},
      {"psd mode 5", psdHeader(1, 3, 10, 10, 8, 5), -1},
      {"psd mode 6", psdHeader(1, 3, 10, 10, 8, 6), -1},
      {"psd width 0", psdHeader(1, 3, 10, 0, 8, 3), -1},
      {"psd height 30001", psdHeader(1, 3, 30001, 10, 8, 3), -1},
      {"psd 57 channels", psdHeader(1, 57, 10, 10, 8, 3), -1},
      {"psd 56 channels, depth 32, mode 9", psdHeader(1, 56, 10, 10, 32, 9), 9},
      {"psd version 2", psdHeader(2, 3, 10, 10, 8, 3), 9},
      {"psd version 2 of 300000 rows", psdHeader(2, 3, 300000, 10, 8, 3), 9},
      {"psd version 2 of 300001 rows", psdHeader(2, 3, 300001, 10, 8, 3), -1},
      {"psd version 3", psdHeader(3, 3, 10, 10, 8, 3), -1},
      {"psd short", psdHeader(1, 3, 10, 10, 8, 3).substr(0, 25), -1},
      {"text", "just some words of text", -1},
  };
  for (const DetectCase &c : cases) {
    // Each case overwrites the same file, whose .bin name gives no hint, so the content alone
    // decides.
    const std::string name = dir / "probe.bin";
    files_test::writeFile(name, c.content);
    KUtils::ErrorChain result;
    EXPECT_EQ(detectImageTypeInternal(&result, name.c_str()), c.row) << c.what;
    if (c.row >= 0) {
      EXPECT_FALSE(result.isError()) << c.what;
      EXPECT_EQ(getImageFileType(name.c_str()), kImageLoaders[c.row].type) << c.what;
    } else {
      // An unrecognised file that could be read gives code 3 and no text, unlike the open and read
      // failures in the next test, which carry a message.
      EXPECT_EQ(result.getCode(0), 3) << c.what;
      EXPECT_STREQ(result.getText().ptr(), "") << c.what;
      EXPECT_EQ(getImageFileType(name.c_str()), -1) << c.what;
    }
  }
}

// The same chain is passed to call after call without clearing, so each failure has to replace the
// previous one for the exact texts to match.
TEST(ImageDetection, ReportsWhyNothingWasRead) {
  TempDir dir;
  KUtils::ErrorChain result;
  EXPECT_EQ(detectImageTypeInternal(&result, ""), -1);
  EXPECT_STREQ(result.getText().ptr(), "[detectImageTypeInternal] No filename provided!");
  EXPECT_EQ(result.getCode(0), 1);
  EXPECT_EQ(detectImageTypeInternal(&result, nullptr), -1);
  EXPECT_EQ(result.getCode(0), 1);

  EXPECT_EQ(detectImageTypeInternal(&result, (dir / "missing.png").c_str()), -1);
  EXPECT_STREQ(result.getText().ptr(), "[detectImageTypeInternal] Failed to open file: 2 (0)");

  // An empty file opens but yields no header bytes, which is code 2 rather than the code 1 of a
  // file that cannot be opened.
  files_test::writeFile(dir / "empty.png", "");
  EXPECT_EQ(detectImageTypeInternal(&result, (dir / "empty.png").c_str()), -1);
  EXPECT_STREQ(result.getText().ptr(), "[detectImageTypeInternal] Failed to read the header!");
  EXPECT_EQ(result.getCode(0), 2);
  // The chain is optional: with null the caller learns just that the row is -1.
  EXPECT_EQ(detectImageTypeInternal(nullptr, (dir / "empty.png").c_str()), -1);
}

// A small JPEG written through the library.
void writeJpeg(const std::string &name) {
  // The formulas stay inside a byte for all 48 pixels: at i = 47 red is 228 and green 59.
  std::vector<uint32_t> argb(8 * 6);
  for (int i = 0; i < 48; ++i) argb[i] = makeArgb(255, 40 + i * 4, 200 - i * 3, 90);
  IMGINFO info = bitmap_test::sizedInfo(8, 6);
  // A fatal assertion in a helper returns from the helper only; the calling test goes on.
  ASSERT_FALSE(SaveJPGFile(name.c_str(), &info, argb.data()).isError());
}

// Loading tries the loader chosen by extension first and turns to detection when that fails. The
// cases below cover the outcomes: detection finds another loader, finds nothing, or is the only
// step because the name fits no pattern.
TEST(ImageLoading, FallsBackToContentWhenTheExtensionLies) {
  TempDir dir;
  const std::string jpeg = dir / "photo.PNG";
  writeJpeg(jpeg);
  TestImage image;
  IMGINFO info;
  // A stale value, to show that the load overwrites the caller's record.
  info.width = 77;
  EXPECT_FALSE(LoadImageFileSimple(jpeg.c_str(), &image, &info).isError());
  EXPECT_EQ(info.width, 8);
  EXPECT_EQ(info.channels, 3);
  EXPECT_EQ(info.bytesPerPixel, 12);
  // 48 is 8 x 6, one call for each pixel.
  EXPECT_EQ(image.byteCalls, 48);
  // The header-only call describes the same file differently: 4 channels at 128 bits, where the
  // full load gave 3 channels at 12 bytes.
  IMGINFO header;
  EXPECT_FALSE(LoadImageHeader(jpeg.c_str(), &header).isError());
  EXPECT_EQ(header.channels, 4);
  EXPECT_EQ(header.bitsPerPixel, 128);

  // A TIFF under a name no pattern knows: detection hands it to the TIFF row,
  // whose answer is returned.
  const std::string tiff = dir / "photo.dat";
  // The offset 8 in the header points into the zero padding, so the directory there has an entry
  // count of 0.
  files_test::writeFile(tiff, bytes({'I', 'I', 0x2A, 0, 8, 0, 0, 0}, 64));
  EXPECT_EQ(detectImageTypeInternal(nullptr, tiff.c_str()), 8);
  EXPECT_EQ(LoadImageFileSimple(tiff.c_str(), &image, nullptr).getCode(0), 3); // an empty directory

  // Text under .png: the PNG loader fails and detection finds nothing, so the
  // PNG loader's answer stands.
  const std::string text = dir / "photo.png";
  files_test::writeFile(text, "not a picture at all");
  KUtils::ErrorChain r = LoadImageFileSimple(text.c_str(), &image, nullptr);
  EXPECT_EQ(r.getCode(0), 3);
  EXPECT_STREQ(r.getText().ptr(), "error in file format");
  EXPECT_EQ(LoadImageHeader(text.c_str(), &header).getCode(0), 3);

  // DDS is known by its extension only: content detection never finds it, so
  // under .dds the DDS loader's own answer (a layout it does not decode, a
  // damaged file) is the result; under a name no pattern knows, detection's.
  std::string dx10 = "DDS " + std::string(124, '\0');
  // Pairs of byte offset and value: header size 124, height 4, width 4, pixel format size 32, and
  // flag 4, which says that a four-character code follows at byte 84. memcpy writes them in host
  // order, which matches the format on a little-endian machine.
  const uint32_t fields[][2] = {{4, 124}, {12, 4}, {16, 4}, {76, 32}, {80, 4}};
  for (const auto &f : fields) std::memcpy(&dx10[f[0]], &f[1], 4);
  std::memcpy(&dx10[84], "DX10", 4);
  // After the 128-byte start come the 20 bytes of the extended header that "DX10" announces, then
  // 4 bytes for each of the 16 pixels. The .bin copy has the same bytes, so any difference in the
  // answers comes from the name.
  files_test::writeFile(dir / "image.dds", dx10 + std::string(20 + 16 * 4, '\0'));
  files_test::writeFile(dir / "image.bin", dx10 + std::string(20 + 16 * 4, '\0'));
  // 64 bytes in all, which ends inside the 128-byte header.
  files_test::writeFile(dir / "short.dds", "DDS " + std::string(60, '\0'));
  EXPECT_EQ(detectImageTypeInternal(nullptr, (dir / "image.dds").c_str()), -1);
  r = LoadImageFileSimple((dir / "image.dds").c_str(), &image, nullptr);
  EXPECT_EQ(r.getCode(0), 5);
  EXPECT_STREQ(r.getText().ptr(), "format is not supported");
  EXPECT_STREQ(LoadImageFileSimple((dir / "short.dds").c_str(), &image, nullptr).getText().ptr(),
               "error in file format");
  r = LoadImageFileSimple((dir / "image.bin").c_str(), &image, nullptr);
  EXPECT_EQ(r.getCode(0), 3);
  EXPECT_STREQ(r.getText().ptr(), "");

  // A missing file is reported under the name of the called function and in words, not with the
  // error number that detection gives. info.width was 8 from the first load, so the 0 shows that
  // the record is cleared on failure too.
  r = LoadImageFileSimple((dir / "none.png").c_str(), &image, &info);
  EXPECT_STREQ(r.getText().ptr(), "[LoadImageFile] Failed to open file: no such file");
  EXPECT_EQ(info.width, 0);
  r = LoadImageHeader((dir / "none.png").c_str(), &header);
  EXPECT_STREQ(r.getText().ptr(), "[LoadImageHeader] Failed to open file: no such file");
}

// In this table the extension must equal one whole alternative, in any letter case: .jpegx fails
// although it starts with .JPEG. A name made of the extension alone, such as ".png", is refused.
TEST(ImageExtensions, LoadTableRule) {
  EXPECT_TRUE(matchesExtensionPattern("photo.Jpeg", ".JPG|.JPEG|.JPE"));
  EXPECT_TRUE(matchesExtensionPattern("photo.jpe", ".JPG|.JPEG|.JPE"));
  EXPECT_FALSE(matchesExtensionPattern("photo.jpegx", ".JPG|.JPEG|.JPE"));
  EXPECT_FALSE(matchesExtensionPattern(".png", ".PNG"));
  EXPECT_TRUE(matchesExtensionPattern("a.png", ".PNG"));
  EXPECT_TRUE(matchesExtensionPattern("x.RGBA", ".SGI|.RGB|.RGBA"));
  EXPECT_FALSE(matchesExtensionPattern(nullptr, ".PNG"));
  // Maps a type value to its row in kImageLoaders; 11 belongs to no row and gives -1.
  EXPECT_EQ(findLoaderRow(kImageDDS), 10);
  EXPECT_EQ(findLoaderRow(kImageJPEG), 2);
  EXPECT_EQ(findLoaderRow(11), -1);
}

// The description table is looser than the load table: the start of an extension is enough, and
// the first fitting row wins. So "x.t" is tga at row 2 before tif at row 8, and "a." fits row 0
// because an empty text starts everything. Without a dot the whole name counts as the extension,
// as in "png". Rows are numbered differently here: JPEG is 5, but 2 in kImageLoaders.
TEST(ImageExtensions, DescriptionTableRule) {
  const struct {
    const char *name;
    int row;
    const char *key;
  } cases[] = {
      {"a.TIF", 8, "tif"},    {"a.tiff", 8, "tif"}, {"a.ti", 8, "tif"},          {"a.", 0, "png"},   {"a.dds", -1, ""},
      {"klimg", 10, "klimg"}, {"a.txt", -1, ""},    {"x.rgba", 4, "sgi"},        {"x.jp", 5, "jpg"}, {"x.t", 2, "tga"},
      {"png", 0, "png"},      {"readme", -1, ""},   {"dir.v2/x.JPEG", 5, "jpg"},
  };
  for (const auto &c : cases) {
    // Cleared for each case, so a name without a row must leave the key empty.
    char key[64] = "";
    EXPECT_EQ(getImageFormatIndex(c.name, key), c.row) << c.name;
    EXPECT_STREQ(key, c.key) << c.name;
    EXPECT_EQ(isImageFileExtensionKnown(c.name), c.row >= 0) << c.name;
  }
  // klimg is raw whatever the flags are, EXR only with 0x100, and neither png nor an unknown
  // extension becomes raw through that flag.
  EXPECT_TRUE(isRawImageFormat("a.klimg", 0));
  EXPECT_FALSE(isRawImageFormat("a.exr", 0));
  EXPECT_TRUE(isRawImageFormat("a.EXR", 0x100));
  EXPECT_FALSE(isRawImageFormat("a.png", 0x100));
  EXPECT_FALSE(isRawImageFormat("a.doc", 0x100));

  KUtils::Table<const char *> list;
  // An entry put in beforehand must be gone afterwards: the list is replaced, not extended.
  list.append("old");
  getImageFileExtensions(list);
  ASSERT_EQ(list.count(), 11);
  // This compares pointers, not characters: the list hands out the table's own strings, so they
  // must not be freed.
  EXPECT_EQ(list[0], kImageFormatDescs[0].extensions);
  EXPECT_STREQ(list[4], "sgi;rgb;rgba");
  EXPECT_STREQ(list[10], "klimg");
}

// With the switch off the name passes through unchanged. With it on, every # becomes the frame
// number padded with zeros to the given digits; a name without # gets the number before its
// extension.
TEST(ImageExtensions, FrameNumbersInFileNames) {
  char out[64];
  makeImageFileName("shot.png", false, 7, 4, out, sizeof out);
  EXPECT_STREQ(out, "shot.png");
  makeImageFileName("shot.png", true, 7, 4, out, sizeof out);
  EXPECT_STREQ(out, "shot.0007.png");
  makeImageFileName("shot.#.png", true, 7, 4, out, sizeof out);
  EXPECT_STREQ(out, "shot.0007.png");
  makeImageFileName("shot.#_#.png", true, 7, 2, out, sizeof out);
  EXPECT_STREQ(out, "shot.07_07.png");
  // A buffer of 6 holds five characters and the NUL, so the result is cut to "shot.".
  makeImageFileName("shot.png", true, 7, 4, out, 6);
  EXPECT_STREQ(out, "shot.");
}

// The text after the last "SHA-1=" is taken, up to 40 characters, the length of a SHA-1 in
// hexadecimal. The marker is case-sensitive and needs its equals sign.
TEST(ContentHash, ExtractsTheLastMarker) {
  char buf[64];
  EXPECT_EQ(extractContentHash("a SHA-1=first and SHA-1=second", buf), 1);
  EXPECT_STREQ(buf, "second");
  const std::string fifty(50, 'f');
  EXPECT_EQ(extractContentHash(("SHA-1=" + fifty).c_str(), buf), 1);
  EXPECT_EQ(std::string(buf), fifty.substr(0, 40));
  // Old content shows that a marker with nothing after it counts as found and writes an empty
  // text, where a missing marker returns 0.
  std::strcpy(buf, "stale");
  EXPECT_EQ(extractContentHash("text SHA-1=", buf), 1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(extractContentHash("no marker here", buf), 0);
  EXPECT_EQ(extractContentHash("SHA-1", buf), 0);
  EXPECT_EQ(extractContentHash("sha-1=abc", buf), 0);
  EXPECT_EQ(extractContentHash(nullptr, buf), 0);
}

// A 40-character hash and its NUL need 41 bytes, so a buffer of 40 is one short. The 64-byte calls
// get 0 through a null name or a missing file.
TEST(ContentHash, ReadersRefuseSmallBuffers) {
  TempDir dir;
  char buf[64];
  EXPECT_EQ(readTiffContentHash((dir / "none.tif").c_str(), buf, 40), 0);
  EXPECT_EQ(readExrContentHash((dir / "none.exr").c_str(), buf, 40), 0);
  EXPECT_EQ(readTiffContentHash(nullptr, buf, 64), 0);
  EXPECT_EQ(getImageContentHash((dir / "none.exr").c_str(), buf, 64), 0);
  EXPECT_EQ(getImageContentHash(nullptr, buf, 64), 0);
}

// Callers can rely on the order as well as the contents, since each entry is checked at a fixed
// position.
TEST(LibraryVersions, FourLinkedLibrariesInOrder) {
  KUtils::Table<ImageLibraryVersion> list;
  getImageLibraryVersions(list);
  ASSERT_EQ(list.count(), 4);
  EXPECT_STREQ(list[0].name.ptr(), "libjpeg");
  EXPECT_STREQ(list[0].version.ptr(), "6b");
  EXPECT_STREQ(list[1].name.ptr(), "libpng");
  // libpng packs its version into one number, two decimal digits for each lower part: 10203 would
  // read as 1.2.3.
  const unsigned long v = png_access_version_number();
  EXPECT_EQ(std::string(list[1].version.ptr()),
            std::to_string(v / 10000) + "." + std::to_string(v % 10000 / 100) + "." + std::to_string(v % 100));
  EXPECT_STREQ(list[2].name.ptr(), "libtiff");
  // TIFFGetVersion returns a longer text, so the listed version is searched for after the word
  // "Version".
  EXPECT_NE(std::string(TIFFGetVersion()).find(std::string("Version ") + list[2].version.ptr()), std::string::npos);
  EXPECT_STREQ(list[3].name.ptr(), "OpenEXR");
  EXPECT_STREQ(list[3].version.ptr(), OPENEXR_VERSION_STRING);
}

// The extension alone picks the writer. Formats without one here give code 5 before any file is
// created, so a refused save leaves nothing behind.
TEST(ImageSaving, DispatchesOnTheDescriptionTable) {
  TempDir dir;
  std::vector<uint32_t> argb(4 * 3, makeArgb(255, 10, 20, 30));
  IMGINFO info = bitmap_test::sizedInfo(4, 3);
  for (const char *name : {"out.hdr", "out.psd", "out.klimg", "out.xyz"}) {
    EXPECT_EQ(SaveImageFile((dir / name).c_str(), &info, argb.data()).getCode(0), 5) << name;
    EXPECT_FALSE(KUtils::fileExists((dir / name).c_str())) << name;
  }
  // Each written file is loaded back, so a writer that reports success but produces an unreadable
  // file fails here.
  for (const char *name : {"out.png", "out.jpeg", "out.exr", "out.tga", "out.bmp", "out.rgb", "out.pic"}) {
    EXPECT_FALSE(SaveImageFile((dir / name).c_str(), &info, argb.data()).isError()) << name;
    TestImage image;
    EXPECT_FALSE(LoadImageFileSimple((dir / name).c_str(), &image, nullptr).isError()) << name;
    EXPECT_EQ(image.width, 4);
  }
}

// A picture the caller cannot hold (its allocate fails, as when memory runs out) is the
// reader's out-of-memory failure in every format, never another code: the DDS reader
// once answered "internal error".
TEST(ImageLoading, EveryReaderAnswersOutOfMemoryWhenThePictureCannotBeHeld) {
  TempDir dir;
  std::vector<uint32_t> argb(4 * 3, makeArgb(255, 10, 20, 30));
  IMGINFO info = bitmap_test::sizedInfo(4, 3);
  std::vector<std::string> names;
  for (const char *name : {"p.png", "p.jpeg", "p.exr", "p.tga", "p.bmp", "p.rgb", "p.pic"}) {
    ASSERT_FALSE(SaveImageFile((dir / name).c_str(), &info, argb.data()).isError()) << name;
    names.push_back(dir / name);
  }
  // HDR has to be written through the float function, because SaveImageFile answers code 5 for it.
  const float rgba[4 * 3 * 4] = {};
  ASSERT_FALSE(SaveImageFileFloat((dir / "p.hdr").c_str(), &info, rgba).isError());
  names.push_back(dir / "p.hdr");
  // TIFF: one 8-bit grey strip of 4 x 3.
  std::string tiff = bytes({'I', 'I', 0x2A, 0, 20, 0, 0, 0}, 20);
  // Appends one 12-byte directory entry in little-endian order: tag, type, a count of 1 and the
  // value. Only the low 16 bits of the value are stored, enough for the numbers used here.
  auto entry = [&tiff](int tag, int type, uint32_t value) {
    const char e[12] = {char(tag & 0xFF),
                        char(tag >> 8),
                        char(type),
                        0,
                        1,
                        0,
                        0,
                        0,
                        char(value & 0xFF),
                        char((value >> 8) & 0xFF),
                        0,
                        0};
    tiff.append(e, 12);
  };
  // The entry count, which must equal the number of entry calls below. The directory starts at
  // byte 20, as the header says, right after the 12 pixel bytes at 8 to 19.
  tiff += bytes({7, 0});
  // Width 4, height 3, 8 bits per sample, no compression, black at zero, then the strip's offset 8
  // and its length 12 = 4 x 3. TIFF wants the tags in ascending order.
  entry(256, 3, 4);
  entry(257, 3, 3);
  entry(258, 3, 8);
  entry(259, 3, 1);
  entry(262, 3, 1);
  entry(273, 4, 8);
  entry(279, 4, 12);
  // A next-directory offset of zero ends the chain.
  tiff += bytes({0, 0, 0, 0});
  files_test::writeFile(dir / "p.tif", tiff);
  names.push_back(dir / "p.tif");
  // DDS: DXT1 blocks and a 32-bit bit-mask layout.
  auto dds = [](uint32_t formatFlags, const char *fourCC, uint32_t bits, size_t dataBytes) {
    std::string h = "DDS " + std::string(124, '\0');
    // Besides the 4 x 4 size, this sets the pixel format: its flags at 80, the bit count at 88 and
    // the red, green, blue and alpha masks from 92 on. The masks matter for the bit-mask file
    // only; the DXT1 file is described by its code.
    const uint32_t fields[][2] = {{4, 124},   {12, 4},        {16, 4},      {76, 32},    {80, formatFlags},
                                  {88, bits}, {92, 0xFF0000}, {96, 0xFF00}, {100, 0xFF}, {104, 0xFF000000u}};
    for (const auto &f : fields) std::memcpy(&h[f[0]], &f[1], 4);
    if (fourCC) std::memcpy(&h[84], fourCC, 4);
    return h + std::string(dataBytes, '\x40');
  };
  // A 4 x 4 DXT1 picture is a single block of 8 bytes; the bit-mask picture takes 4 bytes for each
  // of its 16 pixels.
  files_test::writeFile(dir / "blocks.dds", dds(0x4, "DXT1", 0, 8));
  files_test::writeFile(dir / "masks.dds", dds(0x41, nullptr, 32, 4 * 4 * 4));
  names.push_back(dir / "blocks.dds");
  names.push_back(dir / "masks.dds");
  // Photoshop: a raw RGB merged image.
  files_test::writeFile(dir / "p.psd", psdHeader(1, 3, 3, 4, 8, 3) + std::string(12, '\0') + bytes({0, 0}) +
                                           std::string(3 * 4 * 3, '\x40'));
  // In the file just written, the twelve zero bytes are three empty sections with 4-byte lengths,
  // the next two select uncompressed data, and 36 bytes hold three planes of 4 x 3.
  names.push_back(dir / "p.psd");
  for (const std::string &name : names) {
    // The plain load comes first: once it succeeds, the failure that follows can only be due to
    // the refused allocation and not to a malformed sample.
    TestImage loads;
    ASSERT_FALSE(LoadImageFileSimple(name.c_str(), &loads, nullptr).isError()) << name;
    TestImage refuses;
    refuses.refuseAllocate = true;
    EXPECT_EQ(LoadImageFileSimple(name.c_str(), &refuses, nullptr).getCode(0), KUtils::ImgOutOfMemory) << name;
  }
}

TEST(ImageSaving, FloatsGoToExrOrThroughEightBits) {
  TempDir dir;
  // Two RGBA pixels that cover values above 1, below 0, NaN and infinity besides ordinary ones.
  const float rgba[2 * 4] = {1.5f, -0.2f, 0.5f, 1.0f, NAN, INFINITY, 0.25f, 0.0f};
  IMGINFO info = bitmap_test::sizedInfo(2, 1);
  // Describes the float input, 4 x 32 bits; the converted record must report 32 instead.
  info.bitsPerPixel = 128;
  IMGINFO out;
  uint32_t *argb = convertFloatToArgb(&info, rgba, &out);
  ASSERT_NE(argb, nullptr);
  // Values are clamped to 0..1, scaled by 255 and cut, not rounded: 0.5 gives 127.5 and so 127,
  // and 0.25 gives 63.75 and so 63. Alpha moves from last place to the first argument of makeArgb.
  EXPECT_EQ(argb[0], makeArgb(255, 255, 0, 127));
  EXPECT_EQ(argb[1], makeArgb(0, 0, 255, 63)); // NaN becomes 0, infinity 255
  EXPECT_EQ(out.bitsPerPixel, 32);
  EXPECT_EQ(out.channels, 4);
  EXPECT_EQ(out.bytesPerPixel, 4);
  EXPECT_EQ(out.width, 2);
  // The converted pixels belong to the caller and are released with free, not delete[].
  std::free(argb);

  // The upper-case name shows that letter case does not matter, and the check by content that an
  // EXR file was really written.
  EXPECT_FALSE(SaveImageFileFloat((dir / "o.EXR").c_str(), &info, rgba).isError());
  EXPECT_EQ(getImageFileType((dir / "o.EXR").c_str()), kImageEXR);
  ASSERT_FALSE(SaveImageFileFloat((dir / "o.hdr").c_str(), &info, rgba).isError());
  EXPECT_EQ(getImageFileType((dir / "o.hdr").c_str()), kImageHDR);
  // PNG takes the eight-bit route, so the pixels read back equal those of convertFloatToArgb
  // above. The second pixel keeps its colours even though its alpha is 0.
  EXPECT_FALSE(SaveImageFileFloat((dir / "o.png").c_str(), &info, rgba).isError());
  TestImage image;
  ASSERT_FALSE(LoadPNGFile((dir / "o.png").c_str(), &image, nullptr).isError());
  EXPECT_EQ(image.argbAt(0, 0), makeArgb(255, 255, 0, 127));
  EXPECT_EQ(image.argbAt(1, 0), makeArgb(0, 0, 255, 63));
  // A name without an extension selects no format, which is code 5 here as well.
  EXPECT_EQ(SaveImageFileFloat((dir / "o").c_str(), &info, rgba).getCode(0), 5);
}

} // namespace
