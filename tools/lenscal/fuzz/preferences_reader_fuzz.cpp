// The preference file's reader on any bytes: at most 100 pairs, each read
// within its line, every value read as a number (a default for what does not read),
// and a store written out reads back to the same keys.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <wx/log.h>

#include "tools/lenscal/window/preferences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = (wxLog::EnableLogging(false), true); // the warnings of values that do not read
  (void)quiet;
  Preferences p;
  p.loadFromText(reinterpret_cast<const char *>(data), size);
  if (p.count() < 0 || p.count() > Preferences::kCapacity) abort();
  for (int i = 0; i < p.count(); ++i) {
    const std::string key = p.keyAt(i);
    p.getInt(key.c_str(), 0);
  }
  const std::string text = p.toText();
  Preferences back;
  back.loadFromText(text.data(), text.size());
  if (back.count() != p.count()) abort();
  for (int i = 0; i < p.count(); ++i) {
    if (back.keyAt(i) != p.keyAt(i)) abort();
    // A value ending in CR loses it on the way back, as a Windows line end would.
    const std::string &v = p.valueAt(i);
    if ((v.empty() || v.back() != '\r') && back.valueAt(i) != v) abort();
  }
  return 0;
}
