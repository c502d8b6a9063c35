#include "imagefiles/text_stamp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace KUtils;

namespace {

struct Mask {
  std::unique_ptr<unsigned char[]> bytes;
  int width = 0, height = 0;
  int at(int x, int y) const { return bytes[y * width + x]; }
};

Mask render(const char *text, int maxWidth) {
  Mask m;
  m.bytes.reset(renderText(text, &m.width, &m.height, maxWidth));
  return m;
}

// The glyph's eight rows as '#' and '.' over its seven columns.
std::string glyphRows(int index) {
  std::string rows;
  for (int r = 0; r < 8; ++r) {
    if (r) rows += ' ';
    for (int c = 0; c < 7; ++c) rows += glyphInk(index, r, c) ? '#' : '.';
  }
  return rows;
}

TEST(TextStampTest, WidthsTableAndInk) {
  const int widths[kGlyphCount] = {4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 3, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 1, 3,
                                   4, 3, 5, 5, 5, 4, 5, 4, 4, 5, 4, 5, 7, 3, 4, 4, 3, 4, 3, 4, 4, 4, 4, 3,
                                   1, 2, 3, 2, 7, 4, 4, 4, 4, 3, 4, 2, 5, 3, 5, 3, 3, 3, 2, 7, 1, 5, 5, 5,
                                   7, 3, 4, 5, 2, 2, 4, 3, 2, 3, 2, 3, 2, 2, 1, 3, 2, 3, 3, 5, 4, 5, 1};
  for (int g = 0; g < kGlyphCount; ++g) {
    EXPECT_EQ(glyphWidth(g), widths[g]) << g;
    // The width is the rightmost inked column plus one.
    int rightmost = -1;
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 7; ++c)
        if (glyphInk(g, r, c)) rightmost = std::max(rightmost, c);
    EXPECT_EQ(rightmost + 1, widths[g]) << g << ": " << glyphRows(g);
  }
}

TEST(TextStampTest, GlyphSelection) {
  EXPECT_EQ(glyphIndex('0'), 0);
  EXPECT_EQ(glyphIndex('9'), 9);
  EXPECT_EQ(glyphIndex('+'), 10);
  EXPECT_EQ(glyphIndex('-'), 11);
  EXPECT_EQ(glyphIndex('.'), 12);
  EXPECT_EQ(glyphIndex('A'), 14);
  EXPECT_EQ(glyphIndex('Z'), 39);
  EXPECT_EQ(glyphIndex('a'), 40);
  EXPECT_EQ(glyphIndex('z'), 65);
  EXPECT_EQ(glyphIndex('`'), 66);
  EXPECT_EQ(glyphIndex('~'), 67);
  EXPECT_EQ(glyphIndex('?'), 92);
  EXPECT_EQ(glyphIndex('\\'), 93);
  EXPECT_EQ(glyphIndex('|'), 94);
  for (int c : {int(' '), 0, int('\t'), 0x7F, 0xC3, 0xFF})
    EXPECT_EQ(glyphIndex(static_cast<unsigned char>(c)), -1) << c;
}

TEST(TextStampTest, FiveGlyphsBitForBit) {
  EXPECT_EQ(glyphRows(glyphIndex('0')), ".##.... #..#... #.##... #.##... ##.#... .##.... ....... .......");
  EXPECT_EQ(glyphRows(glyphIndex('+')), "....... ..#.... ..#.... #####.. ..#.... ..#.... ....... .......");
  EXPECT_EQ(glyphRows(glyphIndex('A')), ".##.... #..#... #..#... ####... #..#... #..#... ....... .......");
  EXPECT_EQ(glyphRows(glyphIndex('g')), "....... ....... .###... #..#... .##.... .#..... #.#.... .#.....");
  EXPECT_EQ(glyphRows(glyphIndex('!')), "#...... #...... #...... #...... ....... #...... ....... .......");
}

TEST(TextStampTest, OneLineMask) {
  Mask m = render("1+1", 0xFFFFFF);
  EXPECT_EQ(m.width, 13);
  EXPECT_EQ(m.height, 8);
  // "+" starts after "1" (3 wide) and a gap: its bar is row 3, columns 4 to 8.
  for (int x = 3; x <= 9; ++x) EXPECT_EQ(m.at(x, 3), x >= 4 && x <= 8 ? 1 : 0) << x;
  EXPECT_EQ(m.at(10, 5), 1); // the second "1"'s foot
  Mask empty = render("", 100);
  EXPECT_EQ(empty.width, 1);
  EXPECT_EQ(empty.height, 8);
  EXPECT_EQ(empty.at(0, 0), 0);
  Mask none = render(nullptr, 100);
  EXPECT_EQ(none.width, 1);
}

TEST(TextStampTest, WrapsGlyphByGlyph) {
  // Two zeros and their gap fill 9 columns; the third starts a new line.
  Mask m = render("0000", 9);
  EXPECT_EQ(m.width, 9);
  EXPECT_EQ(m.height, 18);
  for (int line = 0; line < 2; ++line)
    for (int glyph = 0; glyph < 2; ++glyph)
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(m.at(glyph * 5 + c, line * 10 + r), glyphInk(0, r, c) ? 1 : 0);
  // A maximum width below 8 counts as 7: each "0" then has a line of its own.
  Mask narrow = render("00", 2);
  EXPECT_EQ(narrow.width, 7);
  EXPECT_EQ(narrow.height, 18);
  EXPECT_EQ(narrow.at(1, 10), 1);
  // A glyph wider than what is left of the line moves down whole.
  Mask w = render("0W", 9);
  EXPECT_EQ(w.height, 18);
  EXPECT_EQ(w.at(0, 10), 1);
}

TEST(TextStampTest, BytesWithoutGlyphs) {
  Mask blanks = render("  \x01", 0xFFFFFF);
  EXPECT_EQ(blanks.width, 17);
  EXPECT_EQ(blanks.height, 8);
  for (int i = 0; i < blanks.width * blanks.height; ++i) EXPECT_EQ(blanks.bytes[i], 0);
  // "I I": the second I stands after a gap of 5 columns and two single gaps.
  Mask m = render("I I", 0xFFFFFF);
  EXPECT_EQ(m.width, 1 + 1 + 5 + 1 + 1);
  EXPECT_EQ(m.at(0, 0), 1);
  for (int x = 1; x < 8; ++x) EXPECT_EQ(m.at(x, 0), 0);
  EXPECT_EQ(m.at(8, 0), 1);
}

} // namespace
