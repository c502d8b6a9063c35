// The lensfun import and export against lensfun itself: lensfun's modifier
// corrects with the database's polynomials, the imported entries must map the
// same pixels to the same places, and lensfun must load and apply what the
// export writes.

#include <gtest/gtest.h>
#include <lensfun.h>

#include <cmath>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/lenscal/lensfun_export.h"
#include "tools/lenscal/lensfun_import.h"
#include "tools/lenscal/measured_camera_distortion.h"
#include "tools/lenscal/tests/lensfun_oracle.h"
#include "utils/tests/files_test_support.h"

namespace {

using files_test::readFile;

// Real calibrations of lensfun's database (one of each model) and the
// odd cases of the format.
const char *kDatabase = R"(<?xml version="1.0" encoding="utf-8"?>
<lensdatabase version="1">
  <lens>
    <maker>Canon</maker>
    <model>Canon EF-S 10-22mm f/3.5-4.5 USM</model>
    <mount>Canon EF-S</mount>
    <cropfactor>1.613</cropfactor>
    <calibration>
      <distortion model="ptlens" focal="10" a="0.01986" b="-0.06874" c="0.05166"/>
      <distortion model="ptlens" focal="22" a="0.00459" b="-0.00356" c="-0.01271"/>
    </calibration>
  </lens>
  <lens>
    <maker>Olympus</maker>
    <model>Zuiko &amp; Friends 14-42mm</model>
    <mount>4/3 System</mount>
    <cropfactor>2</cropfactor>
    <aspect-ratio>4:3</aspect-ratio>
    <calibration>
      <distortion model="poly3" focal="14" k1="-0.0296"/>
      <distortion model="poly5" focal="42" k1="0.0053" k2="-0.0011"/>
      <distortion model="weird" focal="30" k1="0.1"/>
    </calibration>
  </lens>
  <lens>
    <maker>Canon</maker>
    <model>Canon EF-S 10-22mm f/3.5-4.5 USM</model>
    <mount>Canon EF-S</mount>
    <cropfactor>1.613</cropfactor>
    <calibration>
      <distortion model="poly3" focal="16" k1="-0.01"/>
    </calibration>
  </lens>
  <lens>
    <maker>Nobody</maker>
    <model>No calibration</model>
    <mount>Generic</mount>
  </lens>
  <lens>
    <maker>Broken</maker>
    <model>Attributes</model>
    <calibration>
      <distortion model="poly3" focal="abc"/>
      <distortion model="ptlens" focal="nan" a="inf" b="x" c="-nan"/>
      <distortion focal="20" k1="0.1"/>
    </calibration>
  </lens>
</lensdatabase>
)";

struct Database {
  PXML doc;
  std::vector<LensfunLens> lenses;
  Database() {
    doc.parse(kDatabase);
    lenses = listLensfunLenses(doc);
  }
};

TEST(LensfunImport, ListRowsMergeLensesOfOneNameInFileOrder) {
  Database db;
  ASSERT_EQ(db.lenses.size(), 4u);
  EXPECT_EQ(db.lenses[0].name, "Canon - Canon EF-S 10-22mm f/3.5-4.5 USM");
  EXPECT_EQ(db.lenses[1].name, "Olympus - Zuiko & Friends 14-42mm");
  EXPECT_EQ(db.lenses[2].name, "Nobody - No calibration");
  EXPECT_EQ(db.lenses[3].name, "Broken - Attributes");
  ASSERT_EQ(db.lenses[0].distortions.size(), 3u);
  const char *focals[] = {"10", "22", "16"};
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(db.doc.getAttribute(db.lenses[0].distortions[i], "focal"), focals[i]);
  EXPECT_TRUE(db.lenses[2].distortions.empty());
  EXPECT_EQ(db.lenses[1].distortions.size(), 3u);
}

