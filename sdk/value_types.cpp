#include "sdk/value_types.h"

#include <sstream>

namespace Kelo {

std::string Vector::toString() const {
  // The classic locale keeps the decimal point a '.' whatever the host set.
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << "Vector(" << x << ", " << y << ", " << z << ")";
  return out.str();
}

} // namespace Kelo
