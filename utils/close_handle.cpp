/*
 * Closes a descriptor once; repeating the call on the variable only returns -1.
 */
#include "utils/close_handle.h"

#include <unistd.h>

namespace KUtils {

int closeHandle(int &handle) {
  const int result = handle >= 0 ? ::close(handle) : -1;
  handle = -1;
  return result;
}

} // namespace KUtils
