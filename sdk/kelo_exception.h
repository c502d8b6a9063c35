#pragma once

#include <string>
#include <utility>

namespace Kelo {

// Every failure of the renderer binding reaches its callers as one of these;
// handlers catch KeloException and only read the text, so the subclasses differ
// in their default texts alone.
class KeloException {
public:
  explicit KeloException(std::string message) : message_(std::move(message)) {}

  const std::string &message() const { return message_; }
  const char *what() const { return message_.c_str(); }

private:
  std::string message_;
};

// Binding the library failed; always made with the failure text.
class InitErr : public KeloException {
public:
  explicit InitErr(std::string message) : KeloException(std::move(message)) {}
};

// The library made no renderer.
class InstantiationErr : public KeloException {
public:
  InstantiationErr() : KeloException("Instantiation error.") {}
  explicit InstantiationErr(std::string message) : KeloException(std::move(message)) {}
};

// The library does not know a render element, or it is invalid.
class InvalidRenderElementErr : public KeloException {
public:
  InvalidRenderElementErr() : KeloException("Invalid Render element.") {}
  explicit InvalidRenderElementErr(std::string message) : KeloException(std::move(message)) {}
};

} // namespace Kelo
