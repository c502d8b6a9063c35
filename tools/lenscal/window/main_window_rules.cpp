/*
 * Answers the main window's layout, selection and profile questions with plain functions that work
 * on their arguments and keep no state between calls. Photos go by row number: selectedRowsOf()
 * turns a grid selection into rows, correctionTestable() and profileProblems() judge the rows they
 * are given, and sortedRows() returns an order that the caller has to apply.
 * clientWidthForColumns() works columnWidths() backwards, so the two must keep the same margins
 * and shares.
 */
#include "tools/lenscal/window/main_window_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "utils/quick_sort.h"

namespace main_window {

// Lays the buttons from left to right with 10 pixels before, between and after them, and returns
// the number of rows. At width 200 three buttons of 80 get x 10, 100 and 10: the third would need
// 190 + 80 + 10 = 280, so it opens a second row.
int buttonRows(int clientWidth, const int *widths, int count, int *x, int *row) {
  int rows = 0, next = 10;
  for (int i = 0; i < count; ++i) {
    // A button at the left margin does not wrap, so one wider than the window leaves no empty row
    // above it.
    if (rows == 0 || (next > 10 && next + widths[i] + 10 > clientWidth)) {
      ++rows;
      next = 10;
    }
    x[i] = next;
    row[i] = rows - 1;
    next += widths[i] + 10;
  }
  return rows;
}

namespace {
// Percentages of the usable width. They add up to 96, so before any minimum is applied about 4
// percent stays free.
const int kShares[9] = {4, 37, 13, 7, 7, 7, 7, 7, 7};
} // namespace

void columnWidths(int clientWidth, int scrollBarWidth, int widths[9], const int *least) {
  const int usable = clientWidth - scrollBarWidth - 21;
  int sum = 0;
  int previous = 0;
  for (int k = 0; k < 9; ++k) {
    sum += kShares[k];
    // Cutting the running total instead of each share keeps rounding losses from adding up. For
    // usable 979 the boundaries start 39, 401, 528, 597, 665, so two equal shares of 7 come out as
    // 69 and 68 pixels.
    const int boundary = usable * sum / 100;
    widths[k] = boundary - previous;
    previous = boundary;
  }
  if (!least) return;
  // Columns below their minimum are raised to it and column 1 pays for them, down to its own
  // minimum; past that the total grows.
  int lacking = 0;
  for (int k = 0; k < 9; ++k) {
    if (k == 1 || widths[k] >= least[k]) continue;
    lacking += least[k] - widths[k];
    widths[k] = least[k];
  }
  widths[1] = std::max(widths[1] - lacking, least[1]);
}

int clientWidthForColumns(int scrollBarWidth, const int least[9]) {
  // The shares are cut at whole pixels: one more pixel per column covers the rounding.
  int usable = 0;
  // Rounded up, so that the share cut from it reaches the minimum: 70 pixels at share 7 give 1000
  // + 9 = 1009, of which 7 percent is still 70.
  for (int k = 0; k < 9; ++k) usable = std::max(usable, (least[k] * 100 + kShares[k] - 1) / kShares[k] + 9);
  return usable + scrollBarWidth + 21;
}

// Replaces about k bytes in the middle by three dots, keeping a third of the rest in front and two
// thirds behind. For 20 bytes and k = 8, 12 are kept: 4 in front and 8 behind.
std::string shortenMiddle(const std::string &text, int k) {
  const int length = static_cast<int>(text.size());
  const int kept = std::max(length - k, 0);
  int head = kept / 3;
  int tailStart = length - (2 * kept) / 3;
  // Cut between characters, never inside one: half of a Cyrillic or accented letter makes the
  // whole text invalid UTF-8, and the grid then draws nothing at all for the photo.
  const auto continuation = [&text](int at) {
    return at < static_cast<int>(text.size()) && (static_cast<unsigned char>(text[size_t(at)]) & 0xC0) == 0x80;
  };
  while (head > 0 && continuation(head)) --head;
  while (tailStart < length && continuation(tailStart)) ++tailStart;
  return text.substr(0, size_t(head)) + "..." + text.substr(size_t(tailStart));
}

std::string fitMiddle(const std::string &text, int maxWidth, const std::function<int(const std::string &)> &width) {
  if (width(text) < maxWidth) return text;
  const int length = static_cast<int>(text.size());
  // Below six characters the loop does not run and k comes out as length / 2.
  int lo = 3, hi = length - 3;
  // Searches for the smallest k whose text fits, which assumes that the text gets no wider as k
  // grows. If none fits, lo climbs to length - 3 and at most three bytes are kept.
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (width(shortenMiddle(text, mid)) < maxWidth)
      hi = mid;
    else
      lo = mid + 1;
  }
  return shortenMiddle(text, (lo + hi) / 2);
}

