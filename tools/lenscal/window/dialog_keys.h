#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/event.h>
#include <wx/spinbutt.h>

// GTK leaves Esc alone in a dialog without a Cancel button; the program's
// dialogs end on Esc as they do elsewhere, with the given result.
inline void endModalOnEscape(wxDialog *dialog, int result) {
  dialog->Bind(wxEVT_CHAR_HOOK, [dialog, result](wxKeyEvent &event) {
    if (event.GetKeyCode() == WXK_ESCAPE && dialog->IsModal())
      dialog->EndModal(result);
    else
      event.Skip();
  });
}

// GTK's spin button takes Enter and does nothing with it, so a dialog whose focus was tabbed
// onto one would ignore Enter there although it presses the default button from every field
// beside it: Enter on a spin button presses the dialog's default button.
inline void enterOnSpinButtonPressesDefault(wxDialog *dialog) {
  dialog->Bind(wxEVT_CHAR_HOOK, [dialog](wxKeyEvent &event) {
    const int key = event.GetKeyCode();
    auto *button = dynamic_cast<wxButton *>(dialog->GetDefaultItem());
    if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && !event.HasAnyModifiers() && button && button->IsEnabled() &&
        dynamic_cast<wxSpinButton *>(wxWindow::FindFocus())) {
      wxCommandEvent click(wxEVT_BUTTON, button->GetId());
      click.SetEventObject(button);
      button->GetEventHandler()->ProcessEvent(click);
      return;
    }
    event.Skip();
  });
}

// +1 for a key that zooms in or grows ('+' of the main keyboard, which is Shift+'=' on many
// layouts and so arrives as '=', or of the keypad), -1 for one that zooms out or shrinks ('-',
// the keypad's), 0 for any other.
inline int plusMinusKey(const wxKeyEvent &event) {
  const int key = event.GetKeyCode();
  const wxChar ch = event.GetUnicodeKey();
  if (key == '+' || key == '=' || key == WXK_ADD || key == WXK_NUMPAD_ADD || ch == '+') return 1;
  if (key == '-' || key == WXK_SUBTRACT || key == WXK_NUMPAD_SUBTRACT || ch == '-') return -1;
  return 0;
}