TEST(LensfunImport, EveryModelAgreesWithLensfunsOwnCorrection) {
  Database db;
  const double cropFactor[] = {1.613, 2}; // the <cropfactor> of each lens
  for (int lens : {0, 1}) {
    for (int node : db.lenses[lens].distortions) {
      CalibrationEntry e = convertDistortion(db.doc, node);
      const char *model = db.doc.getAttribute(node, "model");
      SCOPED_TRACE(std::string(model) + " at " + db.doc.getAttribute(node, "focal"));
      if (!std::strcmp(model, "weird")) {
        EXPECT_STREQ(e.calibrationPhotoFile, "Unrecognized distortion model");
        EXPECT_EQ(e.k0, 0.0);
        EXPECT_EQ(e.squeeze, 0.0);
        EXPECT_EQ(e.focalLength, 0.0f);
        EXPECT_EQ(e.flags, 0);
        continue;
      }
      EXPECT_STREQ(e.calibrationPhotoFile, "<N/A>");
      EXPECT_EQ(e.flags, CalibrationEntry::kFitted);
      // The 35 mm equivalent of lensfun's focal length.
      EXPECT_FLOAT_EQ(e.focalLength, std::atof(db.doc.getAttribute(node, "focal")) * cropFactor[lens]);
      EXPECT_EQ(e.squeeze, 1.0);
      EXPECT_EQ(e.lambda_x, 0.0);
      EXPECT_EQ(e.lambda_y, 0.0);
      lensfun_oracle::Comparison c = lensfun_oracle::compareElement(db.doc, node, e);
      ASSERT_TRUE(c.compared);
      EXPECT_TRUE(c.sameDirection);
      // Corners included; the strong wide-angle at 10 mm is the worst (2.6 px).
      EXPECT_LT(c.maxPixels, 3.0);
      EXPECT_LT(c.medianPixels, 2.0);
    }
  }
}

TEST(LensfunImport, Poly5IsInvertedLikeTheOtherModels) {
  // Barrel in lensfun's convention (the photo's radius shrinks outwards); its
  // correction pushes points out, so the model's k1 is positive.
  PXML doc;
  doc.parse(R"(<lensdatabase><lens><maker>M</maker><model>L</model><calibration>
      <distortion model="poly5" focal="18" k1="-0.02" k2="0.001"/>
      <distortion model="poly3" focal="18" k1="-0.02"/></calibration></lens></lensdatabase>)");
  std::vector<LensfunLens> lenses = listLensfunLenses(doc);
  ASSERT_EQ(lenses.size(), 1u);
  CalibrationEntry poly5 = convertDistortion(doc, lenses[0].distortions[0]);
  CalibrationEntry poly3 = convertDistortion(doc, lenses[0].distortions[1]);
  EXPECT_GT(poly5.k1, 0.0);
  EXPECT_GT(poly3.k1, 0.0);
  EXPECT_EQ(poly5.focalLength, 18.0f);
  EXPECT_EQ(poly5.flags, 1);
  EXPECT_STREQ(poly5.calibrationPhotoFile, "<N/A>");
  lensfun_oracle::Comparison c = lensfun_oracle::compareElement(doc, lenses[0].distortions[0], poly5);
  EXPECT_LT(c.maxPixels, 0.0025 * c.halfDiagonal);
}