namespace {

// name borrows the entry's string and is set only when sorting by column 0; null makes the
// comparison use key.
struct SortRecord {
  int row;
  const char *name;
  float key;
};

float sortKey(const CalibrationEntry &e, int column) {
  switch (column) {
  case 1: return e.focalLength;
  case 2: return static_cast<float>(e.k0);
  case 3: return static_cast<float>(e.k1);
  case 4: return static_cast<float>(e.k2);
  case 5: return static_cast<float>(e.squeeze);
  case 6: return static_cast<float>(e.lambda_x);
  default: return static_cast<float>(e.lambda_y);
  }
}

} // namespace

std::vector<int> sortedRows(const DistortionProfile &entries, int column, int state) {
  const int n = entries.count();
  std::vector<SortRecord> records(n);
  for (int i = 0; i < n; ++i)
    records[i] = {i, column == 0 ? entries[i].calibrationPhotoFile.c_str() : nullptr,
                  column == 0 ? 0.0f : sortKey(entries[i], column)};
  KUtils::quickSortBy(records.data(), n, [](const SortRecord &a, const SortRecord &b) {
    if (a.name) {
      const int c = std::strcmp(a.name, b.name); // byte-wise: strcmp compares unsigned bytes
      if (c != 0) return c < 0;
    } else if (a.key != b.key) {
      return a.key < b.key;
    }
    // Equal keys fall back to the row number, so the order is settled even if the sort itself is
    // not stable.
    return a.row < b.row;
  });
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = records[i].row;
  // Ties are turned round as well: keys 5, 3, 5 give rows 1, 0, 2 ascending and 2, 0, 1 here.
  if (state == 2) std::reverse(order.begin(), order.end());
  return order;
}

std::vector<int> selectedRowsOf(const GridSelection &selection, int rowCount) {
  // One mark per row removes duplicates and gives ascending order: cell 3 and block 2 to 4 yield
  // 2, 3, 4.
  std::vector<bool> marked(std::max(rowCount, 0), selection.wholeColumn);
  auto mark = [&](int row) {
    if (row >= 0 && row < rowCount) marked[row] = true;
  };
  for (int r : selection.cellRows) mark(r);
  for (int r : selection.rows) mark(r);
  for (const auto &[top, bottom] : selection.blocks)
    for (int r = std::max(top, 0); r <= bottom && r < rowCount; ++r) mark(r);
  std::vector<int> rows;
  for (int r = 0; r < rowCount; ++r)
    if (marked[r]) rows.push_back(r);
  return rows;
}

bool correctionTestable(const DistortionProfile &entries, const std::vector<int> &selected) {
  if (selected.empty()) return entries.count() == 1 && (entries[0].flags & CalibrationEntry::kFitted);
  return selected.size() == 1 && selected[0] < entries.count() &&
         (entries[selected[0]].flags & CalibrationEntry::kFitted);
}

std::string fileNamePart(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

namespace {

std::string joined(const std::vector<std::string> &names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += ", ";
    text += names[i];
  }
  return text;
}

} // namespace

// Returns an empty text when nothing is wrong. Fitted photos are grouped by exactly equal focal
// length; a photo not analysed is listed as such and takes no part in the other checks.
std::string profileProblems(const DistortionProfile &entries, const std::vector<int> &rows) {
  if (rows.empty()) return "The profile is empty";
  struct Group {
    float focal;
    std::vector<std::string> names;
  };
  std::vector<Group> groups;
  std::vector<std::string> notAnalysed, noFocal;
  bool multiple = false;
  for (int row : rows) {
    const CalibrationEntry &e = entries[row];
    const std::string name = fileNamePart(e.calibrationPhotoFile);
    if (!(e.flags & CalibrationEntry::kFitted)) {
      notAnalysed.push_back(name);
      continue;
    }
    int g = static_cast<int>(groups.size()) - 1;
    while (g >= 0 && groups[g].focal != e.focalLength) --g;
    if (g < 0) {
      groups.push_back({e.focalLength, {}});
      g = static_cast<int>(groups.size()) - 1;
    }
    groups[g].names.push_back(name);
    // Photos with focal length 0 share a group without being in conflict, since their real value
    // is unknown.
    if (e.focalLength > 0 && groups[g].names.size() > 1) multiple = true;
    if (e.focalLength == 0) noFocal.push_back(name);
  }
  std::string text;
  if (!notAnalysed.empty()) text += "The following files aren't analyzed:\n\n" + joined(notAnalysed) + "\n\n";
  if (!noFocal.empty() && rows.size() > 1)
    text += "The following files lack focal length information:\n\n" + joined(noFocal) + "\n\n";
  if (multiple) {
    text += "There are several calibration files for the same focal length.\n"
            "You should either remove them manually, or use Analysis > Consolidate profile.\n"
            "Conflicting files:\n\n";
    for (const Group &g : groups) {
      if (g.focal > 0 && g.names.size() > 1) {
        char focal[64];
        std::snprintf(focal, sizeof focal, "%.3f mm: ", g.focal);
        text += focal + joined(g.names) + "\n";
      }
    }
    text += "\n";
  }
  return text;
}

