#pragma once

// The keys of a report list as GTK's own lists take them. The toolkit's report list is its own
// drawing, not GTK's list, and it differs: where no row is selected, the first Down after Tab
// selected the second row; the focus frame of its current row was drawn whether the list had
// the keyboard focus or not, so that Tab into the list or out of it changed nothing on the
// screen; and Enter on a selected row was taken by the list, so that it did not press the
// dialog's default button.

#include <wx/event.h>

class wxListCtrl;

// True for Up and Down, on the main keyboard or the keypad, without Shift, Ctrl or Alt: the
// keys that select the focused row of a list with no selection.
bool selectsFocusedRowFirst(const wxKeyEvent &event);

// Gives `list` that rule: where no row is selected, the first Up or Down selects the row that
// has the keyboard focus (the one drawn with the focus frame, the first row when the list was
// tabbed into) instead of moving past it.
void firstArrowSelectsFocusedRow(wxListCtrl *list);

// The list shows where the keyboard focus is: taking the focus, it has a current row (the one
// it had last, else the first selected, else the first) drawn with the focus frame and
// scrolled into view; losing it, the frame goes (the row is remembered for the next time).
void currentRowFollowsFocus(wxListCtrl *list);

// Enter (or the keypad's) in `list` presses the default button of its dialog, where that
// button is enabled; otherwise the list takes the key as before.
void enterPressesDefaultButton(wxListCtrl *list);

// All three: the list of a dialog, used by keyboard alone.
void giveDialogListKeys(wxListCtrl *list);
