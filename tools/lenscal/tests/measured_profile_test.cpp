/*
 * Writes small measurement files into a temporary directory and checks what
 * MeasuredCameraDistortion makes of them. kHead, kData and kPlus are joined into valid files or
 * deliberately broken ones, so a change to their text or line count also shifts the expected
 * messages and positions. Some tests call readLensProfile directly and look at the normalised
 * points, the centre offset, the bounds and the error codes. The last one goes through init, which
 * picks the profile or the measured reader from the first line and, for measured data, also fits
 * the parameters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tools/lenscal/measured_camera_distortion.h"
#include "tools/lenscal/model_fitting.h"
#include "utils/tests/files_test_support.h"

using files_test::TempDir;
using files_test::writeFile;
using KUtils::DVector2;
using KUtils::ErrorChain;
using KUtils::MeasuredCameraDistortion;

namespace {

const std::string kHead = "LensProfile from the test bench\nFormat: 0 0 200 100\n";
// scrPos is the measured position and dstPos the ideal one; X and Y are the grid column and row.
const std::string kData = "Data: X Y scrPosX scrPosY dstPosX dstPosY\n";
// Five points in a plus shape around the screen centre, measured where expected.
const std::string kPlus = "0 0 100 50 100 50\n"
                          "1 0 150 50 150 50\n"
                          "-1 0 50 50 50 50\n"
                          "0 1 100 75 100 75\n"
                          "0 -1 100 25 100 25\n";

// The code must match exactly, while the message is only searched for within the full error text.
// The text is a std::string because one case holds a NUL byte.
struct ErrorCase {
  const char *what;
  std::string text;
  int code;
  const char *message;
};

TEST(LensProfileReader, ErrorsOfTheFormat) {
  // Each text should break just the rule it names and satisfy those checked before it. The case
  // without a central point, for instance, still has five points, because with four it would end
  // in -14 instead of -15.
  const ErrorCase cases[] = {
      {"empty file", "", -2, "Short read"},
      {"not a LensProfile", "Profile of a lens\n" + kData + kPlus, -3, "Format not recognized"},
      {"a column missing", kHead + "Data: X Y scrPosX scrPosY dstPosX\n" + kPlus, -4,
       "Bad format, `Data:' line contains insufficient info!"},
      {"no Data line", kHead + kPlus, -4, "insufficient info"},
      {"no Format line", "LensProfile\n" + kData + kPlus, -5, "Bad format, `Format:' line was not present"},
      {"Format of three numbers", "LensProfile\nFormat: 0 0 200\n" + kData + kPlus, -5, "Bad format of `Format:' line"},
      {"Format with a word", "LensProfile\nFormat: 0 0 wide 100\n" + kData + kPlus, -8,
       "Bad floating-point number in `Format:' line"},
      {"Arry with a word", kHead + "Arry: -1 -1 one 1\n" + kData + kPlus, -8, "`Arry:' line"},
      {"data word", kHead + kData + "0 0 100 50 100 x50\n", -8, "Bad floating-point number at line #4"},
      {"header after data", kHead + kData + kPlus + "Format: 0 0 200 100\n", -8, "at line #9"},
      {"NaN in the data", kHead + kData + kPlus + "2 0 nan 50 200 50\n", -8, "at line #9"},
      {"61 columns",
       kHead + "Data: X Y scrPosX scrPosY dstPosX dstPosY" +
           [] {
             // 55 extra names after the six required ones give the 61 columns of the message.
             std::string s;
             for (int i = 0; i < 55; ++i) s += " c" + std::to_string(i);
             return s;
           }() +
           "\n" + kPlus,
       -12, "Too many dataItems: 61\n"},
      {"short data line", kHead + kData + "0 0 100 50 100\n", -13, "Error on line 4: expected 6 doubles, got 5"},
      {"empty line", kHead + kData + kPlus + "\n", -13, "Error on line 9: expected 6 doubles, got 0"},
      // A line of more than 1023 characters is read as two: the rest of the
      // blanks after the numbers makes an empty second line.
      {"overlong line", kHead + kData + "0 0 100 50 100 50" + std::string(1100, ' ') + "\n" + kPlus, -13,
       "Error on line 5: expected 6 doubles, got 0"},
      {"truncated", kHead + kData + kPlus.substr(0, 40), -13, "expected 6 doubles, got 2"},
      {"four points", kHead + kData + kPlus.substr(0, kPlus.rfind("0 -1")), -14, "Too little data points given"},
      {"no central point", kHead + kData + "1 1 1 1 1 1\n2 1 1 1 1 1\n3 1 1 1 1 1\n4 1 1 1 1 1\n5 1 1 1 1 1\n", -15,
       "The central grid point (0, 0) was not present"},
      {"screen of no size", "LensProfile\nFormat: 0 0 0 0\n" + kData + kPlus, -21, "Screen size is zero"},
      {"binary", std::string("LensProfile\n\x01\x02:\xff\n\x7f\x80\0\x01 2\n", 22), -4, "insufficient info"},
  };
  TempDir dir;
  const std::string path = dir / "case.txt";
  for (const ErrorCase &c : cases) {
    writeFile(path, c.text);
    // A new object and point list for each case, so that nothing read from the previous file can
    // influence the next result.
    MeasuredCameraDistortion m;
    CalibrationPoints points;
    const ErrorChain err = m.readLensProfile(path.c_str(), points);
    EXPECT_EQ(err.getCode(0), c.code) << c.what << ": " << err.getText().ptr();
    const std::string text = err.getText().ptr();
    EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
    // rfind with position 0 can match only at the start, so this requires the text to begin with
    // the reader's prefix.
    EXPECT_EQ(text.rfind("[KUtils::MeasuredCameraDistortion::readLensProfile] ", 0), 0u) << c.what;
  }
  MeasuredCameraDistortion m;
  CalibrationPoints points;
  ErrorChain err = m.readLensProfile((dir / "absent.txt").c_str(), points);
  EXPECT_EQ(err.getCode(0), -1);
  EXPECT_NE(std::string(err.getText().ptr()).find("Cannot open input file `"), std::string::npos);
  // Through init the code stays -1, but init's own name must now appear somewhere in the text.
  err = m.init((dir / "absent.txt").c_str());
  EXPECT_EQ(err.getCode(0), -1);
  EXPECT_NE(std::string(err.getText().ptr()).find("[KUtils::MeasuredCameraDistortion::init]"), std::string::npos);
}

TEST(LensProfileReader, PlusShapedExample) {
  TempDir dir;
  const std::string path = dir / "plus.txt";
  // The additional "Lens:" line checks that an unknown header before the data is skipped rather
  // than rejected.
  writeFile(path, kHead + "Lens: some lens\n" + kData + kPlus);
  MeasuredCameraDistortion m;
  CalibrationPoints points;
  ASSERT_FALSE(m.readLensProfile(path.c_str(), points).isError());
  ASSERT_EQ(points.count(), 5);
  // Positions are normalised by half the screen diagonal, about 111.8 here, so the point at x =
  // 150 becomes (150 - 100) / 111.8 = 0.447.
  const double h = std::sqrt(100.0 * 100.0 + 50.0 * 50.0);
  EXPECT_EQ(m.centreOffset, DVector2(0, 0));
  EXPECT_EQ(points[1].column, 1);
  EXPECT_EQ(points[1].row, 0);
  EXPECT_DOUBLE_EQ(points[1].ideal.x, 50.0 / h);
  EXPECT_DOUBLE_EQ(points[3].ideal.y, 25.0 / h);
  for (int i = 0; i < 5; ++i) { // rotation 0: measured stays on ideal
    EXPECT_DOUBLE_EQ(points[i].measured.x, points[i].ideal.x) << i;
    EXPECT_DOUBLE_EQ(points[i].measured.y, points[i].ideal.y) << i;
  }
  // Without an Arry line no point is a border point.
  EXPECT_EQ(m.minColumn, MeasuredCameraDistortion::kNoMinBound);
  EXPECT_EQ(m.maxRow, MeasuredCameraDistortion::kNoMaxBound);
  const double shifted[6] = {1.1, 0, 0, 1, 0, 0};
  EXPECT_GT(gridPointError(m, points, shifted), 0.0);
  // One point at a time, since a sum over all of them would stay positive even if some were
  // skipped as border points. The central point is left out because a scale of 1.1 does not move
  // it.
  for (const CalibrationPoint &p : {points[1], points[2], points[3], points[4]}) {
    CalibrationPoints one;
    one.append(p);
    EXPECT_GT(gridPointError(m, one, shifted), 0.0);
  }
}

TEST(LensProfileReader, ColumnsInAnyOrderWithExtrasAndArry) {
  TempDir dir;
  const std::string path = dir / "reverse.txt";
  // The six columns reversed and one more; "12abc" reads as 12, an offset
  // centre moves every measured position, Arry sets the bounds.
  writeFile(path, kHead + "Arry: -3.7 -2 3 2.9\nData: dstPosY dstPosX scrPosY scrPosX Y X weight\n" +
                      "50 100 52 96 0 0 1\n"
                      "50 150 52 146 0 1 1\n"
                      "50 50 52 46 0 -1 1\n"
                      "75 100 77 96 1 0 0.5\n"
                      "25 100 27 96 -1 0 0.5\n"
                      "25 150 27 146 -1 12abc 0.5\n");
  MeasuredCameraDistortion m;
  CalibrationPoints points;
  const ErrorChain err = m.readLensProfile(path.c_str(), points);
  ASSERT_FALSE(err.isError()) << err.getText().ptr();
  // The sixth point has column 12, beyond the Arry maximum of 3, and is still in the list: the
  // bounds do not drop points while reading.
  ASSERT_EQ(points.count(), 6);
  EXPECT_EQ(points[5].column, 12);
  EXPECT_EQ(points[5].row, -1);
  // Fractions are cut towards zero: -3.7 gives -3, where rounding down would give -4, and 2.9
  // gives 2.
  EXPECT_EQ(m.minColumn, -3);
  EXPECT_EQ(m.minRow, -2);
  EXPECT_EQ(m.maxColumn, 3);
  EXPECT_EQ(m.maxRow, 2);
  const double h = std::sqrt(100.0 * 100.0 + 50.0 * 50.0);
  // The central point was measured at (96, 52) and expected at (100, 50), so the offset is (4, -2)
  // before normalisation; added to each measured position it lands on the ideal one.
  EXPECT_NEAR(m.centreOffset.x, 4.0 / h, 1e-15);
  EXPECT_NEAR(m.centreOffset.y, -2.0 / h, 1e-15);
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(points[i].measured.x, points[i].ideal.x, 1e-15) << i;
    EXPECT_NEAR(points[i].measured.y, points[i].ideal.y, 1e-15) << i;
  }
}

// Measured positions turned by 2 degrees about the centre: the reader turns
// them back by -2 degrees onto the ideal ones. The grid includes points just
// across the negative x axis, whose angles must be taken the short way round.
TEST(LensProfileReader, RotatedGridIsTurnedBack) {
  struct Case {
    const char *what;
    std::vector<std::pair<int, int>> cells;
  };
  std::vector<std::pair<int, int>> grid;
  for (int r = -3; r <= 3; ++r)
    for (int c = -4; c <= 4; ++c) grid.emplace_back(c, r);
  // Half of these angles lie across the negative x axis: taken the long way
  // round, the median would be a half turn.
  const Case cases[] = {{"9 x 7 grid", grid}, {"one row", {{-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}}}};
  // Cell (-1, 0) shows the wrap: its ideal angle is 180 degrees and its turned one -178, a plain
  // difference of -358 degrees that really means +2.
  const double turn = 2.0 * M_PI / 180.0;
  for (const Case &k : cases) {
    std::string text = "LensProfile\nFormat: 0 0 400 300\n" + kData;
    char line[200];
    for (auto [c, r] : k.cells) {
      const double ix = 200 + 40.0 * c, iy = 150 + 40.0 * r;
      const double dx = ix - 200, dy = iy - 150;
      const double mx = 200 + dx * std::cos(turn) - dy * std::sin(turn);
      const double my = 150 + dx * std::sin(turn) + dy * std::cos(turn);
      // 17 significant digits bring each double back unchanged from the text; fewer would use up
      // the 1e-12 tolerance below.
      snprintf(line, sizeof line, "%d %d %.17g %.17g %.17g %.17g\n", c, r, mx, my, ix, iy);
      text += line;
    }
    TempDir dir;
    const std::string path = dir / "turned.txt";
    writeFile(path, text);
    MeasuredCameraDistortion m;
    // The angle is checked through the log, which needs verbose mode and a capture started before
    // the read.
    m.setVerbose(true);
    testing::internal::CaptureStdout();
    CalibrationPoints points;
    const ErrorChain err = m.readLensProfile(path.c_str(), points);
    // Ends the capture before the first assertion, so that a failure there does not leave stdout
    // redirected.
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err.isError()) << k.what << ": " << err.getText().ptr();
    EXPECT_NE(log.find("applying norming rotation of -2.000 degrees"), std::string::npos) << k.what << ": " << log;
    // The turn is about the screen centre, where cell (0, 0) lies, so no offset may appear.
    EXPECT_NEAR(m.centreOffset.length(), 0.0, 1e-12) << k.what;
    for (int i = 0; i < points.count(); ++i) {
      EXPECT_NEAR(points[i].measured.x, points[i].ideal.x, 1e-12) << k.what << " " << i;
      EXPECT_NEAR(points[i].measured.y, points[i].ideal.y, 1e-12) << k.what << " " << i;
    }
  }
}

TEST(MeasuredInit, DispatchesOnTheFirstLine) {
  TempDir dir;
  const std::string kllens = dir / "lens.kllens";
  writeFile(
      kllens,
      "version 0.2\n# Calibration photo #0 begin\nk1=0.25\nfocalLength=35\nflags=1\n# Calibration photo #0 end\n");
  MeasuredCameraDistortion a;
  ASSERT_FALSE(a.init(kllens.c_str()).isError());
  ASSERT_EQ(a.entries.count(), 1);
  EXPECT_EQ(a.entries[0].k1, 0.25);
  EXPECT_EQ(a.k1, 0.0); // a profile only fills the entries

  const std::string badVersion = dir / "new.kllens";
  writeFile(badVersion, "version 1.0\n");
  // The positive code shows that a file with an unsupported version is refused as a profile and
  // not handed on to the measured reader, whose codes in these tests are negative.
  EXPECT_EQ(a.init(badVersion.c_str()).getCode(0), 102);

  // A measured file is read and fitted: points measured where expected give
  // (close to) the identity lens.
  const std::string measured = dir / "plus.txt";
  writeFile(measured, kHead + kData + kPlus);
  MeasuredCameraDistortion b;
  ASSERT_FALSE(b.init(measured.c_str()).isError());
  double p[6];
  b.getParamArray(p);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(p[i], MeasuredCameraDistortion::kDefaultParams[i], 0.02) << i;
  // The reverse of the profile case: a measured file sets the object's own parameters and adds no
  // entry.
  EXPECT_EQ(b.entries.count(), 0);

  // An empty file is neither: the measured reader finds no first line.
  const std::string empty = dir / "empty.txt";
  writeFile(empty, "");
  // The earlier successful init of b must not hide the failure; the code is the one
  // readLensProfile gives for an empty file.
  EXPECT_EQ(b.init(empty.c_str()).getCode(0), -2);
}

} // namespace