TEST(LensfunImport, FocalLengthsBecome35mmEquivalentsByTheCalibrationsCropFactor) {
  PXML doc;
  ASSERT_EQ(doc.parse(R"(<lensdatabase>
      <lens><maker>M</maker><model>Lens crop</model><cropfactor>1.622</cropfactor><calibration>
        <distortion model="poly3" focal="18" k1="-0.01"/></calibration></lens>
      <lens><maker>M</maker><model>Own crop</model><cropfactor>1.622</cropfactor><calibration cropfactor="2">
        <distortion model="poly3" focal="12" k1="-0.01"/></calibration></lens>
      <lens><maker>M</maker><model>No crop</model><calibration>
        <distortion model="poly3" focal="18" k1="-0.01"/></calibration></lens>
      <lens><maker>M</maker><model>Bad crop</model><cropfactor>1,6x</cropfactor><calibration>
        <distortion model="poly3" focal="18" k1="-0.01"/></calibration></lens>
      <lens><maker>M</maker><model>Zero crop</model><calibration cropfactor="0">
        <distortion model="poly3" focal="18" k1="-0.01"/></calibration></lens>
      <lens><maker>M</maker><model>Huge</model><cropfactor>50</cropfactor><calibration>
        <distortion model="poly3" focal="3e38" k1="-0.01"/></calibration></lens>
      </lensdatabase>)"),
            0);
  std::vector<LensfunLens> lenses = listLensfunLenses(doc);
  ASSERT_EQ(lenses.size(), 6u);
  struct Case {
    float focal;
    const char *problem;
  } const cases[] = {
      {29.196f, ""},
      {24.0f, ""},
      {18.0f, "lens \"M - No crop\", distortion at focal 18: the lens has no cropfactor (its focal lengths cannot be "
              "made 35 mm equivalents)"},
      {18.0f, "lens \"M - Bad crop\", distortion at focal 18: cropfactor \"1,6x\" is not a number above 0 and at most "
              "100"},
      {18.0f, "lens \"M - Zero crop\", distortion at focal 18: the calibration's cropfactor \"0\" is not a number "
              "above 0 and at most 100"},
      // Too large for the entry's float: refused, never wrapped to 0 or infinity.
      {0.0f, "lens \"M - Huge\", distortion at focal 3e38: the 35 mm equivalent of the focal length is too large"},
  };
  for (size_t i = 0; i < lenses.size(); ++i) {
    SCOPED_TRACE(lenses[i].name);
    std::string problem;
    CalibrationEntry e = convertDistortion(doc, lenses[i].distortions[0], &problem);
    EXPECT_FLOAT_EQ(e.focalLength, cases[i].focal);
    EXPECT_EQ(problem, cases[i].problem);
  }
}

TEST(LensfunImport, IdentityPolynomialsGiveTheIdentity) {
  CalibrationEntry ptlens = defaultLensfunEntry(), poly3 = defaultLensfunEntry();
  fitLensfunPolynomial(ptlens, 0, 0, 0, 1.5);
  fitLensfunPolynomial(poly3, 0, 0, 0, 1.5);
  for (const CalibrationEntry &e : {ptlens, poly3}) {
    EXPECT_NEAR(e.k0, 1.0, 1e-4);
    EXPECT_NEAR(e.k1, 0.0, 1e-4);
    EXPECT_NEAR(e.k2, 0.0, 1e-4);
  }
}

TEST(LensfunImport, BadAttributesGiveFiniteEntries) {
  Database db;
  const LensfunLens &broken = db.lenses[3];
  ASSERT_EQ(broken.distortions.size(), 3u);
  for (int node : broken.distortions) {
    CalibrationEntry e = convertDistortion(db.doc, node);
    for (double v : {e.k0, e.k1, e.k2, e.squeeze, e.lambda_x, e.lambda_y, static_cast<double>(e.focalLength)})
      EXPECT_TRUE(std::isfinite(v));
  }
  // Non-numeric values read as 0, as atof reads them: poly3 k1 0 is the identity.
  CalibrationEntry first = convertDistortion(db.doc, broken.distortions[0]);
  EXPECT_EQ(first.focalLength, 0.0f);
  EXPECT_NEAR(first.k0, 1.0, 1e-4);
  EXPECT_STREQ(convertDistortion(db.doc, broken.distortions[2]).calibrationPhotoFile, "Unrecognized distortion model");
}

