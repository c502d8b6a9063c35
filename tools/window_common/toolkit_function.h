#pragma once

// GTK's and GLib's own functions, looked up where the toolkit has loaded them: their headers are
// not among the toolkit's include folders. Null where the function is not loaded, which every
// caller takes as "leave the toolkit's behaviour as it is".

#include <dlfcn.h>

template <class Function> Function toolkitFunction(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}
