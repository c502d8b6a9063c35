/*
 * Turns a string into an ink mask from glyph patterns held as text. A byte first becomes a glyph
 * index, which selects both a pattern in kGlyphs and its width in kWidths. renderText walks the
 * string twice, once to find the size of the mask and once to set the ink, which it asks for pixel
 * by pixel through glyphInk. The two tables, kPunctuation and the index arithmetic share one order
 * and have to be changed together. Nothing is kept between calls.
 */
#include "imagefiles/text_stamp.h"

#include <cstring>

namespace KUtils {

namespace {

// Rows top to bottom separated by blanks, '#' for ink; missing rows and
// columns are blank. A glyph's width is its rightmost inked column plus one.
const char *const kGlyphs[kGlyphCount] = {
    // 0 to 9
    ".##. #..# #.## #.## ##.# .##.",
    ".#. ##. .#. .#. .#. ###",
    ".##. #..# ..#. .#.. #... ####",
    "###. ...# .##. ...# ...# ###.",
    "#..# #..# #### ...# ...# ...#",
    "#### #... ###. ...# ...# ###.",
    ".##. #... ###. #..# #..# .##.",
    "#### ...# ..#. .#.. .#.. .#..",
    ".##. #..# .##. #..# #..# .##.",
    ".##. #..# #..# .### ...# .##.",
    // + - . and the glyph that no byte selects
    "..... ..#.. ..#.. ##### ..#.. ..#..",
    "... ... ... ###",
    ".. .. .. .. ## ##",
    "#### #..# #..# #..# #..# ####",
    // A to Z
    ".##. #..# #..# #### #..# #..#",
    "###. #..# ###. #..# #..# ###.",
    ".### #... #... #... #... .###",
    "###. #..# #..# #..# #..# ###.",
    "#### #... ###. #... #... ####",
    "#### #... ###. #... #... #...",
    ".### #... #.## #..# #..# .###",
    "#..# #..# #### #..# #..# #..#",
    "# # # # # #",
    "..# ..# ..# ..# #.# .#.",
    "#..# #.#. ##.. #.#. #..# #..#",
    "#.. #.. #.. #.. #.. ###",
    "#...# ##.## #.#.# #...# #...# #...#",
    "#...# ##..# #.#.# #..## #...# #...#",
    ".###. #...# #...# #...# #...# .###.",
    "###. #..# #..# ###. #... #...",
    ".##.. #..#. #..#. #..#. #.##. .##.#",
    "###. #..# #..# ###. #.#. #..#",
    ".### #... .##. ...# ...# ###.",
    "##### ..#.. ..#.. ..#.. ..#.. ..#..",
    "#..# #..# #..# #..# #..# .##.",
    "#...# #...# #...# .#.#. .#.#. ..#..",
    "#.....# #.....# #..#..# #..#..# .#.#.#. .#...#.",
    "#.# #.# .#. .#. #.# #.#",
    "#..# #..# .##. .#.. .#.. .#..",
    "#### ...# ..#. .#.. #... ####",
    // a to z
    "... ... .## #.# #.# .##",
    "#... #... ###. #..# #..# ###.",
    "... ... .## #.. #.. .##",
    "...# ...# .### #..# #..# .###",
    ".... .... .##. #### #... .###",
    "..## .#.. ###. .#.. .#.. .#..",
    ".... .... .### #..# .##. .#.. #.#. .#..",
    "#.. #.. ##. #.# #.# #.#",
    "# . # # # #",
    ".# .. .# .# .# .# #.",
    "#.. #.. #.# ##. #.# #.#",
    "#. #. #. #. #. .#",
    "....... ....... ###.##. #..#..# #..#..# #..#..#",
    ".... .... ###. #..# #..# #..#",
    ".... .... .##. #..# #..# .##.",
    ".... .... ###. #..# #..# ###. #... #...",
    ".... .... .### #..# #..# .### ...# ...#",
    "... ... #.# ##. #.. #..",
    ".... .... .### ##.. ..## ###.",
    "#. #. ## #. #. .#",
    "..... ..... #..#. #..#. #..#. .##.#",
    "... ... #.# #.# #.# .#.",
    "..... ..... #...# #.#.# #.#.# .#.#.",
    "... ... #.# .#. .#. #.#",
    "... ... #.# #.# #.# .## ..# ##.",
    "... ... ### ..# .#. ###",
    // ` ~ ! @ # $ % ^ & * ( ) _ = [ { ] } ; : ' " , < > / ? \ |
    "#. .#",
    "....... ....... .##...# #..###.",
    "# # # # . #",
    ".###. #...# #.### #.#.# #.### #.... .###.",
    ".#.#. ##### .#.#. ##### .#.#.",
    "..#.. .#### #.#.. .###. ..#.# ####. ..#..",
    "##....# ##...#. ....#.. ..#.... .#...## #....##",
    ".#. #.#",
    ".#.. #.#. .#.. #.#. #..# .##.",
    "..... #.#.# .###. ##### .###. #.#.#",
    ".# #. #. #. #. .#",
    "#. .# .# .# .# #.",
    ". . . . . . ####",
    "... ... ### ... ###",
    "## #. #. #. #. ##",
    ".## .#. #.. .#. .#. .##",
    "## .# .# .# .# ##",
    "##. .#. ..# .#. .#. ##.",
    ".. .# .. .. .# .# #.",
    ".. ## .. .. ## ..",
    "# #",
    "#.# #.#",
    ".. .. .. .. .# .# #.",
    "... ..# .#. #.. .#. ..#",
    "... #.. .#. ..# .#. #..",
    "....# ...#. ..#.. .#... #....",
    ".##. #..# ..#. .#.. .... .#..",
    "#.... .#... ..#.. ...#. ....#",
    "# # # # # # # #",
};

// One entry per glyph in the order of kGlyphs, so that layout need not scan the patterns. An entry
// has to follow its pattern: index 1 ends in the row ### and has 3 here.
const int kWidths[kGlyphCount] = {4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 3, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 1, 3,
                                  4, 3, 5, 5, 5, 4, 5, 4, 4, 5, 4, 5, 7, 3, 4, 4, 3, 4, 3, 4, 4, 4, 4, 3,
                                  1, 2, 3, 2, 7, 4, 4, 4, 4, 3, 4, 2, 5, 3, 5, 3, 3, 3, 2, 7, 1, 5, 5, 5,
                                  7, 3, 4, 5, 2, 2, 4, 3, 2, 3, 2, 3, 2, 2, 1, 3, 2, 3, 3, 5, 4, 5, 1};

// A character's position here plus 66 is its glyph index, so the order has to match the last 29
// patterns: ` gives 66, ~ gives 67 and | gives 94.
const char kPunctuation[] = "`~!@#$%^&*()_=[{]};:'\",<>/?\\|";

constexpr int kNoGlyphAdvance = 5;
// Eight glyph rows and two blank rows before the next line.
constexpr int kLineAdvance = 10;

} // namespace

int glyphIndex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c == '+') return 10;
  if (c == '-') return 11;
  if (c == '.') return 12;
  if (c >= 'A' && c <= 'Z') return 14 + (c - 'A');
  if (c >= 'a' && c <= 'z') return 40 + (c - 'a');
  // strchr also finds the terminating zero, which would give 66 + 29 = 95, one past the last
  // glyph.
  if (c == 0) return -1;
  const char *p = std::strchr(kPunctuation, c);
  return p ? 66 + static_cast<int>(p - kPunctuation) : -1;
}

