// Every lens of Debian's lensfun database through the import, each imported
// entry checked against lensfun's own correction. Prints the distribution and
// the worst elements.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/lenscal/lensfun_import.h"
#include "tools/lenscal/tests/lensfun_oracle.h"

namespace {

const char *kDatabaseFolder = "/usr/share/lensfun/version_1";

struct Result {
  std::string where;
  double rms, max, relative, median, p90;
};

TEST(LensfunDatabase, EveryElementImportsAndAgreesWithLensfun) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> files;
  for (const auto &f : std::filesystem::directory_iterator(kDatabaseFolder))
    if (f.path().extension() == ".xml") files.push_back(f.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 50u);
  std::vector<Result> results;
  int lensElements = 0, distortionElements = 0, unrecognized = 0, wrongDirection = 0;
  for (const std::string &file : files) {
    PXML doc;
    ASSERT_EQ(doc.readFile(file.c_str()), 0) << file;
    std::vector<LensfunLens> lenses = listLensfunLenses(doc);
    // Rows are the distinct names in file order.
    std::vector<std::string> expected;
    for (int lens = doc.findChild(0, "lens", 0); lens >= 0; lens = doc.findChild(0, "lens", lens)) {
      ++lensElements;
      PXML::Node *maker = doc.getNode(doc.findChild(lens, "maker", lens));
      PXML::Node *model = doc.getNode(doc.findChild(lens, "model", lens));
      std::string name =
          std::string(maker && maker->text ? maker->text : "") + " - " + (model && model->text ? model->text : "");
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) expected.push_back(name);
      int calibration = doc.findChild(lens, "calibration", lens);
      for (int d = doc.findChild(calibration, "distortion", calibration); calibration >= 0 && d >= 0;
           d = doc.findChild(calibration, "distortion", d))
        ++distortionElements;
    }
    ASSERT_EQ(lenses.size(), expected.size()) << file;
    for (size_t i = 0; i < lenses.size(); ++i) {
      ASSERT_EQ(lenses[i].name, expected[i]) << file;
      for (int node : lenses[i].distortions) {
        CalibrationEntry e = convertDistortion(doc, node);
        lensfun_oracle::Comparison c = lensfun_oracle::compareElement(doc, node, e);
        if (!c.compared) {
          ++unrecognized;
          EXPECT_STREQ(e.calibrationPhotoFile, "Unrecognized distortion model");
          continue;
        }
        EXPECT_EQ(e.flags, 1);
        std::string where = std::filesystem::path(file).filename().string() + " " + lenses[i].name + " " +
                            doc.getAttribute(node, "model") + " " + doc.getAttribute(node, "focal");
        // The model is rectilinear; a fisheye's polynomial may turn back
        // inside the image, where no such model follows it.
        PXML::Node *calibration = doc.getNode(doc.getNode(node)->parent);
        PXML::Node *type = doc.getNode(doc.findChild(calibration->parent, "type", calibration->parent));
        bool rectilinear = !type || !type->text || !std::strcmp(type->text, "rectilinear");
        if (!c.sameDirection) {
          wrongDirection += rectilinear;
          std::printf("opposite direction: %s\n", where.c_str());
        }
        // The focal length is the 35 mm equivalent of lensfun's.
        EXPECT_EQ(e.focalLength,
                  lensfunEquivalentFocal(std::atof(doc.getAttribute(node, "focal")), lensfunCropFactor(doc, node)))
            << where;
        if (rectilinear)
          results.push_back(
              {where, c.rmsPixels, c.maxPixels, c.maxPixels / c.halfDiagonal, c.medianPixels, c.p90Pixels});
      }
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(results.empty());
  std::vector<double> rms, relative, worst, median, p90;
  for (const Result &r : results) {
    rms.push_back(r.rms);
    relative.push_back(r.relative);
    worst.push_back(r.max);
    median.push_back(r.median);
    p90.push_back(r.p90);
  }
  for (std::vector<double> *v : {&rms, &relative, &worst, &median, &p90}) std::sort(v->begin(), v->end());
  auto at = [](const std::vector<double> &v, double q) { return v[std::min(v.size() - 1, size_t(q * v.size()))]; };
  auto share = [&](double bound) {
    return 100.0 * static_cast<double>(std::upper_bound(worst.begin(), worst.end(), bound) - worst.begin()) /
           static_cast<double>(worst.size());
  };
  std::printf("%zu files, %d lens elements, %d distortion elements (%zu rectilinear compared, %d other models) in "
              "%.1f s\n",
              files.size(), lensElements, distortionElements, results.size(), unrecognized, seconds);
  std::printf("on a 6000 px wide photo, corners included:\n");
  std::printf("  median error of a calibration: median %.3f px, 90%% %.3f px\n", at(median, 0.5), at(median, 0.9));
  std::printf("  largest error of a calibration: median %.3f px, 90%% %.3f px, 95%% %.3f px, 99%% %.3f px\n",
              at(worst, 0.5), at(worst, 0.9), at(worst, 0.95), at(worst, 0.99));
  std::printf("  calibrations within 1 px everywhere %.1f %%, within 2 px %.1f %%, within 5 px %.1f %%\n", share(1.0),
              share(2.0), share(5.0));
  std::printf("RMS px: median %.3f, 90%% %.3f, 99%% %.3f, max %.3f\n", at(rms, 0.5), at(rms, 0.9), at(rms, 0.99),
              rms.back());
  std::sort(results.begin(), results.end(), [](const Result &a, const Result &b) { return a.max > b.max; });
  for (size_t i = 0; i < 5 && i < results.size(); ++i)
    std::printf("worst: %s: RMS %.2f px, max %.2f px\n", results[i].where.c_str(), results[i].rms, results[i].max);
  // The README's figures, with some room.
  EXPECT_LE(at(worst, 0.5), 0.6);
  EXPECT_GE(share(2.0), 85.0);
  EXPECT_LE(at(median, 0.5), 0.3);
  EXPECT_EQ(wrongDirection, 0);
}

} // namespace
