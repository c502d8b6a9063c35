#include "tools/klimg2exr/window/float_value_ctrl.h"

#include <cstdio>

namespace Klimg2Exr {

wxBEGIN_EVENT_TABLE(FloatValueCtrl, wxTextCtrl) EVT_KILL_FOCUS(FloatValueCtrl::onKillFocus) wxEND_EVENT_TABLE()

    FloatValueCtrl::FloatValueCtrl(wxWindow *parent, wxWindowID id, float defaultValue, float minimum, float maximum,
                                   const char *format, const wxPoint &pos, const wxSize &size, long style,
                                   const wxValidator &validator, const wxString &name)
    : wxTextCtrl(parent, id, wxEmptyString, pos, size, style, validator, name), minimum(minimum), maximum(maximum),
      defaultValue(defaultValue) {
  std::snprintf(defaultText, sizeof defaultText, format, static_cast<double>(defaultValue));
  ChangeValue(wxString::FromUTF8(defaultText));
}

float FloatValueCtrl::getValue() {
  float value = 0;
  // Text that is no number counts as out of range: it must not become a
  // level of almost nothing without the user noticing.
  const bool isNumber = std::sscanf(GetValue().utf8_str().data(), "%f", &value) == 1;
  if (!isNumber || !(value >= minimum && value <= maximum)) {
    ChangeValue(wxString::FromUTF8(defaultText));
    return defaultValue;
  }
  return value;
}

void FloatValueCtrl::onKillFocus(wxFocusEvent &event) {
  getValue();
  event.Skip();
}

} // namespace Klimg2Exr
