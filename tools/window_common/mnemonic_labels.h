#pragma once

// The letter after '&' in a label moves the keyboard focus (Alt and the letter) to the control
// that the label names. The toolkit ties a label to the control made after it, which is not the
// control beside it where a row's control is made first.

#include <wx/stattext.h>
#include <wx/window.h>

// Ties `label`'s mnemonic to `control` and returns the label.
wxStaticText *labelFor(wxStaticText *label, wxWindow *control);

// The control that `label`'s mnemonic goes to (its toolkit widget), null when none.
void *mnemonicTarget(const wxStaticText *label);
