#pragma once

#include <ruby.h>

#include <cxxabi.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <new>
#include <stdexcept>
#include <utility>

// Ruby calls made while C++ objects are alive: a raise inside runs under rb_protect and
// comes out as a C++ exception, so that the C++ objects are destroyed on the way out; the
// module function then passes the error on with rethrowRubyError once nothing of C++ is
// left on its stack.
namespace KeloPlugin {

// Ruby raises with a jump the address sanitizer does not see: the frames it leaves keep
// their poisoned red zones, and when the interpreter later puts its own buffers in that
// stack memory, the sanitizer's checks of library calls report overflows that are not
// there (or stop on a frame they cannot read). A native function's Ruby calls may raise
// through the boundary's frames below, which hold nothing with a destructor (so leaving
// them by a jump is well defined); they are built without red zones. The wrapped function
// is not inlined into them and keeps its own checks.
#define KELO_NO_STACK_REDZONES __attribute__((no_sanitize_address))

// A native function may raise itself (a type check, a conversion) from a frame that has
// red zones, and a Ruby block may raise out of frames of ours further down. The jump
// leaves their red zones poisoned in the stack below the frame Ruby goes on from, where
// the next native call's frames then lie: the sanitizer reports a write into a frame of
// its own. Every native call therefore clears the stack below its entry of what such a
// jump left; nothing of this thread lives there, and the frames it goes on to make get
// their red zones anew.
#if defined(__SANITIZE_ADDRESS__)
KELO_NO_STACK_REDZONES inline void clearRedZonesLeftBelow() {
  // Deeper than any chain of our frames between two native calls.
  constexpr size_t kDepth = 256 * 1024;
  char *const here = static_cast<char *>(__builtin_frame_address(0));
  ASAN_UNPOISON_MEMORY_REGION(here - kDepth, kDepth);
}
#else
inline void clearRedZonesLeftBelow() {}
#endif

struct RubyError {
  int state;
};

// Runs the event blocks that were held back while this thread held a scene for native code
// (KeloCef::SceneHold), once it holds none. Every native function calls it when it returns,
// and when it starts for the blocks of a call that ended with an error.
void runHeldBackEvents();

// Runs f (a callable returning VALUE, which must own no C++ object itself) under
// rb_protect; throws RubyError when it raised.
template <class F> VALUE protectRuby(F &&f) {
  int state = 0;
  const VALUE result =
      rb_protect([](VALUE data) -> VALUE { return (*reinterpret_cast<std::remove_reference_t<F> *>(data))(); },
                 reinterpret_cast<VALUE>(&f), &state);
  if (state != 0) throw RubyError{state};
  return result;
}

inline VALUE protectedCall(VALUE receiver, const char *method, int argc = 0, const VALUE *argv = nullptr) {
  return protectRuby([&] { return rb_funcallv(receiver, rb_intern(method), argc, argv); });
}

// Runs body (which may own C++ objects and throw RubyError or any C++ exception) and turns
// what it threw into the Ruby error after the body's objects are gone: no C++ exception may
// unwind through the interpreter's frames, which would end the host. Sizes the library
// cannot hold read as Ruby's own errors for them (NoMemoryError, ArgumentError "size too
// big", RangeError).
template <class F> KELO_NO_STACK_REDZONES VALUE rubyBoundary(F &&body) {
  int state = 0;
  VALUE error = Qnil;
  const char *failure = nullptr;
  VALUE result = Qnil;
  try {
    result = body();
  } catch (const RubyError &e) {
    state = e.state;
  } catch (abi::__forced_unwind &) {
    throw; // thread cancellation must go on unwinding
  } catch (const std::bad_alloc &) {
    error = rb_eNoMemError;
    failure = "failed to allocate memory";
  } catch (const std::length_error &) {
    error = rb_eArgError;
    failure = "size too big";
  } catch (const std::out_of_range &) {
    error = rb_eRangeError;
    failure = "value out of range";
  } catch (...) {
    error = rb_eStandardError;
    failure = "internal error";
  }
  if (state != 0) rb_jump_tag(state);
  if (failure != nullptr) rb_raise(error, "%s", failure);
  return result;
}

// The function that runs F inside rubyBoundary, with F's own parameters: every native
// method, module function and allocator is registered through it.
template <auto F> struct Guarded;
template <class... A, VALUE (*F)(A...)> struct Guarded<F> {
  KELO_NO_STACK_REDZONES static VALUE call(A... a) {
    clearRedZonesLeftBelow();
    runHeldBackEvents();
    const VALUE result = rubyBoundary([&]() KELO_NO_STACK_REDZONES -> VALUE { return F(a...); });
    runHeldBackEvents();
    return result;
  }
};
template <auto F> constexpr auto guarded = &Guarded<F>::call;

} // namespace KeloPlugin
