#include "tools/window_common/mnemonic_labels.h"

#include "tools/window_common/toolkit_function.h"

#include <wx/event.h>
#include <wx/weakref.h>

namespace {

// GTK's own functions (toolkit_function.h).
using SetMnemonicWidget = void (*)(void *label, void *widget);
using GetMnemonicWidget = void *(*)(void *label);

} // namespace

wxStaticText *labelFor(wxStaticText *label, wxWindow *control) {
  static const auto set = toolkitFunction<SetMnemonicWidget>("gtk_label_set_mnemonic_widget");
  if (!set || !label || !control || !label->GetHandle() || !control->GetHandle()) return label;
  set(label->GetHandle(), control->GetHandle());
  // When the toolkit next lays out its focus chain (in idle time, after the controls were
  // added), it ties every label again to the control made after it: Alt and "Pixel type"'s
  // letter went to Compression type, "Buffer size"'s ticked Data window. The tie is made again
  // after that, in the label's own idle event, which comes after its parent's.
  // (Weak: a control may go before its label.)
  const wxWeakRef<wxWindow> target(control);
  label->Bind(wxEVT_IDLE, [label, target](wxIdleEvent &event) {
    event.Skip();
    if (target && target->GetHandle() && mnemonicTarget(label) != target->GetHandle())
      set(label->GetHandle(), target->GetHandle());
  });
  return label;
}

void *mnemonicTarget(const wxStaticText *label) {
  static const auto get = toolkitFunction<GetMnemonicWidget>("gtk_label_get_mnemonic_widget");
  return get && label && label->GetHandle() ? get(label->GetHandle()) : nullptr;
}