TEST(LensfunImport, PolynomialHelpers) {
  EXPECT_DOUBLE_EQ(lensfunPolynomial(1, 2, 3, 4, 2), 16 + 16 + 12 + 8);
  KUtils::DVector2 p = applyLensfunPolynomial(0, 0, 1, 1, KUtils::DVector2(3, 4));
  EXPECT_DOUBLE_EQ(p.x, 18);
  EXPECT_DOUBLE_EQ(p.y, 24);
  // h + h^3 = 2 at h = 1; the point keeps its direction.
  KUtils::DVector2 q = invertLensfunPolynomial(0, 1, 0, 1, KUtils::DVector2(1.2, 1.6));
  EXPECT_NEAR(q.x, 0.6, 1e-5);
  EXPECT_NEAR(q.y, 0.8, 1e-5);
  // The fifth-order term: h^5 + h = 2 at h = 1.
  q = invertLensfunPolynomial(0, 0, 0, 1, 1, KUtils::DVector2(2, 0));
  EXPECT_NEAR(q.x, 1.0, 1e-5);
  EXPECT_EQ(invertLensfunPolynomial(0, 0, 0, 1, KUtils::DVector2(0, 0)).x, -1e18f);
  // No root near: h^2 = -1 never holds.
  EXPECT_EQ(invertLensfunPolynomial(0, 0, 1, 0, KUtils::DVector2(-0.0, 0)).x, -1e18f);
  EXPECT_EQ(invertLensfunPolynomial(0, 0, -1, 0, KUtils::DVector2(1, 0)).x, -1e18f);
  EXPECT_DOUBLE_EQ(parseLensfunAspectRatio("4:3"), 4.0 / 3.0);
  EXPECT_DOUBLE_EQ(parseLensfunAspectRatio("1.7777"), 1.7777);
  EXPECT_DOUBLE_EQ(parseLensfunAspectRatio("3:4"), 4.0 / 3.0);
  EXPECT_DOUBLE_EQ(parseLensfunAspectRatio(nullptr), 1.5);
  EXPECT_DOUBLE_EQ(parseLensfunAspectRatio("x"), 1.5);
  EXPECT_DOUBLE_EQ(parseLensfunAspectRatio("4:0"), 1.5);
}

DistortionProfile exportProfile() {
  DistortionProfile profile;
  // The first as lenscal's import makes it of Debian's Sigma 18-250mm at 18 mm; the second
  // one that lensfun's models hold only to a few pixels.
  CalibrationEntry a = defaultLensfunEntry();
  a.focalLength = 18;
  a.k0 = 0.9750785;
  a.k1 = 0.1045498;
  a.k2 = -0.0738874;
  a.flags = 1;
  CalibrationEntry b = a;
  b.focalLength = 55;
  b.k0 = 0.98;
  b.k1 = 0.06;
  b.k2 = -0.01;
  profile.append(a);
  profile.append(b);
  return profile;
}

