#pragma once

#include <ruby.h>

#include <utility>

// Ruby calls made while C++ objects are alive: a raise inside runs under rb_protect and
// comes out as a C++ exception, so that the C++ objects are destroyed on the way out; the
// module function then passes the error on with rethrowRubyError once nothing of C++ is
// left on its stack.
namespace KeloPlugin {

struct RubyError {
  int state;
};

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

// Runs body (which may own C++ objects and throw RubyError or std::exception) and turns
// what it threw into the Ruby error after the body's objects are gone.
template <class F> VALUE rubyBoundary(F &&body) {
  int state = 0;
  const char *failure = nullptr;
  VALUE result = Qnil;
  try {
    result = body();
  } catch (const RubyError &e) {
    state = e.state;
  } catch (const std::bad_alloc &) {
    failure = "out of memory";
  } catch (const std::exception &) {
    failure = "internal error";
  }
  if (state != 0) rb_jump_tag(state);
  if (failure != nullptr) rb_raise(rb_eStandardError, "%s", failure);
  return result;
}

} // namespace KeloPlugin
