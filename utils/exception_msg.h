#pragma once

// The library's exception for failures that cannot be returned as an
// ErrorChain (constructors, allocators of pooled blocks). It carries one
// formatted message in a fixed buffer, so throwing it never allocates text.
// Thrown by value, caught by type; read the text through getMessage.

namespace KUtils {

class ExceptionMsg {
public:
  static constexpr int kMessageSize = 1024;

  explicit ExceptionMsg(const char *format, ...) __attribute__((format(printf, 2, 3)));
  virtual ~ExceptionMsg() = default;

  virtual const char *getMessage() const { return message; }

protected:
  char message[kMessageSize] = {};
};

} // namespace KUtils
