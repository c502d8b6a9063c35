#pragma once

#include <wx/dialog.h>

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
