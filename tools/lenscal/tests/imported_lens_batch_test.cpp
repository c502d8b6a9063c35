// A lens of lensfun's own database imported, then the correction batch run on
// photos whose EXIF data gives their focal lengths as a camera writes them (the
// lens's own and the 35 mm equivalent): each corrected image must take its
// pixels from where lensfun's modifier takes them for the same photo.
//
// The photos are coordinate images: red and green hold a pixel's column and
// row in 16 bits, so a bilinear correction's output says at every pixel which
// position of the photo it was taken from.

#include <gtest/gtest.h>
#include <lensfun.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/lenscal/distortion_profile_file.h"
#include "tools/lenscal/lensfun_import.h"
#include "utils/tests/files_test_support.h"

namespace {

const char *kDatabase = "/usr/share/lensfun/version_1/slr-canon.xml";
const char *kLens = "Canon - Canon EF-S 18-55mm f/3.5-5.6 IS";
// A quarter of a 6000 x 4000 photo: errors are given scaled to the full size.
constexpr int kWidth = 1500, kHeight = 1000;
constexpr double kToFullSize = 6000.0 / kWidth;

std::string lensprobe() {
  const char *dir = std::getenv("KELO_BIN_DIR");
  return std::string(dir && *dir ? dir : KELO_BIN_DIR) + "/lensprobe";
}

bool writeCoordinateTiff(const std::string &path) {
  TIFF *tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  std::vector<uint16_t> row(3 * kWidth);
  bool ok = true;
  for (int y = 0; y < kHeight && ok; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      row[3 * x] = static_cast<uint16_t>(std::lround(65535.0 * x / (kWidth - 1)));
      row[3 * x + 1] = static_cast<uint16_t>(std::lround(65535.0 * y / (kHeight - 1)));
      row[3 * x + 2] = 0;
    }
    ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
  }
  TIFFClose(tif);
  return ok;
}

// The photo position each pixel of the corrected coordinate image was taken from.
bool readCoordinateTiff(const std::string &path, std::vector<double> &x, std::vector<double> &y) {
  TIFF *tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return false;
  uint32_t w = 0, h = 0;
  uint16_t bits = 0, samples = 0, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  bool ok = w == kWidth && h == kHeight && bits == 16 && samples >= 3;
  std::vector<uint16_t> row(static_cast<size_t>(TIFFScanlineSize(tif)) / 2 + 1);
  x.assign(static_cast<size_t>(kWidth) * kHeight, 0);
  y.assign(x.size(), 0);
  // Red and green, stored interleaved or as planes of their own.
  for (int channel = 0; ok && channel < 2; ++channel) {
    std::vector<double> &out = channel == 0 ? x : y;
    const double scale = (channel == 0 ? kWidth - 1 : kHeight - 1) / 65535.0;
    const bool separate = planar == PLANARCONFIG_SEPARATE;
    for (uint32_t j = 0; ok && j < h; ++j) {
      ok = TIFFReadScanline(tif, row.data(), j, separate ? channel : 0) >= 0;
      for (uint32_t i = 0; ok && i < w; ++i) out[j * w + i] = row[separate ? i : samples * i + channel] * scale;
    }
  }
  TIFFClose(tif);
  return ok;
}

struct Errors {
  double median = 0, p90 = 0, max = 0;
  int compared = 0;
};

// The corrected image against lensfun's modifier on a 16 x 11 grid reaching the
// edges, leaving out pixels that lensfun takes from outside the photo (a
// pincushion's corners).
Errors compareWithLensfun(const lfLens &lens, float focal, const std::vector<double> &x, const std::vector<double> &y) {
  lfModifier modifier(&lens, lens.CropFactor, kWidth, kHeight);
  const int flags =
      modifier.Initialize(&lens, LF_PF_F32, focal, 8.0f, 1000.0f, 1.0f, LF_RECTILINEAR, LF_MODIFY_DISTORTION, false);
  EXPECT_TRUE(flags & LF_MODIFY_DISTORTION);
  std::vector<double> errors;
  for (int j = 0; j <= 10; ++j)
    for (int i = 0; i <= 15; ++i) {
      const int px = static_cast<int>(std::lround(i * (kWidth - 1) / 15.0));
      const int py = static_cast<int>(std::lround(j * (kHeight - 1) / 10.0));
      float d[2];
      modifier.ApplyGeometryDistortion(static_cast<float>(px), static_cast<float>(py), 1, 1, d);
      // Within a pixel of the border the correction may already fetch from outside (black).
      if (d[0] < 1 || d[1] < 1 || d[0] > kWidth - 2 || d[1] > kHeight - 2) continue;
      const size_t at = static_cast<size_t>(py) * kWidth + px;
      errors.push_back(std::hypot(x[at] - d[0], y[at] - d[1]) * kToFullSize);
    }
  Errors e;
  e.compared = static_cast<int>(errors.size());
  if (errors.empty()) return e;
  std::sort(errors.begin(), errors.end());
  e.median = errors[errors.size() / 2];
  e.p90 = errors[errors.size() * 9 / 10];
  e.max = errors.back();
  return e;
}

