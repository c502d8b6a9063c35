#pragma once

#include <ruby.h>

#include "kelocef/kelocefapi/zoui_event_handler.h"
#include "plugin/event_poller.h"

// The Ruby side of the event bridge: the callbacks that run Ruby blocks on the main
// thread, the handler objects the bridge library calls, Kelo::Callback and Kelo.on.
namespace KeloCef {

// Runs target.call(*event arguments) on the main thread; an exception is printed, not
// propagated. The argument list (a bridge list handle) is owned.
class RubyProcCallback : public WaitableCallback {
public:
  RubyProcCallback(VALUE target, KeloCefStringList args);
  ~RubyProcCallback() override;
  void call() override;
  size_t heldBytes() const override { return heldBytes_; }
  KeloCefStringList arguments() const { return args_; }

protected:
  VALUE argumentArray(VALUE first, bool withFirst) const;

  VALUE target_;
  KeloCefStringList args_;
  size_t heldBytes_ = 0;
};

// Runs every subscription of Kelo::CALLBACKS under the event's Symbol with the value
// first, then the event's texts. The value stays protected until the call is over, or until
// the callback is deleted unrun (the pending events cleared). Deleted on a Ruby thread.
class RubySymbolCallback : public RubyProcCallback {
public:
  RubySymbolCallback(const char *eventName, VALUE value, KeloCefStringList args)
      : RubyProcCallback(Qnil, args), eventName_(eventName), value_(value) {}
  ~RubySymbolCallback() override;
  void call() override;
  // For a callback that will never run (main thread): lets the value go unprotected.
  void discard();

private:
  const char *eventName_;
  VALUE value_;
};

// The handler registered with the bridge for one Kelo.on subscription.
class SceneEventCallback : public zoui::EventHandler {
public:
  explicit SceneEventCallback(VALUE callbackObject);
  ~SceneEventCallback() override;
  void handle(KeloCefStringList *eventArgs, bool wait) override;
  void respond() override;

private:
  VALUE callbackObject_;
};

// Prints the handler, the exception's message and its backtrace with the run time's puts.
void printCallbackError(VALUE target, VALUE exception);

// Kelo::GC_PROTECT: values that native code keeps while an event or a job is pending. The
// same value may be kept by several pending events at once (one block for two previews):
// it stays in GC_PROTECT until the last of them lets it go.
void protectValue(VALUE value);
void unprotectValue(VALUE value);
void releaseProtected(VALUE *slot);

// The renderer events that carry no data of their own: each posts a RubySymbolCallback
// of its name with the value nil.
void postRendererEvent(const char *eventName);

} // namespace KeloCef

namespace KeloPlugin {

// Defines Kelo::Callback with its methods (start-up order, step 4).
void defineCallbackClass(VALUE keloModule);

// Module functions.
VALUE on(VALUE self, VALUE name);
VALUE clearPendingEvents(VALUE self);
VALUE sendPendingEvents(VALUE self);

} // namespace KeloPlugin
