/*
 * Sorts the exception being handled by rethrowing it, then reports its reason on standard error
 * using only caller or stack buffers.
 */
#include "utils/escaped_exception.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "utils/exception_msg.h"

namespace KUtils {

const char *currentExceptionReason(char *buffer, size_t size) {
  if (!buffer || size == 0) return "";
  const char *text = "an unknown error";
  try {
    throw;
  } catch (const std::bad_alloc &) {
    text = "out of memory";
  } catch (const std::length_error &) {
    text = "out of memory";
  } catch (const std::exception &e) {
    text = e.what();
  } catch (const ExceptionMsg &e) {
    text = e.getMessage();
  } catch (...) {
  }
  // Text from what() is still valid here, because the caller's catch block keeps the exception
  // object alive.
  snprintf(buffer, size, "%s", text && *text ? text : "an unknown error");
  return buffer;
}

void reportEscapedException(const char *who) {
  char reason[512];
  currentExceptionReason(reason, sizeof reason);
  // One write of a text made on the stack: stdio may need memory that is not there.
  char line[640];
  const int n =
      who && *who ? snprintf(line, sizeof line, "%s: %s\n", who, reason) : snprintf(line, sizeof line, "%s\n", reason);
  // snprintf returns the uncut length: for 700 only the 639 characters held in line are written,
  // without the terminator.
  if (n > 0 && write(STDERR_FILENO, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1) < 0) {
  }
}

} // namespace KUtils