TEST(LensfunExport, LensfunLoadsTheFileAndCorrectsLikeTheProfile) {
  const files_test::TempDir dir;
  std::string path = dir / "lens.xml";
  DistortionProfile profile = exportProfile();
  LensfunLensDescription lens;
  lens.maker = "Smith & <Sons>";
  lens.model = "Zoom \"18-55\" 'kit'";
  lens.focalMin = "18";
  lens.focalMax = "55";
  lens.cropFactor = "1.5";
  std::vector<std::string> warnings;
  ASSERT_TRUE(writeLensfunFile(path.c_str(), profile, lens, nullptr, nullptr, &warnings));
  EXPECT_EQ(std::system(("xmllint --noout " + path).c_str()), 0);
  // What an entry's warning says it is off by (0 without one): lensfun must agree with it.
  auto stated = [&](int i) {
    const std::string head = "entry " + std::to_string(i + 1) + " ";
    for (const std::string &w : warnings)
      if (w.rfind(head, 0) == 0) return std::atof(w.c_str() + w.find("up to ") + 6);
    return 0.0;
  };

  lfDatabase db;
  ASSERT_EQ(db.Load(path.c_str()), LF_NO_ERROR);
  const lfLens *const *lenses = db.GetLenses();
  ASSERT_TRUE(lenses && lenses[0]);
  EXPECT_STREQ(lf_mlstr_get(lenses[0]->Maker), "Smith & <Sons>");
  EXPECT_STREQ(lf_mlstr_get(lenses[0]->Model), "Zoom \"18-55\" 'kit'");
  ASSERT_TRUE(lenses[0]->CalibDistortion && lenses[0]->CalibDistortion[0] && lenses[0]->CalibDistortion[1]);
  EXPECT_FALSE(lenses[0]->CalibDistortion[2]);
  for (int i = 0; i < 2; ++i) {
    const lfLensCalibDistortion &c = *lenses[0]->CalibDistortion[i];
    EXPECT_TRUE(c.Model == LF_DIST_MODEL_PTLENS || c.Model == LF_DIST_MODEL_POLY5);
    // lensfun keeps the lens's own focal length: the 35 mm equivalent over the crop factor.
    EXPECT_FLOAT_EQ(c.Focal, profile[i].focalLength / 1.5f);
    // lensfun through the exported element against the entry's own model, its k0 (a
    // scale of the correction) included.
    lensfun_oracle::Comparison cmp = lensfun_oracle::compare(c, 1.5f, 1.5, profile[i]);
    ASSERT_TRUE(cmp.compared);
    EXPECT_LT(cmp.maxPixels, std::max(1.5, stated(i) + 0.5)) << "entry " << i;
    if (stated(i) > 0) EXPECT_GT(cmp.maxPixels, stated(i) - 0.5) << "entry " << i;
  }

  // Imported again, the profile agrees with itself to about a pixel where the export gave no
  // warning; here the second entry's warning is there.
  EXPECT_EQ(stated(0), 0.0);
  EXPECT_GT(stated(1), 1.0);
  PXML doc;
  ASSERT_EQ(doc.readFile(path.c_str()), 0);
  std::vector<LensfunLens> rows = listLensfunLenses(doc);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Smith & <Sons> - Zoom \"18-55\" 'kit'");
  ASSERT_EQ(rows[0].distortions.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    CalibrationEntry back = convertDistortion(doc, rows[0].distortions[i]);
    EXPECT_EQ(back.focalLength, profile[i].focalLength);
    KUtils::MeasuredCameraDistortion original, again;
    original.setImageSize(6000, 4000);
    again.setImageSize(6000, 4000);
    original.setParams(profile[i]);
    again.setParams(back);
    double worst = 0;
    for (int y = 0; y <= 4000; y += 250)
      for (int x = 0; x <= 6000; x += 250) {
        KUtils::DVector2 a = original.undistortPoint(KUtils::DVector2(x, y));
        KUtils::DVector2 b = again.undistortPoint(KUtils::DVector2(x, y));
        worst = std::max(worst, std::hypot(a.x - b.x, a.y - b.y));
      }
    // An entry the export warned about is as far off as it said, and the import's own fit
    // of lensfun's model adds to that; the others come back to about a pixel.
    if (stated(i) == 0) EXPECT_LT(worst, 1.5) << "entry " << i;
  }
}

// The lenses lensfun itself takes from the file (it drops a lens it finds
// invalid with a message and no error).
int lensfunLensCount(const std::string &path, const lfLens **first = nullptr) {
  static lfDatabase *db = nullptr;
  delete db;
  db = new lfDatabase;
  if (db->Load(path.c_str()) != LF_NO_ERROR) return -1;
  const lfLens *const *lenses = db->GetLenses();
  int n = 0;
  while (lenses && lenses[n]) ++n;
  if (first) *first = n ? lenses[0] : nullptr;
  return n;
}

