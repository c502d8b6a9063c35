#pragma once

// Small layout and font helpers shared by the program's windows.

#include <wx/string.h>
#include <wx/window.h>

void setBoldFont(wxWindow *window);
void changeFontSize(wxWindow *window, int delta);
int rightEdge(const wxWindow *window);
int bottomEdge(const wxWindow *window);
int windowHeight(const wxWindow *window);

// The width a row of count buttons needs with 10-pixel gaps and margins.
int buttonRowWidth(int count, int buttonWidth);
// Positions and sizes of a row of buttons, 10 pixels apart, centred in the
// window's client area, 15 pixels above its bottom.
void layoutButtonRow(const wxWindow *window, wxPoint *positions, wxSize *sizes, int count, int buttonWidth,
                     int buttonHeight);
// Client size from the children's right and bottom edges plus margins, at
// least the minimum.
void fitToChildren(wxWindow *window, int marginX, int marginY, int minWidth, int minHeight);
// The same as a pure function of the largest edges.
wxSize fittedClientSize(int largestRight, int largestBottom, int marginX, int marginY, int minWidth, int minHeight);
// The text without leading and trailing white space.
wxString trimmed(const wxString &text);
