#include "utils/error_chain.h"

#include <cstdio>
#include <cstring>

namespace KUtils {

namespace {

// Drops one reference of `rec`; a record whose last reference goes frees
// its inner cause the same way. Done in a loop rather than recursively so a
// very long chain cannot exhaust the stack.
void releaseRecord(ErrorRecord *rec) {
  while (rec) {
    if (rec->refCount-- != 1) return;
    ErrorRecord *next = rec->next;
    rec->next = nullptr;
    delete rec;
    rec = next;
  }
}

// Appends `text` behind the current end of `buffer`, cutting at size - 1.
void appendBounded(char *buffer, int size, const char *text) {
  size_t end = strnlen(buffer, static_cast<size_t>(size));
  if (end >= static_cast<size_t>(size)) return;
  copyString(buffer + end, text, size - static_cast<int>(end));
}

} // namespace

ErrorRecord *ErrorChain::makeRecord(const char *context, int code, const char *format, va_list args) {
  ErrorRecord *rec = new ErrorRecord;
  rec->context = context;
  rec->code = code;
  if (format) formatKeepingEnds(rec->message, sizeof rec->message, format, args);
  return rec;
}

ErrorChain::ErrorChain(const char *context, int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  first_ = makeRecord(context, code, format, args);
  va_end(args);
}

ErrorChain::ErrorChain(ErrorChain &cause, const char *context, int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  ErrorRecord *rec = makeRecord(context, code, format, args);
  va_end(args);
  rec->next = cause.first_;
  cause.first_ = nullptr;
  first_ = rec;
}

ErrorChain::ErrorChain(const ErrorChain &other) : first_(other.first_) {
  if (first_) ++first_->refCount;
}

ErrorChain &ErrorChain::operator=(const ErrorChain &other) {
  if (first_ == other.first_) return *this;
  ErrorRecord *old = first_;
  first_ = other.first_;
  if (first_) ++first_->refCount;
  releaseRecord(old);
  return *this;
}

ErrorChain &ErrorChain::operator=(ErrorChain &&other) noexcept {
  if (this != &other) {
    ErrorRecord *old = first_;
    first_ = other.first_;
    other.first_ = nullptr;
    releaseRecord(old);
  }
  return *this;
}

void ErrorChain::add(const char *context, int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  addV(context, code, format, args);
  va_end(args);
}

void ErrorChain::addV(const char *context, int code, const char *format, va_list args) {
  ErrorRecord *rec = makeRecord(context, code, format, args);
  // Our reference to the old first record passes to the new record.
  rec->next = first_;
  first_ = rec;
}

ErrorChain &ErrorChain::chain(ErrorChain &inner, const char *context, int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  ErrorRecord *rec = makeRecord(context, code, format, args);
  va_end(args);
  rec->next = inner.first_;
  inner.first_ = nullptr;
  // When `inner` is this chain, first_ is already null here; when it shares
  // our records, its count went to the new record and ours is dropped.
  ErrorRecord *old = first_;
  first_ = rec;
  releaseRecord(old);
  return *this;
}

void ErrorChain::clear() {
  releaseRecord(first_);
  first_ = nullptr;
}

int ErrorChain::getCode(int index) const {
  const ErrorRecord *rec = first_;
  for (int i = 0; rec && i < index; ++i) rec = rec->next;
  return (rec && index >= 0) ? rec->code : 0;
}

CharString ErrorChain::getText() const {
  if (!first_) return CharString("No error");
  CharString text;
  for (const ErrorRecord *rec = first_; rec; rec = rec->next) {
    if (rec != first_) text += " | ";
    if (rec->context) {
      text += "[";
      text += rec->context;
      text += "] ";
    }
    text += rec->message;
  }
  return text;
}

void ErrorChain::getText(char *buffer, int size) const {
  if (!buffer || size < 1) return;
  buffer[0] = 0;
  if (!first_) {
    appendBounded(buffer, size, "No error");
    return;
  }
  for (const ErrorRecord *rec = first_; rec; rec = rec->next) {
    if (rec != first_) appendBounded(buffer, size, " | ");
    if (rec->context) {
      appendBounded(buffer, size, "[");
      appendBounded(buffer, size, rec->context);
      appendBounded(buffer, size, "] ");
    }
    appendBounded(buffer, size, rec->message);
  }
}

} // namespace KUtils
