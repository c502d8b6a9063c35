#pragma once

// The global allocation functions of a test program, replaced so that a test
// can see its allocations or make one of them fail, as it would with memory
// short at that moment. Included by exactly one source file of the program,
// which defines the hook:
//
//   bool testAllocationFails(size_t size, bool array);
//
// called before each allocation by new and new[] (also the nothrow forms);
// true makes that one fail (std::bad_alloc, or nullptr for nothrow).

#include <cstddef>
#include <cstdlib>
#include <new>

bool testAllocationFails(size_t size, bool array);

namespace replaced_operator_new {
inline void *allocate(size_t size, bool array) {
  if (testAllocationFails(size, array)) throw std::bad_alloc();
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
} // namespace replaced_operator_new

// The replacements pair malloc with free; the compiler cannot see that they
// belong together once it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t size) { return replaced_operator_new::allocate(size, false); }
void *operator new[](size_t size) { return replaced_operator_new::allocate(size, true); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  try {
    return replaced_operator_new::allocate(size, false);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  try {
    return replaced_operator_new::allocate(size, true);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
#pragma GCC diagnostic pop
