#pragma once

// The arrow keys of a list as GTK's own lists take them: where no row is selected, the first
// Up or Down selects the row that has the keyboard focus (the one drawn with the focus frame,
// the first row when the list was tabbed into) instead of moving past it. The toolkit's report
// list moved first, so that the first Down after Tab selected the second row.

#include <wx/event.h>

class wxListCtrl;

// True for Up and Down, on the main keyboard or the keypad, without Shift, Ctrl or Alt: the
// keys that select the focused row of a list with no selection.
bool selectsFocusedRowFirst(const wxKeyEvent &event);

// Gives `list` that rule.
void firstArrowSelectsFocusedRow(wxListCtrl *list);
