#pragma once

// Text drawn with a small built-in bitmap font into a one-byte-per-pixel ink
// mask, for labels stamped into image pixels. Glyphs are 7 x 8 cells with
// letters and digits on the top six rows; text wraps at any glyph once a line
// would pass the maximum width.

namespace KUtils {

// A new array of *width x *height bytes, row after row, 1 where ink falls and
// 0 elsewhere; the caller frees it with delete[]. A maximum width below 8
// counts as 7. Bytes without a glyph (the space among them) leave a gap of 5
// columns.
unsigned char *renderText(const char *text, int *width, int *height, int maxWidth);

// The font: glyph index of a byte (-1 without one), and a glyph's width and
// ink (row 0 to 7, column 0 to 6).
int glyphIndex(unsigned char c);
int glyphWidth(int index);
bool glyphInk(int index, int row, int column);

constexpr int kGlyphCount = 95;

} // namespace KUtils
