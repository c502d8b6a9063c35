#pragma once

// What a program or a thread does with an exception that nothing below it caught.
//
// Left alone, an exception that leaves main or a thread's entry calls std::terminate:
// the process ends by SIGABRT with the runtime's words ("terminate called after throwing
// an instance of 'std::bad_alloc'"), which a user cannot act on and a script takes for a
// crash. Out of memory is the usual one (an input larger than the machine can hold), so
// each main and each thread entry catches everything and turns it into its own failure,
// with a reason a person understands.

#include <cstddef>

namespace KUtils {

// The reason of the exception being handled, for a message: "out of memory" for
// std::bad_alloc (also std::length_error, which a container throws for a size past what
// can be had), the text of a std::exception or a KUtils::ExceptionMsg, else "an unknown
// error". Call only inside a catch block. Writes into buffer (never allocates: it may run
// out of memory itself) and returns it.
const char *currentExceptionReason(char *buffer, size_t size);

// Runs a program's road or a thread's work: what it returns, or failure once whatever it
// threw is reported on standard error as "<who>: <reason>" (who may be null: the reason
// alone).
template <typename Road> int runCatchingAll(const char *who, int failure, Road &&road);

// The report of runCatchingAll, for a catch (...) block of a caller's own.
void reportEscapedException(const char *who);

template <typename Road> int runCatchingAll(const char *who, int failure, Road &&road) {
  try {
    return road();
  } catch (...) {
    reportEscapedException(who);
    return failure;
  }
}

} // namespace KUtils
