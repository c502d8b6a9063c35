// The host's windows and message loop for tests: windows of this process in the window
// layer (main window, tool windows, visible or hidden) and pumping for a given time, as
// the host's loop would while the user waits.
#include "platform/host-api/ruby/standin_classes.h"

#include <unistd.h>

#include "platform/window-system/window_system.h"

namespace {

KeloWindowHandle handleOf(VALUE window) { return NIL_P(window) ? 0 : NUM2ULL(window); }

// add_window(tool: false, visible: true, owner: nil, pid: Process.pid): a top-level window;
// returns its handle.
VALUE addWindow(int argc, VALUE *argv, VALUE) {
  VALUE options = Qnil;
  rb_scan_args(argc, argv, ":", &options);
  ID keys[4] = {rb_intern("tool"), rb_intern("visible"), rb_intern("owner"), rb_intern("pid")};
  VALUE values[4] = {Qundef, Qundef, Qundef, Qundef};
  if (!NIL_P(options)) rb_get_kwargs(options, keys, 0, 4, values);
  const uint32_t pid = values[3] == Qundef ? static_cast<uint32_t>(getpid()) : NUM2UINT(values[3]);
  const KeloWindowHandle window = keloWindowCreate(pid, 0);
  if (values[0] != Qundef && RTEST(values[0])) keloWindowSetToolWindow(window, 1);
  if (values[1] != Qundef && !RTEST(values[1])) keloWindowShow(window, 0);
  if (values[2] != Qundef) keloWindowSetOwner(window, handleOf(values[2]));
  return ULL2NUM(window);
}

VALUE removeWindow(VALUE, VALUE window) {
  keloWindowDestroy(handleOf(window));
  return Qnil;
}

VALUE isVisible(VALUE, VALUE window) { return keloWindowIsVisible(handleOf(window)) ? Qtrue : Qfalse; }

VALUE foregroundWindow(VALUE) {
  const KeloWindowHandle window = keloWindowForeground();
  return window == 0 ? Qnil : ULL2NUM(window);
}

VALUE setForegroundWindow(VALUE, VALUE window) {
  keloWindowSetForeground(handleOf(window));
  return Qnil;
}

// minimize(window, flag): what the window manager reports when the user minimizes or
// restores a window.
VALUE minimize(VALUE, VALUE window, VALUE flag) {
  const KeloWindowHandle w = handleOf(window);
  keloWindowSetMinimized(w, RTEST(flag) ? 1 : 0);
  keloWindowDeliverEvent(RTEST(flag) ? KELO_WINDOW_EVENT_MINIMIZESTART : KELO_WINDOW_EVENT_MINIMIZEEND, w);
  return Qnil;
}

// pump(seconds): the host's message loop for that long, serving the main thread's timers.
VALUE pump(VALUE, VALUE seconds) {
  const double total = NUM2DBL(seconds);
  const VALUE clock = rb_const_get(rb_mProcess, rb_intern("CLOCK_MONOTONIC"));
  const ID clockGettime = rb_intern("clock_gettime");
  const double start = NUM2DBL(rb_funcall(rb_mProcess, clockGettime, 1, clock));
  for (;;) {
    keloWindowPump();
    if (NUM2DBL(rb_funcall(rb_mProcess, clockGettime, 1, clock)) - start >= total) break;
    rb_thread_wait_for(rb_time_interval(rb_float_new(0.005)));
  }
  return Qnil;
}

VALUE pumpCount(VALUE) { return ULL2NUM(keloWindowPumpCount()); }

} // namespace

void defineStandinWindows(VALUE standin) {
  rb_define_module_function(standin, "add_window", RUBY_METHOD_FUNC(addWindow), -1);
  rb_define_module_function(standin, "remove_window", RUBY_METHOD_FUNC(removeWindow), 1);
  rb_define_module_function(standin, "window_visible?", RUBY_METHOD_FUNC(isVisible), 1);
  rb_define_module_function(standin, "foreground_window", RUBY_METHOD_FUNC(foregroundWindow), 0);
  rb_define_module_function(standin, "foreground_window=", RUBY_METHOD_FUNC(setForegroundWindow), 1);
  rb_define_module_function(standin, "minimize", RUBY_METHOD_FUNC(minimize), 2);
  rb_define_module_function(standin, "pump", RUBY_METHOD_FUNC(pump), 1);
  rb_define_module_function(standin, "pump_count", RUBY_METHOD_FUNC(pumpCount), 0);
}
