#include "tools/klimg2exr/window/float_value_ctrl.h"

#include <cstdio>

#include "utils/user_numbers.h"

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
  // Text that is no number counts as out of range: it must not become a
  // level of almost nothing without the user noticing. A number is the whole text,
  // with a decimal point or the user's decimal comma.
  float value = 0;
  if (KUtils::readUserFloat(GetValue().utf8_str().data(), KUtils::RealRange{minimum, maximum}, &value) !=
      KUtils::ValueReading::Taken) {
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
