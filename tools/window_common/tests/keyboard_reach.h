#pragma once

// For the window tests of the tools: what a person who uses no mouse meets in a window, its
// mnemonics (each letter once in a window, the menu bar's among them) and where a label's
// mnemonic moves the keyboard focus.

#include <dlfcn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/control.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>

#include <functional>
#include <map>
#include <string>

#include "tools/window_common/mnemonic_labels.h"

namespace window_keys {

// The letter after the first single '&' of a label, lower case; 0 when it has none.
inline wxUniChar mnemonicOf(const wxString &label) {
  for (size_t i = 0; i + 1 < label.size(); ++i) {
    if (label[i] != '&') continue;
    if (label[i + 1] == '&') {
      ++i;
      continue;
    }
    return wxTolower(label[i + 1]);
  }
  return 0;
}

// The labels of `top` (its menu bar's menus, its buttons, check and radio boxes, labels and
// boxes) whose mnemonic another label of the window has already, one line each ("a: Label
// after Other"); empty when every letter is used once.
inline std::string mnemonicClashes(wxTopLevelWindow *top) {
  std::map<wxUniChar, wxString> seen;
  std::string clashes;
  const auto note = [&](const wxString &label) {
    const wxUniChar letter = mnemonicOf(label);
    if (!letter) return;
    auto [at, fresh] = seen.emplace(letter, label);
    if (!fresh)
      clashes += std::string(wxString(letter).utf8_str()) + ": " + label.utf8_string() + " after " +
                 at->second.utf8_string() + "\n";
  };
  if (auto *frame = dynamic_cast<wxFrame *>(top); frame && frame->GetMenuBar())
    for (size_t i = 0; i < frame->GetMenuBar()->GetMenuCount(); ++i) note(frame->GetMenuBar()->GetMenuLabel(i));
  std::function<void(wxWindow *)> walk = [&](wxWindow *w) {
    for (wxWindow *child : w->GetChildren()) {
      if (child->IsTopLevel()) continue;
      if (dynamic_cast<wxButton *>(child) || dynamic_cast<wxCheckBox *>(child) ||
          dynamic_cast<wxRadioButton *>(child) || dynamic_cast<wxStaticText *>(child) ||
          dynamic_cast<wxStaticBox *>(child))
        note(child->GetLabel());
      walk(child);
    }
  };
  walk(top);
  return clashes;
}

// Presses the label's mnemonic as the toolkit does for Alt and its letter; true when the
// keyboard focus of the label's window is then on `control` (or inside it: a combo box's entry).
inline bool mnemonicFocuses(wxStaticText *label, wxWindow *control) {
  using Activate = int (*)(void *, int);
  using GetFocus = void *(*)(void *);
  using IsAncestor = int (*)(void *, void *);
  static const auto activate = reinterpret_cast<Activate>(dlsym(RTLD_DEFAULT, "gtk_widget_mnemonic_activate"));
  static const auto focusOf = reinterpret_cast<GetFocus>(dlsym(RTLD_DEFAULT, "gtk_window_get_focus"));
  static const auto ancestor = reinterpret_cast<IsAncestor>(dlsym(RTLD_DEFAULT, "gtk_widget_is_ancestor"));
  if (!activate || !focusOf || !ancestor || !mnemonicTarget(label)) return false;
  activate(label->GetHandle(), 0);
  void *focus = focusOf(wxGetTopLevelParent(label)->GetHandle());
  void *wanted = control->GetHandle();
  return focus && (focus == wanted || ancestor(focus, wanted));
}

} // namespace window_keys
