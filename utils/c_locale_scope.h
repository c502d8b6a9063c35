#pragma once

#include <locale.h>

// Numbers in files are written and read the same way whatever locale the
// process runs in (a window toolkit sets the user's, which may write decimal
// commas). While one of these lives, printf and scanf on the creating thread
// use the C locale; the thread's previous locale comes back at the end. Only
// the calling thread is affected, so other threads may keep the user's locale.

namespace KUtils {

class CLocaleScope {
public:
  CLocaleScope();
  ~CLocaleScope();
  CLocaleScope(const CLocaleScope &) = delete;
  CLocaleScope &operator=(const CLocaleScope &) = delete;

private:
  locale_t previous_ = nullptr;
};

// The C locale as a locale object, made once, for the *_l functions.
locale_t cLocale();

} // namespace KUtils
