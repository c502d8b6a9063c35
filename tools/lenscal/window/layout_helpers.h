#pragma once

// Small layout and font helpers shared by the program's windows.

#include <wx/toplevel.h>
#include <wx/string.h>
#include <wx/window.h>

#include <algorithm>
#include <functional>
#include <vector>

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
// The size a control was given (sizes made for another toolkit's fonts) taken as its least
// size: where this toolkit needs more (GTK's taller text fields, spin buttons beside the
// digits, wider labels) the control gets its best size, so that nothing in it is cut and the
// dialog, fitted to its controls, grows to hold them. Returns the control.
wxWindow *growToBestSize(wxWindow *control);
template <class Control> Control *atLeastBestSize(Control *control) {
  growToBestSize(control);
  return control;
}
// A text field given a size made for another toolkit's font (60 x 24 pixels) grown to what this
// toolkit needs to show `widest`, the longest text the field is meant to hold, whole: at a 16 pt
// desktop font such a field showed "16.000" as "000" and a threshold "0.500" as "0.50", another
// plausible number. Returns the field.
template <class Control> Control *roomForText(Control *field, const wxString &widest) {
  const wxSize given = field->GetSize(), best = field->GetBestSize(), needed = field->GetSizeFromText(widest);
  field->SetMinSize(wxSize(std::max({given.x, best.x, needed.x}), std::max({given.y, best.y, needed.y})));
  return field;
}

// growToBestSize for the window's controls again when it is first shown (the toolkit knows a
// control's best size for sure only once it is realised: a combo box then asks for a few pixels
// more), and the window grown to what its sizer then needs.
// `then`, when given, runs after that (a window that fits itself to its screen does so again).
void growToBestSizeWhenShown(wxWindow *topLevel, std::vector<wxWindow *> controls,
                             std::function<void()> then = nullptr);

// A stored size cut to the work area of the screen the window is on (a size stored on a larger
// screen, or edited by hand, would open a window past the screen's edges).
wxSize sizeWithinWorkArea(const wxWindow *window, wxSize size);

// The dialog centred over its parent (over the work area of its screen when it has none) once it
// is first on the screen: placed before that, openbox put it at its parent's corner once the
// parent was framed, and a dialog with no parent where the pointer was, part off the screen.
void centreWhenFirstShown(wxTopLevelWindow *dialog);

// A window that grew where it stands (a list shown, a column widened) moved back as far as it
// needs to lie whole on the work area of its screen, so that its far edges and the buttons
// along them do not run past the screen's right or bottom edge.
void keepWithinWorkArea(wxWindow *window);

// The text without leading and trailing white space.
wxString trimmed(const wxString &text);
