/*
 * Switches the constructing thread to one shared C locale and back, doing nothing if newlocale
 * failed.
 */
#include "utils/c_locale_scope.h"

namespace KUtils {

locale_t cLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

CLocaleScope::CLocaleScope() {
  if (locale_t c = cLocale()) previous_ = uselocale(c);
}

CLocaleScope::~CLocaleScope() {
  if (previous_) uselocale(previous_);
}

} // namespace KUtils