TEST(ImportedLensBatch, CorrectsLikeLensfunsModifierAtThePhotosFocalLength) {
  const files_test::TempDir dir;
  // The lens as the importer reads it, and as lensfun itself does.
  PXML doc;
  ASSERT_EQ(doc.readFile(kDatabase), 0);
  DistortionProfile profile;
  for (const LensfunLens &l : listLensfunLenses(doc))
    if (l.name == kLens)
      for (int node : l.distortions) {
        std::string problem;
        profile.append(convertDistortion(doc, node, &problem));
        ASSERT_EQ(problem, "");
      }
  ASSERT_GE(profile.count(), 2);
  const std::string kllens = dir / "lens.kllens";
  ASSERT_FALSE(KUtils::saveDistortionProfile(kllens.c_str(), profile).isError());

  lfDatabase db;
  ASSERT_EQ(db.Load(kDatabase), LF_NO_ERROR);
  const lfLens *lens = nullptr;
  for (const lfLens *const *l = db.GetLenses(); l && *l && !lens; ++l)
    if (std::string("Canon - ") + lf_mlstr_get((*l)->Model) == kLens) lens = *l;
  ASSERT_TRUE(lens);
  ASSERT_FLOAT_EQ(lens->CropFactor, 1.622f);

  // Photos at two calibrated focal lengths, tagged as the camera tags them: the
  // lens's own focal length and the 35 mm equivalent, rounded (29 mm and 71 mm;
  // entries of the profile are at 29.196 mm and 71.368 mm). Bounds: what
  // lenscal's model can hold of these two calibrations (on their own, 2.34 px and
  // 1.72 px at worst, see the lensfun database test). The focal length taken
  // unconverted misses by tens of pixels.
  struct Tested {
    float focal;
    double median, max;
  } const tested[] = {{18.0f, 2.0, 3.0}, {44.0f, 1.5, 2.5}};
  for (const Tested &t : tested) {
    bool calibrated = false;
    for (int i = 0; lens->CalibDistortion && lens->CalibDistortion[i]; ++i)
      calibrated = calibrated || lens->CalibDistortion[i]->Focal == t.focal;
    ASSERT_TRUE(calibrated) << t.focal;
  }
  std::string photos;
  for (const Tested &t : tested) {
    const float focal = t.focal;
    const std::string photo = dir / ("photo" + std::to_string(static_cast<int>(focal)) + ".tif");
    ASSERT_TRUE(writeCoordinateTiff(photo));
    char tags[128];
    std::snprintf(tags, sizeof tags, "-FocalLength=%g -FocalLengthIn35mmFormat=%ld", focal,
                  std::lround(focal * lens->CropFactor));
    ASSERT_EQ(std::system(("exiftool -q -overwrite_original " + std::string(tags) + " '" + photo + "'").c_str()), 0);
    photos += " '" + photo + "'";
  }
  const std::string out = dir / "out";
  const std::string command = "mkdir '" + out + "' && '" + lensprobe() + "' batch '" + kllens + "' '" + out +
                              "' --quality 1 --format 9 --tiff-bits 16" + photos + " > '" + (dir / "batch.txt") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << files_test::readFile(dir / "batch.txt");
  EXPECT_EQ(files_test::readFile(dir / "batch.txt"), "done 2 failed 0\n");

  for (const Tested &t : tested) {
    const float focal = t.focal;
    SCOPED_TRACE("focal length " + std::to_string(focal));
    std::vector<double> x, y;
    ASSERT_TRUE(
        readCoordinateTiff(out + "/photo" + std::to_string(static_cast<int>(focal)) + "_UnDistorted.tif", x, y));
    const Errors e = compareWithLensfun(*lens, focal, x, y);
    std::printf("%g mm: %d points, median %.2f px, 90%% %.2f px, max %.2f px (6000 px wide)\n", focal, e.compared,
                e.median, e.p90, e.max);
    EXPECT_GE(e.compared, 100);
    EXPECT_LT(e.median, t.median);
    EXPECT_LT(e.max, t.max);
  }
}

} // namespace
