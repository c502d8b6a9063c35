#include "tools/window_common/list_keys.h"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/toplevel.h>

#include <memory>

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

void currentRowFollowsFocus(wxListCtrl *list) {
  // The list's rows window hands its focus events to the list first; they are passed on
  // (Skip), so that the rows window still notes the change and redraws the selected rows.
  auto remembered = std::make_shared<long>(-1);
  list->Bind(wxEVT_SET_FOCUS, [list, remembered](wxFocusEvent &event) {
    event.Skip();
    const long count = list->GetItemCount();
    if (count == 0) return;
    long row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
    if (row < 0 && *remembered >= 0 && *remembered < count) row = *remembered;
    if (row < 0) row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (row < 0) row = 0;
    list->SetItemState(row, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
    list->EnsureVisible(row);
  });
  list->Bind(wxEVT_KILL_FOCUS, [list, remembered](wxFocusEvent &event) {
    event.Skip();
    const long row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
    if (row < 0) return;
    *remembered = row;
    list->SetItemState(row, 0, wxLIST_STATE_FOCUSED);
  });
}

void enterPressesDefaultButton(wxListCtrl *list) {
  list->Bind(wxEVT_KEY_DOWN, [list](wxKeyEvent &event) {
    const int key = event.GetKeyCode();
    auto *top = dynamic_cast<wxTopLevelWindow *>(wxGetTopLevelParent(list));
    auto *button = top ? dynamic_cast<wxButton *>(top->GetDefaultItem()) : nullptr;
    if ((key != WXK_RETURN && key != WXK_NUMPAD_ENTER) || event.HasAnyModifiers() || !button || !button->IsEnabled()) {
      event.Skip();
      return;
    }
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
  });
}

void giveDialogListKeys(wxListCtrl *list) {
  firstArrowSelectsFocusedRow(list);
  currentRowFollowsFocus(list);
  enterPressesDefaultButton(list);
}
