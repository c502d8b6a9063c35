#pragma once

// The main window's rules that need no window: column widths, the middle
// ellipsis of long photo paths, sorting, the selection union, the problem
// report, the consolidation of equal focal lengths and the About text. The
// window (main_frame.h) applies them to its grid and menus.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/lenscal/calibration_entry.h"

namespace main_window {

// Widths of the row-label column and the eight grid columns for a client
// width, sharing 4, 37, 13, 7, 7, 7, 7, 7, 7 percent of the width left beside
// the scroll bar and the margins. With `least` (the width each column's texts need at the
// window's font), no column but the photo's is narrower than its least: what they lack is
// taken from the photo column (whose names shorten with an ellipsis) down to its own least,
// and beyond that the columns are wider than the grid, which scrolls: a number is never cut.
void columnWidths(int clientWidth, int scrollBarWidth, int widths[9], const int *least = nullptr);

// The least client width at which columnWidths gives every column its usual share and each at
// least its `least`: the photo column keeps its share (room for its names) too.
int clientWidthForColumns(int scrollBarWidth, const int least[9]);

// Where the buttons below the grid go at a client width: one after the other from the left
// margin, 10 pixels apart, in one row where they fit, else in as many rows as the width needs
// (a small screen, or a screen scale of 2). Fills x and row for each button and returns the
// number of rows.
int buttonRows(int clientWidth, const int *widths, int count, int *x, int *row);

// The text with k characters taken out of its middle: a third of the kept
// characters, "...", then the other two thirds.
std::string shortenMiddle(const std::string &text, int k);
// The shortening that fits maxWidth as found by bisection over k, where
// width() measures a text; texts that fit come back whole.
std::string fitMiddle(const std::string &text, int maxWidth, const std::function<int(const std::string &)> &width);

// The rows in the order a click on a column label sorts them: state 1
// ascending, 2 descending; ties keep their row order ascending and reverse it
// descending.
std::vector<int> sortedRows(const DistortionProfile &entries, int column, int state);

// The grid's selection as the toolkit reports it.
struct GridSelection {
  std::vector<int> cellRows;               // rows of single selected cells
  std::vector<int> rows;                   // whole selected rows
  std::vector<std::pair<int, int>> blocks; // top and bottom rows of selected blocks
  bool wholeColumn = false;                // a whole column is selected
};
// Every row touched by the selection once, ascending.
std::vector<int> selectedRowsOf(const GridSelection &selection, int rowCount);

// Whether the test correction can run: one analysed entry selected, or none
// selected and the profile's only entry analysed.
bool correctionTestable(const DistortionProfile &entries, const std::vector<int> &selected);

// The report of what is wrong with the given rows before the profile is
// saved or used; empty when nothing is.
std::string profileProblems(const DistortionProfile &entries, const std::vector<int> &rows);

enum class Consolidation { kEmpty, kNothingAnalysed, kNothingToMerge, kMerged };
// One entry per focal length among the analysed entries, with the mean
// parameters of its group; not analysed entries are dropped. `out` is only
// meaningful for kMerged.
Consolidation consolidate(const DistortionProfile &entries, DistortionProfile &out);

// Whether a stored window position (x 0 meaning none) lies on the screen.
bool storedPositionUsable(int x, int y, int screenWidth, int screenHeight);

// A window's place within the screen's work area (the screen less the desktop's panels):
// a size larger than the area (a stored size from a larger screen, or one edited by hand)
// is cut to the area, though never below the window's least size; a window that would
// reach past the area's right or bottom edge is moved back onto it. x, y and the area
// are in screen coordinates.
struct WindowPlace {
  int x, y, width, height;
};
WindowPlace placeInArea(WindowPlace window, WindowPlace area, int minWidth, int minHeight);

// "Mar  3 2017" (the compiler's date) as "3 Mar 2017".
std::string buildDateText(const char *buildDate);
// The About box's text.
std::string aboutText(const char *buildDate);

// The file name with its extension, without the folder.
std::string fileNamePart(const char *path);

} // namespace main_window
