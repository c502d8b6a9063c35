#include "tools/window_common/mnemonic_labels.h"

#include <dlfcn.h>

namespace {

// GTK's own functions, looked up where the toolkit has loaded them (its headers are not among
// the toolkit's include folders).
using SetMnemonicWidget = void (*)(void *label, void *widget);
using GetMnemonicWidget = void *(*)(void *label);

template <class F> F gtkFunction(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name)); }

} // namespace

wxStaticText *labelFor(wxStaticText *label, wxWindow *control) {
  static const auto set = gtkFunction<SetMnemonicWidget>("gtk_label_set_mnemonic_widget");
  if (set && label && control && label->GetHandle() && control->GetHandle())
    set(label->GetHandle(), control->GetHandle());
  return label;
}

void *mnemonicTarget(const wxStaticText *label) {
  static const auto get = gtkFunction<GetMnemonicWidget>("gtk_label_get_mnemonic_widget");
  return get && label && label->GetHandle() ? get(label->GetHandle()) : nullptr;
}