TEST(LensfunExport, DescriptionsLensfunWouldRefuseOrMisreadAreNotWritten) {
  const files_test::TempDir dir;
  const std::string path = dir / "lens.xml";
  DistortionProfile profile = exportProfile();
  struct Case {
    const char *maker, *model, *focalMin, *focalMax, *crop;
    const char *problem; // empty: written, and lensfun reads the numbers below
    float min = 0, max = 0, cropFactor = 0;
  } const cases[] = {
      {"M", "L", "18", "55", "1.5", "", 18, 55, 1.5f},
      {"M", "L", " 35 ", "35", " 1,5 ", "", 35, 35, 1.5f}, // a decimal comma, blanks around
      {"M", "L", "17,5", "24.5", "2", "", 17.5f, 24.5f, 2},
      {"", "L", "18", "55", "1.5", "The lens maker must not be empty"},
      {"M", "", "18", "55", "1.5", "The lens model must not be empty"},
      {"M", "L", "18", "55", "", "The camera crop factor must be a number above 0 and at most 100"},
      {"M", "L", "18", "55", "0", "The camera crop factor must be a number above 0 and at most 100"},
      {"M", "L", "18", "55", "-1.5", "The camera crop factor must be a number above 0 and at most 100"},
      {"M", "L", "18", "55", "abc", "The camera crop factor must be a number above 0 and at most 100"},
      {"M", "L", "18", "55", "1,5,2", "The camera crop factor must be a number above 0 and at most 100"},
      {"M", "L", "18", "55", "1.5x", "The camera crop factor must be a number above 0 and at most 100"},
      {"M", "L", "18", "55", "nan", "The camera crop factor must be a number above 0 and at most 100"},
      {"M", "L", "18", "55", "1e300", "The camera crop factor must be a number above 0 and at most 100"},
      // What the import refuses again is not written: beyond any camera's crop factor.
      {"M", "L", "18", "55", "1e30", "The camera crop factor must be a number above 0 and at most 100"},
      {"M", "L", "18", "55", "100.5", "The camera crop factor must be a number above 0 and at most 100"},
      {"M", "L", "10", "20", "100", "", 10, 20, 100},
      {"M", "L", "18", "", "1.5", "Focal min and focal max must be numbers above 0"},
      {"M", "L", "", "55", "1.5", "Focal min and focal max must be numbers above 0"},
      {"M", "L", "0", "55", "1.5", "Focal min and focal max must be numbers above 0"},
      {"M", "L", "18mm", "55", "1.5", "Focal min and focal max must be numbers above 0"},
      // The C form only: no hexadecimal number, no infinity.
      {"M", "L", "0x12", "55", "1.5", "Focal min and focal max must be numbers above 0"},
      {"M", "L", "18", "inf", "1.5", "Focal min and focal max must be numbers above 0"},
      {"M", "L", "18", "55", "0x1p0", "The camera crop factor must be a number above 0 and at most 100"},
      {"M", "L", "55", "18", "1.5", "Focal min must not be greater than focal max"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.maker) + "|" + c.model + "|" + c.focalMin + "|" + c.focalMax + "|" + c.crop);
    std::filesystem::remove(path);
    LensfunLensDescription lens;
    lens.maker = c.maker;
    lens.model = c.model;
    lens.focalMin = c.focalMin;
    lens.focalMax = c.focalMax;
    lens.cropFactor = c.crop;
    std::string reason = "unchanged";
    const bool written = writeLensfunFile(path.c_str(), profile, lens, &reason);
    EXPECT_EQ(lensfunDescriptionProblem(lens), c.problem);
    if (*c.problem) {
      EXPECT_FALSE(written);
      EXPECT_EQ(reason, c.problem);
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    ASSERT_TRUE(written) << reason;
    const lfLens *read = nullptr;
    ASSERT_EQ(lensfunLensCount(path, &read), 1) << readFile(path);
    EXPECT_EQ(read->MinFocal, c.min);
    EXPECT_EQ(read->MaxFocal, c.max);
    EXPECT_EQ(read->CropFactor, c.cropFactor);
    ASSERT_TRUE(read->CalibDistortion && read->CalibDistortion[0] && read->CalibDistortion[1]);
    // And the import takes what the export wrote, every entry at its own focal length.
    PXML doc;
    ASSERT_EQ(doc.readFile(path.c_str()), 0);
    const std::vector<LensfunLens> rows = listLensfunLenses(doc);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].distortions.size(), static_cast<size_t>(profile.count()));
    for (int i = 0; i < profile.count(); ++i) {
      std::string problem;
      EXPECT_EQ(convertDistortion(doc, rows[0].distortions[i], &problem).focalLength, profile[i].focalLength);
      EXPECT_EQ(problem, "");
    }
  }
}

