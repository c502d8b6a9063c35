/*
 * Formats the message straight into the object's own fixed buffer, cutting it at 1023 characters.
 */
#include "utils/exception_msg.h"

#include <cstdarg>
#include <cstdio>

namespace KUtils {

ExceptionMsg::ExceptionMsg(const char *format, ...) {
  if (!format) return;
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
}

} // namespace KUtils