// Averages the fitted entries of each focal length into one, whose other fields come from the
// group's first entry. out is emptied first, so it must not be the same object as entries.
Consolidation consolidate(const DistortionProfile &entries, DistortionProfile &out) {
  out = DistortionProfile();
  if (entries.count() == 0) return Consolidation::kEmpty;
  std::vector<std::pair<float, int>> groups; // focal length, count
  for (int i = 0; i < entries.count(); ++i) {
    const CalibrationEntry &e = entries[i];
    if (!(e.flags & CalibrationEntry::kFitted)) continue;
    int g = static_cast<int>(groups.size()) - 1;
    while (g >= 0 && groups[g].first != e.focalLength) --g;
    if (g < 0) {
      groups.push_back({e.focalLength, 1});
      out.append(e);
      continue;
    }
    ++groups[g].second;
    CalibrationEntry &sum = out[g];
    sum.k0 += e.k0;
    sum.k1 += e.k1;
    sum.k2 += e.k2;
    sum.squeeze += e.squeeze;
    sum.lambda_x += e.lambda_x;
    sum.lambda_y += e.lambda_y;
  }
  if (groups.empty()) return Consolidation::kNothingAnalysed;
  // Equal counts mean that every entry was fitted and had its own focal length. If one was not
  // fitted, the result is kMerged and that entry is left out.
  if (out.count() == entries.count()) return Consolidation::kNothingToMerge;
  for (int g = 0; g < out.count(); ++g) {
    // Two entries with k0 0.02 and 0.04 were summed to 0.06 and come out as 0.03.
    const double n = groups[g].second;
    CalibrationEntry &e = out[g];
    e.k0 /= n;
    e.k1 /= n;
    e.k2 /= n;
    e.squeeze /= n;
    e.lambda_x /= n;
    e.lambda_y /= n;
  }
  return Consolidation::kMerged;
}

bool storedPositionUsable(int x, int y, int screenWidth, int screenHeight) {
  return x >= 1 && x < screenWidth && y >= 0 && y < screenHeight;
}

WindowPlace placeInArea(WindowPlace window, WindowPlace area, int minWidth, int minHeight) {
  window.width = std::max(std::min(window.width, area.width), minWidth);
  window.height = std::max(std::min(window.height, area.height), minHeight);
  // long long: a stored position near INT_MAX plus a width must not wrap.
  const long long right = static_cast<long long>(area.x) + area.width - window.width;
  const long long bottom = static_cast<long long>(area.y) + area.height - window.height;
  // Taking the maximum last lets the area's left edge win over its right one. In an area from 0 to
  // 1000, a window 300 wide stored at 900 moves to 700; one 1200 wide goes to 0.
  window.x = static_cast<int>(std::max<long long>(std::min<long long>(window.x, right), area.x));
  window.y = static_cast<int>(std::max<long long>(std::min<long long>(window.y, bottom), area.y));
  return window;
}

std::string buildDateText(const char *buildDate) {
  char month[16] = {};
  int day = 0, year = 0;
  // Expects month, day and year in that order and puts the day first; text that does not match is
  // returned unchanged. The limit of 15 leaves room for the closing zero in month.
  if (std::sscanf(buildDate, "%15s%d%d", month, &day, &year) != 3) return buildDate;
  char text[64];
  std::snprintf(text, sizeof text, "%d %s %d", day, month, year);
  return text;
}

std::string aboutText(const char *buildDate) {
  return "Marvane lenscal tool\n"
         "Version 1.10 (build from: " +
         buildDateText(buildDate) +
         ")\n"
         " Authors:\n"
         "   The Kelo native tools developers";
}

} // namespace main_window