TEST(LensfunExport, TheWrittenTextAndItsFailures) {
  const files_test::TempDir dir;
  std::string path = dir / "empty.xml";
  LensfunLensDescription lens;
  lens.maker = "M";
  lens.model = "L";
  lens.focalMin = "10";
  lens.focalMax = "20";
  lens.cropFactor = "1";
  ASSERT_TRUE(writeLensfunFile(path.c_str(), DistortionProfile(), lens));
  EXPECT_EQ(lensfunLensCount(path), 1);
  EXPECT_EQ(readFile(path),
            "<lensdatabase>\n\t<lens>\n\t\t<maker>M</maker>\n\t\t<model>L</model>\n\t\t<mount>Generic</mount>\n"
            "\t\t<focal min=\"10\" max=\"20\" />\n\t\t<cropfactor>1</cropfactor>\n\t\t<calibration>\n"
            "\t\t</calibration>\n\t</lens>\n</lensdatabase>\n");
  EXPECT_EQ(std::system(("xmllint --noout " + path).c_str()), 0);

  // The identity exports as zeros; an entry that cannot be inverted is
  // refused rather than written as "no distortion", and nothing is written.
  DistortionProfile profile;
  CalibrationEntry identity = defaultLensfunEntry();
  identity.focalLength = 18.0f;
  profile.append(identity);
  ASSERT_TRUE(writeLensfunFile(path.c_str(), profile, lens));
  std::string text = readFile(path);
  EXPECT_NE(text.find("\t\t\t<distortion focal=\"18.000\" model=\"ptlens\" a=\"0\" b=\"0\" c=\"0\"/>\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(lensfunLensCount(path), 1);
  CalibrationEntry broken = identity;
  broken.k0 = 0;
  profile.append(broken);
  std::string reason;
  EXPECT_FALSE(writeLensfunFile((dir / "broken.xml").c_str(), profile, lens, &reason));
  EXPECT_EQ(reason, "Entry 2 (focal length 18.000) cannot be expressed in lensfun's distortion model");
  EXPECT_FALSE(std::filesystem::exists(dir / "broken.xml"));
  profile.setCount(1);

  EXPECT_FALSE(writeLensfunFile((dir / "missing/x.xml").c_str(), profile, lens));
  EXPECT_FALSE(writeLensfunFile("/dev/full", profile, lens));
}

// lensfun's own lens (ptlens, as Debian's slr-sigma.xml holds it) imported and exported
// again: lensfun's modifier through the exported element fetches the photo's pixels where it
// fetches them through the original one, to about a pixel; what it cannot hold exactly is
// named with its focal length, and squeeze is named as left out.
TEST(LensfunExport, ALensfunLensExportedAgainCorrectsAsLensfunDid) {
  const files_test::TempDir dir;
  PXML doc;
  doc.parse(R"(<lensdatabase version="1"><lens><maker>Sigma</maker>
    <model>Sigma 18-250mm f/3.5-6.3 DC OS Macro HSM</model><mount>Nikon F AF</mount><cropfactor>1.523</cropfactor>
    <calibration>
      <distortion model="ptlens" focal="18" a="0.03419" b="-0.09116" c="0.04125"/>
      <distortion model="ptlens" focal="35" a="0.00054" b="0.03391" c="-0.04229"/>
    </calibration></lens></lensdatabase>)");
  std::vector<LensfunLens> lenses = listLensfunLenses(doc);
  ASSERT_EQ(lenses.size(), 1u);
  DistortionProfile profile;
  for (int node : lenses[0].distortions) profile.append(convertDistortion(doc, node));
  LensfunLensDescription lens;
  lens.maker = "Sigma";
  lens.model = "again";
  lens.focalMin = "18";
  lens.focalMax = "250";
  lens.cropFactor = "1.523";
  const std::string path = dir / "again.xml";
  std::vector<std::string> warnings;
  ASSERT_TRUE(writeLensfunFile(path.c_str(), profile, lens, nullptr, nullptr, &warnings));
  const lfLens *again = nullptr;
  ASSERT_EQ(lensfunLensCount(path, &again), 1) << readFile(path);
  for (int i = 0; i < 2; ++i) {
    const lfLensCalibDistortion &exported = *again->CalibDistortion[i];
    lfLensCalibDistortion original{};
    original.Model = LF_DIST_MODEL_PTLENS;
    original.Focal = i == 0 ? 18.0f : 35.0f;
    const float terms[2][3] = {{0.03419f, -0.09116f, 0.04125f}, {0.00054f, 0.03391f, -0.04229f}};
    std::copy(terms[i], terms[i] + 3, original.Terms);
    EXPECT_NEAR(exported.Focal, original.Focal, 1e-3);
    // Both through lensfun's modifier, on a 6000 x 4000 photo.
    const int w = 6000, h = 4000;
    double worst = 0;
    auto fetch = [&](const lfLensCalibDistortion &c, float x, float y, float out[2]) {
      lfLens l;
      l.SetMaker("m");
      l.SetModel("m");
      l.AddMount("Generic");
      l.CropFactor = 1.523f;
      l.AspectRatio = 1.5f;
      l.Type = LF_RECTILINEAR;
      l.MinFocal = l.MaxFocal = c.Focal;
      l.AddCalibDistortion(&c);
      lfModifier m(&l, l.CropFactor, w, h);
      m.Initialize(&l, LF_PF_F32, c.Focal, 8.0f, 1000.0f, 1.0f, LF_RECTILINEAR, LF_MODIFY_DISTORTION, false);
      m.ApplyGeometryDistortion(x, y, 1, 1, out);
    };
    for (int y = 0; y <= h; y += 500)
      for (int x = 0; x <= w; x += 500) {
        float a[2], b[2];
        fetch(original, float(x), float(y), a);
        fetch(exported, float(x), float(y), b);
        worst = std::max(worst, std::hypot(double(a[0] - b[0]), double(a[1] - b[1])));
      }
    EXPECT_LT(worst, 4.0) << "entry " << i;
  }
  // Each warning names its entry's focal length.
  for (const std::string &w : warnings) EXPECT_NE(w.find(" mm) is written as lensfun's"), std::string::npos) << w;

  profile[0].squeeze = 1.05;
  ASSERT_TRUE(writeLensfunFile(path.c_str(), profile, lens, nullptr, nullptr, &warnings));
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("entry 1 (focal length 27.414 mm)"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("squeeze and lambdas have no place in lensfun"), std::string::npos) << warnings[0];
}

// A photo without a focal length has no place in a lensfun file: lensfun would
// take a calibration at focal 0 for every focal length of a lens that has no
// other. Such entries are left out and named; with nothing else to write,
// nothing is written. What lensfun reads back is the oracle.
TEST(LensfunExport, EntriesWithoutAFocalLengthAreLeftOut) {
  const files_test::TempDir dir;
  LensfunLensDescription lens;
  lens.maker = "M";
  lens.model = "L";
  lens.focalMin = "10";
  lens.focalMax = "40";
  lens.cropFactor = "1.5";
  const DistortionProfile known = exportProfile(); // 18 and 55 mm
  CalibrationEntry unknown = known[0];
  unknown.focalLength = 0;
  unknown.k1 = 0.3; // a correction lensfun must never apply
  DistortionProfile mixed;
  mixed.append(known[0]);
  mixed.append(unknown);
  mixed.append(known[1]);
  unknown.focalLength = std::nanf("");
  mixed.append(unknown);
  const std::string path = dir / "mixed.xml";
  std::vector<int> leftOut = {7};
  ASSERT_TRUE(writeLensfunFile(path.c_str(), mixed, lens, nullptr, &leftOut));
  EXPECT_EQ(leftOut, (std::vector<int>{1, 3}));
  const lfLens *read = nullptr;
  ASSERT_EQ(lensfunLensCount(path, &read), 1);
  std::vector<float> focals;
  for (int i = 0; read->CalibDistortion && read->CalibDistortion[i]; ++i)
    focals.push_back(read->CalibDistortion[i]->Focal);
  EXPECT_EQ(focals, (std::vector<float>{mixed[0].focalLength / 1.5f, mixed[2].focalLength / 1.5f}));
  // Below the shortest calibration lensfun uses that one, not the photo without a focal length.
  lfLensCalibDistortion at;
  ASSERT_TRUE(read->InterpolateDistortion(8.0f, at));
  EXPECT_NEAR(at.Terms[0], read->CalibDistortion[0]->Terms[0], 1e-6);

  DistortionProfile none;
  none.append(mixed[1]);
  none.append(mixed[3]);
  std::string reason;
  EXPECT_FALSE(writeLensfunFile((dir / "none.xml").c_str(), none, lens, &reason, &leftOut));
  EXPECT_EQ(reason, "None of the calibration photos has a focal length: lensfun looks its corrections up by focal "
                    "length, so there is nothing to export");
  EXPECT_FALSE(std::filesystem::exists(dir / "none.xml"));
}

} // namespace
