/*
 * Checks that lens profiles survive a trip through their text file and that a focal length picks
 * the right parameters from them. The write tests compare the saved file with fixed text, while
 * the read tests hand the loader texts built by hand and look at the error code, the message and
 * the entries it kept. Other tests cover failed saves, a locale with a decimal comma and the
 * number of array allocations a long load makes. The last test needs no file: it gives entries to
 * the model directly and checks exact, blended and one-sided choices.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <string>

#include "tools/lenscal/distortion_profile_file.h"
#include "tools/lenscal/measured_camera_distortion.h"
#include "utils/file_names.h"
#include "utils/tests/comma_locale.h"
#include "utils/tests/files_test_support.h"
#include "utils/tests/replaced_operator_new.h"

// Array allocations of this program are counted while a test asks for it, so
// that the growth of a table can be seen without timing anything.
namespace {
std::atomic<bool> g_countArrays{false};
std::atomic<int> g_arrayAllocations{0};
} // namespace

// The answer is false for every request, so no allocation is made to fail here. Array requests are
// counted only while g_countArrays is set, which keeps the allocations of the other tests out of
// the number. The body touches nothing but atomics, so it allocates nothing itself.
bool testAllocationFails(size_t, bool array) {
  if (array && g_countArrays) ++g_arrayAllocations;
  return false;
}

using files_test::readFile;
using files_test::TempDir;
using files_test::writeFile;
using KUtils::ErrorChain;
using KUtils::loadDistortionProfile;
using KUtils::MeasuredCameraDistortion;
using KUtils::saveDistortionProfile;

namespace {

// Derives the other parameters from k1 with a different divisor for each, so that fields swapped
// on the way show up and blended values can be worked out by hand: k1 = 0.1 gives k0 = 1.01 and
// squeeze = 0.999, k1 = 0.3 gives 1.03 and 0.997.
CalibrationEntry entry(float focal, double k1, int flags, const char *photo = "") {
  CalibrationEntry e;
  e.focalLength = focal;
  e.k0 = 1.0 + k1 / 10;
  e.k1 = k1;
  e.k2 = -k1 / 3;
  e.squeeze = 1.0 - k1 / 100;
  e.lambda_x = k1 / 7;
  e.lambda_y = -k1 / 11;
  e.flags = flags;
  e.calibrationPhotoFile = photo;
  return e;
}

// The exact bytes a save of twoEntries() must give: the order of the keys, three decimals for the
// focal length, seven for the parameters and a blank line after each block. An entry without a
// photo still gets its key, with nothing after the equals sign.
const char kTwoEntries[] = "version 0.2\n"
                           "# Calibration photo #0 begin\n"
                           "calibrationPhotoFile=/photos/a b.jpg\n"
                           "focalLength=24.000\n"
                           "k0=0.9876543\n"
                           "k1=-0.1234568\n"
                           "k2=0.0411523\n"
                           "squeeze=1.0012346\n"
                           "lambda_x=-0.0176367\n"
                           "lambda_y=0.0112233\n"
                           "flags=1\n"
                           "# Calibration photo #0 end\n"
                           "\n"
                           "# Calibration photo #1 begin\n"
                           "calibrationPhotoFile=\n"
                           "focalLength=70.500\n"
                           "k0=1.0000000\n"
                           "k1=0.0000000\n"
                           "k2=0.0000000\n"
                           "squeeze=1.0000000\n"
                           "lambda_x=0.0000000\n"
                           "lambda_y=0.0000000\n"
                           "flags=6\n"
                           "# Calibration photo #1 end\n"
                           "\n";

DistortionProfile twoEntries() {
  DistortionProfile p;
  CalibrationEntry a = entry(24.0f, -0.12345678, 1, "/photos/a b.jpg");
  a.k0 = 0.98765432;
  a.k2 = 0.041152263;
  a.squeeze = 1.00123456;
  a.lambda_x = -0.017636684;
  a.lambda_y = 0.01122334;
  p.append(a);
  CalibrationEntry b;
  b.focalLength = 70.5f;
  b.flags = 6;
  p.append(b);
  return p;
}

TEST(KllensFile, WritesTheFormatAndReadsItBack) {
  TempDir dir;
  const std::string path = dir / "lens.kllens";
  ASSERT_FALSE(saveDistortionProfile(path.c_str(), twoEntries()).isError());
  EXPECT_EQ(readFile(path), kTwoEntries);

  DistortionProfile back;
  ASSERT_FALSE(loadDistortionProfile(path.c_str(), back).isError());
  ASSERT_EQ(back.count(), 2);
  // Parameters come back rounded to 7 decimals, focal lengths to 3.
  EXPECT_DOUBLE_EQ(back[0].k0, 0.9876543);
  EXPECT_DOUBLE_EQ(back[0].k1, -0.1234568);
  EXPECT_DOUBLE_EQ(back[0].lambda_y, 0.0112233);
  // 24 and 70.5 are exact both in three decimals and in a float, so plain equality holds for the
  // focal lengths.
  EXPECT_EQ(back[0].focalLength, 24.0f);
  EXPECT_STREQ(back[0].calibrationPhotoFile, "/photos/a b.jpg");
  EXPECT_EQ(back[0].flags, 1);
  EXPECT_EQ(back[1].focalLength, 70.5f);
  EXPECT_EQ(back[1].flags, 6);
  EXPECT_EQ(back[1].calibrationPhotoFile[0], 0);

  // The model's own reader does the same into its entries.
  MeasuredCameraDistortion m;
  ASSERT_FALSE(m.loadDistortionProfile(path.c_str()).isError());
  EXPECT_EQ(m.entries.count(), 2);
}

// Every name the system opens (up to PATH_MAX - 1 bytes) goes through save and load whole; a
// longer one, which opens nothing, is refused rather than cut to the name of another file.
TEST(KllensFile, PathsOfEveryLengthTheSystemTakesAreKeptWhole) {
  TempDir dir;
  const std::string path = dir / "long.kllens";
  for (const size_t length : {size_t(260), size_t(1500), size_t(KUtils::kMaxPathBytes - 1)}) {
    // The path is built from pieces of 231 bytes, a slash and 230 letters, until it is long
    // enough, then cut four bytes short to make room for the extension. For 260 that is two
    // pieces, 462 bytes, cut to 256 and brought to 260 by ".jpg".
    std::string photo;
    while (photo.size() < length) photo += "/" + std::string(230, 'p');
    photo.resize(length - 4);
    photo += ".jpg";
    DistortionProfile profile;
    CalibrationEntry e;
    e.calibrationPhotoFile = photo.c_str();
    e.focalLength = 24;
    profile.append(e);
    ASSERT_FALSE(saveDistortionProfile(path.c_str(), profile).isError()) << length;
    DistortionProfile back;
    ASSERT_FALSE(loadDistortionProfile(path.c_str(), back).isError()) << length;
    ASSERT_EQ(back.count(), 1);
    EXPECT_EQ(std::string(back[0].calibrationPhotoFile), photo) << length;
    EXPECT_EQ(back[0].focalLength, 24.0f);
  }
  // The first length is one byte more than the longest path accepted above, so the limit is pinned
  // from both sides. The block is complete apart from the path, which leaves the path as the only
  // reason for the load to fail.
  for (const size_t length : {size_t(KUtils::kMaxPathBytes), size_t(3 * KUtils::kMaxPathBytes)}) {
    writeFile(path, "version 0.2\n# Calibration photo #0 begin\ncalibrationPhotoFile=" + std::string(length, 'p') +
                        "\nfocalLength=24\n# Calibration photo #0 end\n");
    DistortionProfile back;
    const ErrorChain err = loadDistortionProfile(path.c_str(), back);
    EXPECT_TRUE(err.isError()) << length;
    EXPECT_EQ(err.getCode(0), KUtils::kProfileBadFormat) << length;
    // The words looked for must come within the 512 bytes given here, although the refused path
    // itself is far longer than that.
    char text[512];
    err.getText(text, sizeof text);
    EXPECT_NE(std::string(text).find("longer than"), std::string::npos) << text;
  }
}

// One text for the reader and what must come of it. The error code and the entry count are
// separate expectations, since a failed load keeps the photos it had begun; k0 and flags are
// compared only when at least one entry is expected.
struct ReadCase {
  const char *what;
  std::string text;
  int code;            // 0: loads
  const char *message; // part of the error text
  int entries;         // entries read (also on failure)
  double k0;           // k0 of the last entry
  int flags;           // flags of the last entry
};

TEST(KllensFile, ReaderTable) {
  const std::string begin = "# Calibration photo #0 begin\n";
  const std::string end = "# Calibration photo #0 end\n";
  // Several cases fix how lenient the reader is. A fraction in flags is dropped towards zero, so
  // 3.7 gives 3 and -2.9 gives -2. A lone sign counts as 0, but an exponent or a blank before the
  // number is an error. With a space before the equals sign the key is not recognised, so k0 keeps
  // its default of 1.
  const ReadCase cases[] = {
      {"version 0.9", "version 0.9\n" + begin + "k0=2\n" + end, 0, "", 1, 2, 0},
      {"negative major", "version -1.3\n" + begin + end, 0, "", 1, 1, 0},
      {"version 1.0", "version 1.0\n" + begin, 102, "Unsupported .kllens file format - it is version 1.0, expected 0.x",
       0, 0, 0},
      {"no version", "kelo lens\n" + begin, 102, "its first line is no \"version 0.x\" line", 0, 0, 0},
      {"major only", "version 3\n", 102, "its first line is no \"version 0.x\" line", 0, 0, 0},
      {"empty first line", "\n", 102, "its first line is no \"version 0.x\" line", 0, 0, 0},
      // nothing to read: no photo at all is no profile
      {"empty file", "", 105, "is empty", 0, 0, 0},
      {"version alone", "version 0.2\n", 105, "holds no calibration photo", 0, 0, 0},
      {"keys outside any block", "version 0.2\nk0=5\n", 105, "holds no calibration photo", 0, 0, 0},
      // cut inside a block: its end mark is missing
      {"block without its end", "version 0.2\n" + begin + "k0=2\n", 104,
       "ends inside the block of calibration photo #0 begun on line 1", 1, 2, 0},
      {"cut inside the end mark", "version 0.2\n" + begin + "k0=2\n# Calibration photo #0 en", 104,
       "ends inside the block", 1, 2, 0},
      {"begin inside a block", "version 0.2\n" + begin + "k0=2\n# Calibration photo #1 begin\nk0=3\n" + end, 104,
       "line 3: calibration photo #1 begins inside the block of #0 begun on line 1", 1, 2, 0},
      {"cut inside the next block's mark", "version 0.2\n" + begin + end + "\n# Calibration photo #1 be", 104,
       "ends inside line 4: it was cut", 1, 1, 0},
      {"cut inside a line between blocks", "version 0.2\n" + begin + end + "# Cal", 104, "ends inside line 3", 1, 1, 0},
      {"an end mark without its line end", "version 0.2\n" + begin + end.substr(0, end.size() - 1), 0, "", 1, 1, 0},
      {"end without begin", "version 0.2\n" + begin + end + end, 103,
       "line 3: the end of calibration photo #0 without its begin", 1, 1, 0},
      {"spaces before =", "version 0.2\n" + begin + "k0 = 1.5\nk0 =1.5\n" + end, 0, "", 1, 1, 0},
      {"flags 3.7", "version 0.2\n" + begin + "flags=3.7\n" + end, 0, "", 1, 1, 3},
      {"flags -2.9", "version 0.2\n" + begin + "flags=-2.9\n" + end, 0, "", 1, 1, -2},
      {"exponent", "version 0.2\n" + begin + "k0=2\nk1=1e-5\n" + end, 103,
       "Bad format on line 3: the value of k1 is not a number", 1, 2, 0},
      {"blank inside", "version 0.2\n" + begin + "k0= 2\n" + end, 103, "Bad format on line 2: the value of k0", 1, 1,
       0},
      {"empty value", "version 0.2\n" + begin + "k2=\n" + end, 103, "line 2: the value of k2", 1, 1, 0},
      {"lone sign and point", "version 0.2\n" + begin + "k0=-\nk1=.\nflags=.5\n" + end, 0, "", 1, 0, 0},
      {"short forms", "version 0.2\n" + begin + "k0=12.\n" + end, 0, "", 1, 12, 0},
      {"key before begin", "version 0.2\nk0=5\n" + begin + "k0=3\n" + end, 0, "", 1, 3, 0},
      {"key after end", "version 0.2\n" + begin + end + "k0=x\n", 0, "", 1, 1, 0},
      {"begin with any number", "version 0.2\n# Calibration photo #7 begin\nk0=4\n" + end, 0, "", 1, 4, 0},
      {"other marker word", "version 0.2\n" + begin + "# Calibration photo #0 middle\nk0=4\n" + end, 0, "", 1, 4, 0},
      {"CR LF",
       "version 0.2\r\n" + begin.substr(0, begin.size() - 1) + "\r\nk0=0.5\r\nflags=1\r\n" +
           end.substr(0, end.size() - 1) + "\r\n",
       0, "", 1, 0.5, 1},
      {"unknown keys", "version 0.2\n" + begin + "lens=x\nk0x=3\n\nk0=1.25\n" + end, 0, "", 1, 1.25, 0},
      {"digits beyond a double", "version 0.2\n" + begin + "k0=" + std::string(400, '9') + "\n", 103,
       "line 2: the value of k0", 1, 1, 0},
      {"flags beyond an int", "version 0.2\n" + begin + "flags=99999999999\n", 103, "line 2: the value of flags", 1, 1,
       0},
      {"focal length beyond a float", "version 0.2\n" + begin + "focalLength=1" + std::string(60, '0') + "\n", 103,
       "line 2: the value of focalLength", 1, 1, 0},
      // A 1100-character line is read as two lines: the second starts with
      // the rest of the value and is ignored as a line without a key.
      {"overlong line", "version 0.2\n" + begin + "calibrationPhotoFile=" + std::string(1100, 'q') + "\nk0=7\n" + end,
       0, "", 1, 7, 0},
      {"binary", std::string("version 0.2\n") + begin + std::string("k0=\x01\xff\x00", 6) + "\n", 103, "line 2", 1, 1,
       0},
  };
  TempDir dir;
  const std::string path = dir / "case.kllens";
  for (const ReadCase &c : cases) {
    writeFile(path, c.text);
    DistortionProfile profile;
    // Two entries are put in beforehand so that leftovers show. The cases that expect 0 entries
    // prove that the profile is emptied even when the load fails.
    profile.append(CalibrationEntry()); // emptied first
    profile.append(CalibrationEntry());
    const ErrorChain err = loadDistortionProfile(path.c_str(), profile);
    EXPECT_EQ(err.getCode(0), c.code) << c.what << ": " << err.getText().ptr();
    if (c.code) {
      EXPECT_NE(std::string(err.getText().ptr()).find(c.message), std::string::npos)
          << c.what << ": " << err.getText().ptr();
      // The message must also name the function that raised it, whatever the cause.
      EXPECT_NE(std::string(err.getText().ptr()).find("[KUtils::loadDistortionProfile]"), std::string::npos);
    }
    // This must stop the test on a wrong count, because the lines below index the last entry; the
    // check for zero entries then avoids index -1.
    ASSERT_EQ(profile.count(), c.entries) << c.what;
    if (c.entries) {
      EXPECT_DOUBLE_EQ(profile[c.entries - 1].k0, c.k0) << c.what;
      EXPECT_EQ(profile[c.entries - 1].flags, c.flags) << c.what;
    }
  }
}

// A written profile cut to any length loads only where the cut falls just after a
// photo's end mark, with the photos before it; everywhere else the load fails.
TEST(KllensFile, CutAtEveryLength) {
  TempDir dir;
  const std::string path = dir / "whole.kllens";
  DistortionProfile two;
  two.append(CalibrationEntry());
  two.append(CalibrationEntry());
  two[1].focalLength = 70;
  ASSERT_FALSE(saveDistortionProfile(path.c_str(), two).isError());
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<size_t, int> whole; // length -> photos read
  for (int i = 0; i < 2; ++i) {
    const std::string mark = "# Calibration photo #" + std::to_string(i) + " end";
    const size_t at = text.find(mark) + mark.size();
    // Three lengths are complete for each photo: just after the word "end", after its line break,
    // and after the blank line that follows. One byte further the next photo's mark has begun, and
    // the load must fail again.
    for (size_t n : {at, at + 1, at + 2}) whole[n] = i + 1;
  }
  // The last complete length must be the whole file. If the writer ever adds something after the
  // last block, this fails first and shows that the map above needs changing.
  ASSERT_EQ(whole.rbegin()->first, text.size());
  const std::string cut = dir / "cut.kllens";
  for (size_t n = 0; n <= text.size(); ++n) {
    writeFile(cut, text.substr(0, n));
    DistortionProfile profile;
    const ErrorChain err = loadDistortionProfile(cut.c_str(), profile);
    const auto it = whole.find(n);
    // Checks both directions at once: an error at a complete length fails the test, and so does a
    // load that succeeds at any other length.
    EXPECT_EQ(err.isError(), it == whole.end()) << n << ": " << err.getText().ptr();
    if (it != whole.end()) {
      EXPECT_EQ(profile.count(), it->second) << n;
    }
  }
}

// A long profile loads in time linear in its entries: the table grows
// geometrically, not by a fixed step that copies it every hundred entries.
TEST(KllensFile, LoadingGrowsTheProfileGeometrically) {
  const TempDir dir;
  const std::string path = dir / "long.kllens";
  constexpr int kEntries = 20000;
  {
    DistortionProfile profile;
    profile.reserve(kEntries);
    // Focal lengths go up by 0.001, the smallest step the file can hold, so the last entry, at
    // 29.999 mm, can be told from its neighbours after loading.
    for (int i = 0; i < kEntries; ++i) profile.append(entry(10.0f + i * 0.001f, 0.01, 1));
    ASSERT_FALSE(saveDistortionProfile(path.c_str(), profile).isError());
  }
  DistortionProfile loaded;
  g_arrayAllocations = 0;
  // Counting is on for the load alone. The save above and the messages of the checks below may
  // allocate arrays too, and would blur the number.
  g_countArrays = true;
  const ErrorChain err = loadDistortionProfile(path.c_str(), loaded);
  g_countArrays = false;
  ASSERT_FALSE(err.isError()) << err.getText().ptr();
  ASSERT_EQ(loaded.count(), kEntries);
  EXPECT_FLOAT_EQ(loaded[kEntries - 1].focalLength, 10.0f + (kEntries - 1) * 0.001f);
  // 100, 200, 400, ... slots: nine allocations, where a fixed step makes 200.
  EXPECT_LE(g_arrayAllocations.load(), 20);
}

// Each way a save can fail has its own code: 201 for a profile without entries, 202 for a file
// that cannot be opened, 203 for a write that fails and 204 for a photo path with a line break.
// The refused saves must also leave the folder as it was.
TEST(KllensFile, WriteAndOpenErrors) {
  TempDir dir;
  DistortionProfile none;
  const std::string path = dir / "empty.kllens";
  ErrorChain err = saveDistortionProfile(path.c_str(), none);
  EXPECT_EQ(err.getCode(0), 201);
  EXPECT_STREQ(err.getText().ptr(), "[KUtils::saveDistortionProfile] Empty profile");
  EXPECT_FALSE(files_test::readFile(path).size());
  // An empty result from readFile does not tell an empty file from an absent one, so this check
  // shows that none was made.
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  const std::string missing = dir / "no/such/folder.kllens";
  err = saveDistortionProfile(missing.c_str(), twoEntries());
  EXPECT_EQ(err.getCode(0), 202);
  EXPECT_NE(std::string(err.getText().ptr()).find("Cannot open file `" + missing + "' for writing"), std::string::npos);

  // A full disk (a file-size limit in a child) is not a success, and the profile that
  // was there stays as it was, with nothing left beside it.
  const std::string old = dir / "old.kllens";
  files_test::writeFile(old, "version 1.0\n# an earlier profile\n");
  // The names are taken before the failing save, so that a file it leaves behind shows up in the
  // comparison afterwards.
  const auto names = files_test::folderNames(dir.path());
  // The limit of 16 bytes falls early in the second line: "version 0.2" and its line break take 12
  // bytes, so the write starts well and fails after that.
  EXPECT_EQ(
      files_test::runWithFileSizeLimit(16, [&] { return saveDistortionProfile(old.c_str(), twoEntries()).getCode(0); }),
      203);
  EXPECT_EQ(files_test::readFile(old), "version 1.0\n# an earlier profile\n");
  EXPECT_EQ(files_test::folderNames(dir.path()), names);

  // A path with a line break would write a line of its own.
  DistortionProfile injected;
  injected.append(entry(50, 0.1, 1, "evil.jpg\nk0=9"));
  err = saveDistortionProfile(path.c_str(), injected);
  EXPECT_EQ(err.getCode(0), 204);
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  DistortionProfile back;
  err = loadDistortionProfile((dir / "absent.kllens").c_str(), back);
  EXPECT_EQ(err.getCode(0), 101);
  EXPECT_NE(std::string(err.getText().ptr()).find("Cannot open lens file `"), std::string::npos);
  // On Linux a folder can be opened for reading with fopen, and only the reading fails. It must
  // still be reported with the code of a file that cannot be opened, not as an empty profile.
  err = loadDistortionProfile(dir.path().c_str(), back); // a folder
  EXPECT_EQ(err.getCode(0), 101);
}

// In this locale printf writes 24.000 as 24,000, and strtod stops at the point of 0.9876543.
// Comparing with the same kTwoEntries as before, and then loading that file, shows that neither
// direction follows the locale.
TEST(KllensFile, NumbersDoNotDependOnTheLocale) {
  CommaLocale german;
  if (!german.active()) GTEST_SKIP() << "no German locale can be made here";
  char probe[16];
  snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5"); // the locale is really in force
  TempDir dir;
  const std::string path = dir / "de.kllens";
  ASSERT_FALSE(saveDistortionProfile(path.c_str(), twoEntries()).isError());
  EXPECT_EQ(readFile(path), kTwoEntries);
  DistortionProfile back;
  ASSERT_FALSE(loadDistortionProfile(path.c_str(), back).isError());
  ASSERT_EQ(back.count(), 2);
  EXPECT_DOUBLE_EQ(back[0].k1, -0.1234568);
  EXPECT_EQ(back[1].focalLength, 70.5f);
}

// k1 alone tells which entry was chosen, as the four entries of the test have four different
// values for it.
struct SelectCase {
  const char *what;
  float focal;
  double k1;
};

// The entries are deliberately out of order, 70 mm before 24 mm, so the choice cannot rely on a
// sorted profile. An entry with flags 1 counts as fitted and may be blended or used as the
// nearest; one with flags 0 serves its exact focal length only.
TEST(FocalLengthSelection, ExactBlendedAndOneSided) {
  MeasuredCameraDistortion m;
  DistortionProfile p;
  p.append(entry(70.0f, 0.3, 1));
  p.append(entry(24.0f, 0.1, 1));
  p.append(entry(50.0f, 9.0, 0)); // not fitted: only for exactly 50 mm
  p.append(entry(24.0f, 0.7, 1)); // a second 24 mm entry: the first wins
  m.setEntries(p);
  EXPECT_EQ(m.entries.count(), 4);

  // 47 mm lies halfway between 24 and 70 mm: t = 23 / 46 = 0.5.
  m.selectParamsForFocalLength(47.0f);
  EXPECT_DOUBLE_EQ(m.k1, 0.5 * 0.1 + 0.5 * 0.3);
  EXPECT_DOUBLE_EQ(m.k0, 0.5 * (1.01) + 0.5 * (1.03));
  EXPECT_DOUBLE_EQ(m.squeeze, 0.5 * (1 - 0.001) + 0.5 * (1 - 0.003));

  const SelectCase cases[] = {
      {"below every entry: the nearest", 18.0f, 0.1},  {"exactly 70 mm", 70.0f, 0.3},
      {"above every entry: the nearest", 200.0f, 0.3}, {"exactly 50 mm, not fitted", 50.0f, 9.0},
      {"exactly 24 mm: the first", 24.0f, 0.1},
  };
  for (const SelectCase &c : cases) {
    // Without this reset a selection that changes nothing could pass on the values of the case
    // before: 70 mm and 200 mm both expect 0.3.
    m.setDefaultParams();
    m.selectParamsForFocalLength(c.focal);
    EXPECT_DOUBLE_EQ(m.k1, c.k1) << c.what;
  }

  // 49 mm blends 24 and 70 mm, never the unfitted 50 mm entry.
  m.selectParamsForFocalLength(49.0f);
  // The weight is worked out in float, as is 1 - t, and widened only for the products.
  // EXPECT_DOUBLE_EQ allows a few last digits of a double, so an expectation computed in double
  // throughout would miss. Here t = 25 / 46, about 0.543, which gives a k1 of about 0.2087.
  const float t = (49.0f - 24.0f) / (70.0f - 24.0f);
  EXPECT_DOUBLE_EQ(m.k1, 0.1 * static_cast<double>(1.0f - t) + 0.3 * static_cast<double>(t));

  // No fitted entry and no exact match: the parameters stay.
  MeasuredCameraDistortion lone;
  DistortionProfile q;
  q.append(entry(35.0f, 0.2, 0));
  lone.setEntries(q);
  // Set after the entries are handed over and different from the entry's 0.2, so the check below
  // can tell a value left alone from one taken from the unfitted entry.
  lone.k1 = 0.05;
  lone.selectParamsForFocalLength(28.0f);
  EXPECT_EQ(lone.k1, 0.05);
}

} // namespace
