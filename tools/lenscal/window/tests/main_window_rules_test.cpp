// The main window's rules without a window: column widths, the middle
// ellipsis, sorting, the selection union, the problem report, consolidation,
// the stored position and the About text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/string.h>

#include "tools/lenscal/window/main_window_rules.h"

using namespace main_window;

namespace {

CalibrationEntry entry(const char *path, float focal, bool fitted, double k1 = 0.0) {
  CalibrationEntry e;
  e.calibrationPhotoFile = path;
  e.focalLength = focal;
  e.flags = fitted ? CalibrationEntry::kFitted : 0;
  e.k1 = k1;
  return e;
}

DistortionProfile profileOf(std::initializer_list<CalibrationEntry> list) {
  DistortionProfile p;
  for (const CalibrationEntry &e : list) p.append(e);
  return p;
}

std::vector<int> allRows(const DistortionProfile &p) {
  std::vector<int> rows;
  for (int i = 0; i < p.count(); ++i) rows.push_back(i);
  return rows;
}

} // namespace

TEST(MainWindowRules, ColumnSharesOfTheClientWidth) {
  int w[9];
  columnWidths(1000, 17, w);
  const int expected[9] = {38, 356, 125, 67, 68, 67, 67, 68, 67};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(w[i], expected[i]) << i;
  // GTK's overlay scroll bars can report no width: the formula still holds.
  columnWidths(1000, 0, w);
  EXPECT_EQ(w[0], 979 * 4 / 100);
  EXPECT_EQ(w[1], 979 * 41 / 100 - 979 * 4 / 100);
}

// At a larger font the columns' texts need more than their shares: each column gets what its
// texts need, taken from the photo column down to its own least, beyond which the columns
// together are wider than the grid (which scrolls) rather than a number cut.
TEST(MainWindowRules, ColumnsAreNeverNarrowerThanTheirTexts) {
  const int shares[9] = {38, 356, 125, 67, 68, 67, 67, 68, 67};
  struct Case {
    const char *what;
    int clientWidth;
    int least[9];
    int expected[9];
  } cases[] = {
      {"the default font: the shares",
       1000,
       {20, 100, 90, 60, 60, 60, 60, 60, 60},
       {38, 356, 125, 67, 68, 67, 67, 68, 67}},
      {"16 pt: numbers of 96 pixels",
       1000,
       {30, 100, 110, 96, 96, 96, 96, 96, 96},
       {38, 184, 125, 96, 96, 96, 96, 96, 96}},
      {"a narrow window: the photo column at its least, the rest whole",
       500,
       {30, 100, 110, 96, 96, 96, 96, 96, 96},
       {30, 100, 110, 96, 96, 96, 96, 96, 96}},
  };
  for (const Case &c : cases) {
    int w[9];
    columnWidths(c.clientWidth, 17, w, c.least);
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(w[i], c.expected[i]) << c.what << ", column " << i;
      EXPECT_GE(w[i], c.least[i]) << c.what << ", column " << i;
    }
  }
  int w[9];
  columnWidths(1000, 17, w, nullptr);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(w[i], shares[i]) << i;
}

// The width a window opens at for a large font: every column at its share and its least, so
// that nothing is taken from the photo names; no wider than the usual at the default font.
TEST(MainWindowRules, ClientWidthForTheColumnsKeepsEveryShare) {
  const int leasts[][9] = {{20, 100, 90, 60, 60, 60, 60, 60, 60},
                           {30, 100, 110, 96, 96, 96, 96, 96, 96},
                           {40, 272, 195, 105, 105, 113, 105, 105, 105},
                           {1, 1, 1, 1, 1, 1, 1, 1, 1}};
  for (const auto &least : leasts) {
    const int width = clientWidthForColumns(17, least);
    int shared[9], kept[9];
    columnWidths(width, 17, shared, nullptr);
    columnWidths(width, 17, kept, least);
    for (int i = 0; i < 9; ++i) {
      EXPECT_GE(shared[i], least[i]) << width << ", column " << i;
      EXPECT_EQ(kept[i], shared[i]) << width << ", column " << i;
    }
  }
  EXPECT_LE(clientWidthForColumns(17, leasts[0]), 1000);
}

// The six buttons in one row at the usual width (as they were placed), and in more rows where
// the width does not hold them, each row from the left margin and no button past the right one.
TEST(MainWindowRules, ButtonsWrapIntoRowsWhereTheWidthIsShort) {
  const int widths[6] = {120, 120, 120, 120, 120, 146};
  struct Case {
    int clientWidth, rows;
    int x[6], row[6];
  } cases[] = {
      {816, 1, {10, 140, 270, 400, 530, 660}, {0, 0, 0, 0, 0, 0}},
      {1200, 1, {10, 140, 270, 400, 530, 660}, {0, 0, 0, 0, 0, 0}},
      {815, 2, {10, 140, 270, 400, 530, 10}, {0, 0, 0, 0, 0, 1}},
      {620, 2, {10, 140, 270, 400, 10, 140}, {0, 0, 0, 0, 1, 1}},
      {300, 3, {10, 140, 10, 140, 10, 140}, {0, 0, 1, 1, 2, 2}},
      {50, 6, {10, 10, 10, 10, 10, 10}, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case &c : cases) {
    int x[6], row[6];
    EXPECT_EQ(buttonRows(c.clientWidth, widths, 6, x, row), c.rows) << c.clientWidth;
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(x[i], c.x[i]) << c.clientWidth << " button " << i;
      EXPECT_EQ(row[i], c.row[i]) << c.clientWidth << " button " << i;
      if (c.clientWidth < 166) continue; // narrower than the widest button
      EXPECT_LE(x[i] + widths[i] + 10, c.clientWidth) << c.clientWidth << " button " << i;
    }
  }
}

