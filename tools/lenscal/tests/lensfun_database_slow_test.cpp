// Every lens of Debian's lensfun database through the import, each imported
// entry checked against lensfun's own correction. Prints the distribution and
// the worst elements.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
  double rms, max, relative;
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
        results.push_back({where, c.rmsPixels, c.maxPixels, c.maxPixels / c.halfDiagonal});
      }
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(results.empty());
  std::vector<double> rms, relative;
  for (const Result &r : results) {
    rms.push_back(r.rms);
    relative.push_back(r.relative);
  }
  std::sort(rms.begin(), rms.end());
  std::sort(relative.begin(), relative.end());
  auto at = [](const std::vector<double> &v, double q) { return v[std::min(v.size() - 1, size_t(q * v.size()))]; };
  std::printf("%zu files, %d lens elements, %d distortion elements (%zu compared, %d other models) in %.1f s\n",
              files.size(), lensElements, distortionElements, results.size(), unrecognized, seconds);
  std::printf("RMS px (6000 px wide): median %.3f, 90%% %.3f, 99%% %.3f, max %.3f\n", at(rms, 0.5), at(rms, 0.9),
              at(rms, 0.99), rms.back());
  std::printf("worst pixel / half diagonal: median %.4f%%, 95%% %.4f%%, max %.4f%%\n", 100 * at(relative, 0.5),
              100 * at(relative, 0.95), 100 * relative.back());
  std::sort(results.begin(), results.end(), [](const Result &a, const Result &b) { return a.rms > b.rms; });
  for (size_t i = 0; i < 5 && i < results.size(); ++i)
    std::printf("worst: %s: RMS %.2f px, max %.2f px\n", results[i].where.c_str(), results[i].rms, results[i].max);
  EXPECT_LE(at(rms, 0.5), 1.0);
  EXPECT_LE(at(relative, 0.95), 0.003); // measured 0.26 %
  EXPECT_EQ(wrongDirection, 0);
}

} // namespace
