#pragma once

#include <cstdarg>

#include "utils/char_string.h"

// Fallible operations return an ErrorChain by value instead of throwing. An
// empty chain is success and costs one null pointer. A failure is a list of
// records, outermost first: each caller that has something to add puts its own
// record in front, so the text reads from the general to the specific cause.
//
// Records are shared between copies by a plain (non-atomic) count: a chain
// and its copies belong to one thread at a time; hand a chain over by moving it.

namespace KUtils {

struct ErrorRecord {
  static constexpr int kMessageSize = 512;

  // Where the error arose, normally a string literal naming the function. Only
  // the pointer is stored, so the text must outlive every chain holding it.
  const char *context = nullptr;
  char message[kMessageSize] = {};
  int code = 0;
  ErrorRecord *next = nullptr; // the inner cause, owned by one count
  int refCount = 1;
};

class ErrorChain {
public:
  ErrorChain() = default;
  ErrorChain(const char *context, int code, const char *format, ...) __attribute__((format(printf, 4, 5)));
  // Takes over the records of `cause` (which is left empty) and puts a new
  // record in front of them.
  ErrorChain(ErrorChain &cause, const char *context, int code, const char *format, ...)
      __attribute__((format(printf, 5, 6)));
  ErrorChain(const ErrorChain &other);
  ErrorChain(ErrorChain &&other) noexcept : first_(other.first_) { other.first_ = nullptr; }
  ~ErrorChain() { clear(); }

  ErrorChain &operator=(const ErrorChain &other);
  ErrorChain &operator=(ErrorChain &&other) noexcept;

  // Puts a new record in front of this chain; copies taken earlier keep
  // seeing the old, shorter chain.
  void add(const char *context, int code, const char *format, ...) __attribute__((format(printf, 4, 5)));
  void addV(const char *context, int code, const char *format, va_list args) __attribute__((format(printf, 4, 0)));

  // The same as the wrapping constructor, for code that already holds a
  // chain: this chain becomes `inner`'s records behind one new record, and
  // `inner` is left empty.
  ErrorChain &chain(ErrorChain &inner, const char *context, int code, const char *format, ...)
      __attribute__((format(printf, 5, 6)));

  void clear();

  bool isError() const { return first_ != nullptr; }
  // The code of the record at `index` (0 = outermost); 0 past the end.
  int getCode(int index) const;

  // "No error" for an empty chain; otherwise every record as "[context] message",
  // joined by " | ". The buffer form is cut at size - 1 characters and always
  // terminated.
  CharString getText() const;
  void getText(char *buffer, int size) const;

  // The outermost record, for callers that walk the chain themselves.
  const ErrorRecord *first() const { return first_; }

private:
  static ErrorRecord *makeRecord(const char *context, int code, const char *format, va_list args)
      __attribute__((format(printf, 3, 0)));

  ErrorRecord *first_ = nullptr;
};

} // namespace KUtils