TEST(MainWindowRules, MiddleEllipsis) {
  EXPECT_EQ(shortenMiddle("abcdefghijkl", 3), "abc...ghijkl"); // 9 kept: 3 before, 6 after
  EXPECT_EQ(shortenMiddle("abcdef", 3), "a...ef");
  // One unit per character: the longest shortening that stays below the width.
  auto width = [](const std::string &t) { return static_cast<int>(t.size()); };
  const std::string path = "/home/user/photos/calibration/2017/img_0001.jpg"; // 47 characters
  EXPECT_EQ(fitMiddle(path, 100, width), path);
  const std::string fitted = fitMiddle(path, 20, width);
  EXPECT_LT(static_cast<int>(fitted.size()), 20);
  EXPECT_EQ(fitted, "/home...mg_0001.jpg"); // k = 31: 5 characters before, 11 after
  EXPECT_EQ(fitted.substr(fitted.size() - 8), "0001.jpg");
  // Texts below six characters: k = length / 2.
  EXPECT_EQ(fitMiddle("abcde", 1, width), shortenMiddle("abcde", 2));
  EXPECT_EQ(fitMiddle("ab", 1, width), shortenMiddle("ab", 1));
}

TEST(MainWindowRules, MiddleEllipsisKeepsWholeCharacters) {
  // Two-byte letters on both sides of every cut: a cut inside one left invalid UTF-8, which the
  // grid drew as an empty cell.
  const std::string path = "/tmp/\xD1\x84\xD0\xBE\xD1\x82\xD0\xBE_\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7/"
                           "\xD1\x81\xD0\xBD\xD0\xB8\xD0\xBC\xD0\xBE\xD0\xBA.jpg";
  const auto valid = [](const std::string &t) {
    return wxString::FromUTF8(t.data(), t.size()).utf8_string() == t && !t.empty();
  };
  ASSERT_TRUE(valid(path));
  for (int k = 1; k < static_cast<int>(path.size()); ++k) {
    SCOPED_TRACE(k);
    const std::string cut = shortenMiddle(path, k);
    EXPECT_TRUE(valid(cut)) << cut;
    EXPECT_NE(cut.find("..."), std::string::npos);
  }
  auto width = [](const std::string &t) { return static_cast<int>(t.size()); };
  for (int w = 8; w < static_cast<int>(path.size()); ++w) EXPECT_TRUE(valid(fitMiddle(path, w, width))) << w;
}

TEST(MainWindowRules, SortingOnceTwiceThriceWithStableTies) {
  const DistortionProfile p = profileOf({entry("c.jpg", 50, true, 0.3), entry("a.jpg", 24, true, 0.1),
                                         entry("b.jpg", 50, false, 0.2), entry("A.jpg", 24, true, 0.1)});
  EXPECT_EQ(sortedRows(p, 1, 1), (std::vector<int>{1, 3, 0, 2})); // ties by row ascending
  EXPECT_EQ(sortedRows(p, 1, 2), (std::vector<int>{2, 0, 3, 1})); // and reversed descending
  EXPECT_EQ(sortedRows(p, 0, 1), (std::vector<int>{3, 1, 2, 0})); // byte-wise: "A" before "a"
  EXPECT_EQ(sortedRows(p, 3, 1), (std::vector<int>{1, 3, 2, 0})); // k1 as float
}

