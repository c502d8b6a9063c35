#pragma once

// A text field that holds one float within a range: a value outside the
// range, or a text that is no number, puts the default back.

#include <wx/textctrl.h>

namespace Klimg2Exr {

class FloatValueCtrl : public wxTextCtrl {
public:
  // format: printf format of the default text ("%.1f").
  FloatValueCtrl(wxWindow *parent, wxWindowID id, float defaultValue, float minimum, float maximum, const char *format,
                 const wxPoint &pos = wxDefaultPosition, const wxSize &size = wxDefaultSize, long style = 0,
                 const wxValidator &validator = wxDefaultValidator, const wxString &name = wxTextCtrlNameStr);

  // The field's value, or the default (with the default text shown again)
  // when the text is out of range or does not begin with a number.
  float getValue();

private:
  void onKillFocus(wxFocusEvent &event);

  float minimum;
  float maximum;
  float defaultValue;
  char defaultText[100];

  wxDECLARE_EVENT_TABLE();
};

} // namespace Klimg2Exr
