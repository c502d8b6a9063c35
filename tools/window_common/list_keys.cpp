#include "tools/window_common/list_keys.h"

#include <wx/listctrl.h>

bool selectsFocusedRowFirst(const wxKeyEvent &event) {
  const int key = event.GetKeyCode();
  const bool vertical = key == WXK_UP || key == WXK_DOWN || key == WXK_NUMPAD_UP || key == WXK_NUMPAD_DOWN;
  return vertical && !event.HasAnyModifiers() && !event.ShiftDown();
}

void firstArrowSelectsFocusedRow(wxListCtrl *list) {
  // The list's rows window passes every key to the list before it handles it itself; a key
  // handled here goes no further.
  list->Bind(wxEVT_KEY_DOWN, [list](wxKeyEvent &event) {
    if (!selectsFocusedRowFirst(event) || list->GetItemCount() == 0 || list->GetSelectedItemCount() > 0) {
      event.Skip();
      return;
    }
    long row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
    if (row < 0) row = 0;
    list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    list->EnsureVisible(row);
  });
}