// An index of -1 gives 0 here, not the 5-column gap; renderText applies that gap itself.
int glyphWidth(int index) { return index >= 0 && index < kGlyphCount ? kWidths[index] : 0; }

bool glyphInk(int index, int row, int column) {
  if (index < 0 || index >= kGlyphCount || row < 0 || row > 7 || column < 0 || column > 6) return false;
  const char *p = kGlyphs[index];
  // Rows are one blank apart, so each step lands on the first character of the next row. A pattern
  // that ends early has no ink below its end: the minus has four rows, so asking for row 5 runs
  // out of blanks and gives false.
  for (int r = 0; r < row; ++r) {
    p = std::strchr(p, ' ');
    if (!p) return false;
    ++p;
  }
  // Stops at the end of the row. For the one-column ! in row 0, column 2 would otherwise read the
  // # that belongs to row 1.
  for (int c = 0; c < column; ++c)
    if (p[c] == 0 || p[c] == ' ') return false;
  return p[column] == '#';
}

unsigned char *renderText(const char *text, int *width, int *height, int maxWidth) {
  // 7 is the width of the widest glyphs, so a single glyph fits on a line whatever the caller asks
  // for.
  if (maxWidth < 8) maxWidth = 7;
  const unsigned char *t = reinterpret_cast<const unsigned char *>(text ? text : "");
  const size_t n = std::strlen(reinterpret_cast<const char *>(t));

  // Measuring.
  long long lineWidth = 0, h = 8;
  bool wrapped = false;
  for (size_t i = 0; i < n; ++i) {
    const int g = glyphIndex(t[i]);
    const int advance = g >= 0 ? kWidths[g] : kNoGlyphAdvance;
    lineWidth += advance;
    // The glyph that overflows opens the next line, so its advance becomes the new width. The
    // width of the line left behind is not needed, because a wrapped mask takes the whole maximum
    // width.
    if (lineWidth > maxWidth) {
      lineWidth = advance;
      h += kLineAdvance;
      wrapped = true;
    }
    // One blank column between neighbours and none after the last: AB measures 4 + 1 + 4 = 9.
    if (i + 1 < n) lineWidth += 1;
  }
  long long w = wrapped ? maxWidth : lineWidth;
  // Empty or null text still gets a mask, 1 by 8 and blank.
  if (w < 1) w = 1;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  // The empty parentheses zero the array, so drawing only has to set the ones.
  unsigned char *mask = new unsigned char[static_cast<size_t>(w * h)]();

  // Drawing. Measuring wraps at gaps too while drawing does not, so drawing
  // never needs more lines than were measured; ink is still clipped to the mask.
  long long penX = 0, lineY = 0;
  for (size_t i = 0; i < n; ++i) {
    const int g = glyphIndex(t[i]);
    // With a maximum of 12, AB and a space measure 4, 9 and then 15, which wraps and gives a 12 by
    // 18 mask. Here the space only moves the pen, so both letters stay on the first line and the
    // rows below stay blank.
    if (g < 0) {
      penX += kNoGlyphAdvance;
    } else {
      const int k = kWidths[g];
      if (penX + k > maxWidth) {
        penX = 0;
        lineY += kLineAdvance;
      }
      for (int row = 0; row < 8; ++row)
        for (int column = 0; column < k; ++column) {
          const long long x = penX + column, y = lineY + row;
          if (x < w && y < h && glyphInk(g, row, column)) mask[y * w + x] = 1;
        }
      penX += k;
    }
    if (i + 1 < n) penX += 1;
  }
  return mask;
}

} // namespace KUtils