TEST(MainWindowRules, SelectionUnion) {
  GridSelection s;
  s.cellRows = {4};
  s.rows = {1};
  s.blocks = {{6, 7}, {1, 2}};
  EXPECT_EQ(selectedRowsOf(s, 10), (std::vector<int>{1, 2, 4, 6, 7}));
  s.blocks = {{8, 12}}; // a block past the end counts the rows that exist
  EXPECT_EQ(selectedRowsOf(s, 10), (std::vector<int>{1, 4, 8, 9}));
  GridSelection column;
  column.wholeColumn = true;
  EXPECT_EQ(selectedRowsOf(column, 3), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(selectedRowsOf(GridSelection(), 3).empty());
}

TEST(MainWindowRules, TestCorrectionNeedsOneAnalysedEntry) {
  const DistortionProfile one = profileOf({entry("a.jpg", 24, true)});
  EXPECT_TRUE(correctionTestable(one, {}));
  EXPECT_TRUE(correctionTestable(one, {0}));
  const DistortionProfile two = profileOf({entry("a.jpg", 24, true), entry("b.jpg", 35, false)});
  EXPECT_FALSE(correctionTestable(two, {}));
  EXPECT_TRUE(correctionTestable(two, {0}));
  EXPECT_FALSE(correctionTestable(two, {1}));
  EXPECT_FALSE(correctionTestable(two, {0, 1}));
}

TEST(MainWindowRules, ProblemText) {
  EXPECT_EQ(profileProblems(DistortionProfile(), {}), "The profile is empty");
  const DistortionProfile p = profileOf({entry("/x/a.jpg", 24, true), entry("/y/b.jpg", 24, true),
                                         entry("/x/c.jpg", 50, true), entry("/x/d.jpg", 0, false)});
  EXPECT_EQ(profileProblems(p, allRows(p)),
            "The following files aren't analyzed:\n\nd.jpg\n\n"
            "There are several calibration files for the same focal length.\n"
            "You should either remove them manually, or use Analysis > Consolidate profile.\n"
            "Conflicting files:\n\n24.000 mm: a.jpg, b.jpg\n\n");
  EXPECT_EQ(profileProblems(p, {0, 2}), "");
  // A lacking focal length counts only with two or more entries.
  const DistortionProfile zero = profileOf({entry("/x/a.jpg", 0, true), entry("/x/b.jpg", 0, true)});
  EXPECT_EQ(profileProblems(zero, {0}), "");
  EXPECT_EQ(profileProblems(zero, {0, 1}), "The following files lack focal length information:\n\na.jpg, b.jpg\n\n");
}

TEST(MainWindowRules, Consolidation) {
  DistortionProfile out;
  EXPECT_EQ(consolidate(DistortionProfile(), out), Consolidation::kEmpty);
  EXPECT_EQ(consolidate(profileOf({entry("a.jpg", 24, false)}), out), Consolidation::kNothingAnalysed);
  EXPECT_EQ(consolidate(profileOf({entry("a.jpg", 24, true), entry("b.jpg", 50, true)}), out),
            Consolidation::kNothingToMerge);
  // Two at 24 mm merge into their mean, under the first one's name.
  ASSERT_EQ(consolidate(profileOf({entry("a.jpg", 24, true, 0.1), entry("c.jpg", 50, true, 0.5),
                                   entry("b.jpg", 24, true, 0.3)}),
                        out),
            Consolidation::kMerged);
  ASSERT_EQ(out.count(), 2);
  EXPECT_STREQ(out[0].calibrationPhotoFile, "a.jpg");
  EXPECT_DOUBLE_EQ(out[0].k1, 0.2);
  EXPECT_DOUBLE_EQ(out[0].k0, 1.0);
  EXPECT_DOUBLE_EQ(out[1].k1, 0.5);
  // An unanalysed entry is dropped, and that alone is a consolidation.
  ASSERT_EQ(consolidate(profileOf({entry("a.jpg", 24, true), entry("b.jpg", 50, false)}), out), Consolidation::kMerged);
  EXPECT_EQ(out.count(), 1);
}

TEST(MainWindowRules, StoredPositionAndAbout) {
  EXPECT_FALSE(storedPositionUsable(0, 100, 1280, 1024)); // x 0: nothing stored
  EXPECT_TRUE(storedPositionUsable(5, 0, 1280, 1024));
  EXPECT_FALSE(storedPositionUsable(1280, 10, 1280, 1024));
  EXPECT_FALSE(storedPositionUsable(10, -1, 1280, 1024));
  EXPECT_EQ(buildDateText("Mar  3 2017"), "3 Mar 2017");
  const std::string about = aboutText("Mar  3 2017");
  EXPECT_NE(about.find("Version 1.10 (build from: 3 Mar 2017)\n"), std::string::npos);
  EXPECT_NE(about.find(" Authors:\n   "), std::string::npos);
}

// Stored sizes and places against a work area of 1600 x 970 below a 30-pixel panel.
TEST(MainWindowRules, WindowsAreCutAndMovedIntoTheWorkArea) {
  const WindowPlace area{0, 30, 1600, 970};
  struct Case {
    WindowPlace stored, placed;
  } cases[] = {
      {{100, 100, 900, 500}, {100, 100, 900, 500}},               // fits: unchanged
      {{5, 5, 99999999, 99999999}, {0, 30, 1600, 970}},           // larger than the screen
      {{1500, 900, 900, 500}, {700, 500, 900, 500}},              // past the bottom right corner
      {{2147483000, 2147483000, 900, 500}, {700, 500, 900, 500}}, // no wrap past INT_MAX
      {{-500, -500, 900, 500}, {0, 30, 900, 500}},                // above and left of it
      {{0, 30, 500, 100}, {0, 30, 826, 234}},                     // never below the least size
  };
  for (const Case &c : cases) {
    const WindowPlace p = placeInArea(c.stored, area, 826, 234);
    EXPECT_EQ(p.x, c.placed.x) << c.stored.x;
    EXPECT_EQ(p.y, c.placed.y) << c.stored.y;
    EXPECT_EQ(p.width, c.placed.width) << c.stored.width;
    EXPECT_EQ(p.height, c.placed.height) << c.stored.height;
  }
}
