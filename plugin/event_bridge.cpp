#include "plugin/event_bridge.h"
#include "plugin/ruby_protection.h"

#include <cstring>
#include <deque>

#include "plugin/kelocef_api_binding.h"
#include "plugin/kelocef_handles.h"
#include "plugin/plugin_state.h"
#include "plugin/ruby_records.h"
#include "plugin/ruby_values.h"

namespace KeloCef {

namespace {

// Ruby work done from native callbacks runs under rb_protect: the callbacks are reached
// from the window layer's pump and from the bridge's calls, where no Ruby exception may
// unwind.
template <typename F> void runProtected(F &work) {
  int state = 0;
  rb_protect(
      [](VALUE data) -> VALUE {
        return KeloPlugin::rubyBoundary([&]() -> VALUE {
          (*reinterpret_cast<F *>(data))();
          return Qnil;
        });
      },
      reinterpret_cast<VALUE>(&work), &state);
  if (state != 0) rb_set_errinfo(Qnil);
}

struct PublicCall {
  VALUE target;
  VALUE args;
};

VALUE callPublic(VALUE data) {
  const PublicCall *call = reinterpret_cast<const PublicCall *>(data);
  return rb_funcallv_public(call->target, rb_intern("call"), static_cast<int>(RARRAY_LEN(call->args)),
                            RARRAY_CONST_PTR(call->args));
}

// Calls target.call(*args); an exception is printed and swallowed.
void callCatching(VALUE target, VALUE args) {
  PublicCall call{target, args};
  int state = 0;
  rb_protect(callPublic, reinterpret_cast<VALUE>(&call), &state);
  if (state != 0) {
    const VALUE exception = rb_errinfo();
    rb_set_errinfo(Qnil);
    printCallbackError(target, exception);
  }
  RB_GC_GUARD(args);
}

VALUE gcProtectHash() { return rb_const_get(KeloPlugin::pluginState().keloModule, rb_intern("GC_PROTECT")); }

// Event blocks of the main thread held back until it holds no scene for native code, in the
// order they were raised. Blocks raised later in the same call queue behind them, so that
// the order stays the order of the events.
thread_local std::deque<GenericCallback *> tHeldBack;

bool holdBack() { return KeloCef::insideNativeHold() || !tHeldBack.empty(); }

} // namespace

void printCallbackError(VALUE target, VALUE exception) {
  auto print = [&] {
    const VALUE kernel = rb_mKernel;
    rb_funcall(kernel, rb_intern("puts"), 1, target);
    rb_funcall(kernel, rb_intern("puts"), 1, rb_funcall(exception, rb_intern("message"), 0));
    rb_funcall(kernel, rb_intern("puts"), 1, rb_funcall(exception, rb_intern("backtrace"), 0));
  };
  runProtected(print);
}

RubyProcCallback::RubyProcCallback(VALUE target, KeloCefStringList args) : target_(target), args_(args) {
  const KeloCefApi &api = keloCefApi();
  const int64_t count = args_ != nullptr ? api.KeloCef_stringListSize(args_) : 0;
  // Each text counted with the bookkeeping of a list entry.
  for (int64_t i = 0; i < count; ++i)
    if (const char *text = api.KeloCef_stringListGetItem(args_, static_cast<int32_t>(i)))
      heldBytes_ += std::strlen(text) + 32;
}

RubyProcCallback::~RubyProcCallback() {
  if (args_ != nullptr) keloCefApi().KeloCef_stringListDelete(args_);
}

VALUE RubyProcCallback::argumentArray(VALUE first, bool withFirst) const {
  const KeloCefApi &api = keloCefApi();
  const int64_t count = args_ != nullptr ? api.KeloCef_stringListSize(args_) : 0;
  VALUE array = rb_ary_new_capa(count + (withFirst ? 1 : 0));
  if (withFirst) rb_ary_push(array, first);
  for (int64_t i = 0; i < count; ++i)
    rb_ary_push(array, KeloRuby::utf8String(api.KeloCef_stringListGetItem(args_, static_cast<int32_t>(i))));
  return array;
}

void RubyProcCallback::call() {
  if (!RTEST(target_)) return;
  auto work = [this] { callCatching(target_, argumentArray(Qnil, false)); };
  runProtected(work);
}

void RubySymbolCallback::call() {
  auto work = [this] {
    const VALUE callbacks = rb_const_get(KeloPlugin::pluginState().keloModule, rb_intern("CALLBACKS"));
    VALUE handlers = rb_check_array_type(rb_hash_aref(callbacks, KeloRuby::toSymbol(eventName_)));
    if (!NIL_P(handlers)) {
      VALUE args = argumentArray(value_, true);
      for (long i = 0; i < RARRAY_LEN(handlers); ++i) {
        target_ = rb_ary_entry(handlers, i);
        callCatching(target_, args);
      }
      RB_GC_GUARD(handlers);
    }
  };
  runProtected(work);
  target_ = Qnil;
  auto release = [this] { releaseProtected(&value_); };
  runProtected(release);
}

RubySymbolCallback::~RubySymbolCallback() {
  if (!NIL_P(value_)) discard();
}

void RubySymbolCallback::discard() {
  auto release = [this] { releaseProtected(&value_); };
  runProtected(release);
}

SceneEventCallback::SceneEventCallback(VALUE callbackObject) : callbackObject_(callbackObject) {
  eventName = keloCefApi().KeloCef_stringNew("");
  responses = keloCefApi().KeloCef_stringListNew();
}

SceneEventCallback::~SceneEventCallback() {
  keloCefApi().KeloCef_stringListDelete(responses);
  keloCefApi().KeloCef_stringDelete(eventName);
}

void SceneEventCallback::handle(KeloCefStringList *eventArgs, bool wait) {
  KeloCefStringList copy = keloCefApi().KeloCef_stringListCopy(eventArgs != nullptr ? *eventArgs : nullptr);
  SceneEventPoller &poller = getSceneEventPoller();
  // Raised on the main thread, the block would run at once: inside native code that holds
  // a scene it waits until that code is done.
  if (poller.isOwnerThread() && holdBack()) {
    tHeldBack.push_back(new RubyProcCallback(callbackObject_, copy));
    return;
  }
  postAndWait(poller, new RubyProcCallback(callbackObject_, copy), wait, true);
}

void SceneEventCallback::respond() { keloCefApi().KeloCef_eventRespond(this); }

namespace {

// How many pending events keep each value, by identity (a script's hash or eql? does not
// run, and cannot make two values one).
VALUE protectionCounts() {
  static VALUE counts = Qnil;
  if (NIL_P(counts)) {
    const VALUE made = rb_hash_new();
    rb_funcall(made, rb_intern("compare_by_identity"), 0);
    rb_gc_register_mark_object(made);
    counts = made;
  }
  return counts;
}

} // namespace

void protectValue(VALUE value) {
  const VALUE counts = protectionCounts();
  const VALUE count = rb_hash_lookup2(counts, value, INT2FIX(0));
  rb_hash_aset(counts, value, LONG2NUM(NUM2LONG(count) + 1));
  rb_hash_aset(gcProtectHash(), value, value);
}

void unprotectValue(VALUE value) {
  const VALUE counts = protectionCounts();
  const long left = NUM2LONG(rb_hash_lookup2(counts, value, INT2FIX(0))) - 1;
  if (left > 0) {
    rb_hash_aset(counts, value, LONG2NUM(left));
    return;
  }
  rb_hash_delete(counts, value);
  rb_hash_delete(gcProtectHash(), value);
}

void releaseProtected(VALUE *slot) {
  unprotectValue(*slot);
  *slot = Qnil;
}

void postRendererEvent(const char *eventName) {
  getSceneEventPoller().post(new RubySymbolCallback(eventName, Qnil, keloCefApi().KeloCef_stringListNew()));
}

} // namespace KeloCef

namespace KeloPlugin {

void runHeldBackEvents() {
  using KeloCef::tHeldBack;
  // The blocks' own native calls (Kelo::Callback#call among them) come back here: the run
  // going on in their fiber takes the next blocks in turn, so that the order stays the
  // events' order. A block that switches fibers leaves its run there; the other fibers run
  // the blocks after it meanwhile.
  thread_local VALUE runningIn = Qnil;
  if (tHeldBack.empty() || KeloCef::insideNativeHold()) return;
  const VALUE fiber = rb_fiber_current();
  if (runningIn == fiber) return;
  const VALUE outer = runningIn;
  runningIn = fiber;
  // Each block runs protected, and what it raises is printed (RubyProcCallback).
  while (!tHeldBack.empty()) {
    KeloCef::GenericCallback *next = tHeldBack.front();
    tHeldBack.pop_front();
    next->call();
    delete next;
  }
  runningIn = outer;
}

namespace {

struct CallbackRecord {
  VALUE proc = Qnil;
  VALUE event = Qnil;
  bool enabled = false;
  KeloCef::SceneEventCallback *handler = nullptr;
};

void markCallback(void *data) {
  auto *record = static_cast<CallbackRecord *>(data);
  rb_gc_mark(record->proc);
  rb_gc_mark(record->event);
}

// Only the record goes when the object does: its handler stays registered with the bridge.
const rb_data_type_t callbackType = recordType<CallbackRecord>("Kelo::Callback", markCallback);

VALUE callbackClass = Qnil;

CallbackRecord *callbackRecord(VALUE self) { return recordOf<CallbackRecord>(self, &callbackType); }

VALUE callbackInitialize(VALUE self, VALUE event, VALUE proc) {
  CallbackRecord *record = callbackRecord(self);
  record->event = event;
  record->proc = proc;
  record->enabled = true;
  record->handler = nullptr;
  return self;
}

VALUE callbackEnable(VALUE self) {
  callbackRecord(self)->enabled = true;
  return Qnil;
}

VALUE callbackDisable(VALUE self) {
  callbackRecord(self)->enabled = false;
  return Qnil;
}

VALUE callbackIsEnabled(VALUE self) { return callbackRecord(self)->enabled ? Qtrue : Qfalse; }

VALUE callbackCall(int argc, VALUE *argv, VALUE self) {
  CallbackRecord *record = callbackRecord(self);
  if (!record->enabled) return Qnil;
  return rb_funcallv_public(record->proc, rb_intern("call"), argc, argv);
}

VALUE callbackEvent(VALUE self) { return callbackRecord(self)->event; }

VALUE callbackRespond(VALUE self, VALUE array) {
  CallbackRecord *record = callbackRecord(self);
  if (rb_obj_class(array) != rb_cArray) rb_raise(rb_eStandardError, "Callback::respond expects an array of strings");
  // A callback made with Callback.new has no handler to answer through.
  if (record->handler == nullptr) return Qnil;
  const KeloCefApi &api = keloCefApi();
  api.KeloCef_stringListClear(record->handler->responses);
  for (long i = 0; i < RARRAY_LEN(array); ++i) {
    VALUE text = KeloRuby::textValue(rb_ary_entry(array, i), true);
    api.KeloCef_stringListAddItem(record->handler->responses, KeloRuby::cText(text));
    RB_GC_GUARD(text);
  }
  record->handler->respond();
  return Qnil;
}

} // namespace

void defineCallbackClass(VALUE keloModule) {
  callbackClass = rb_define_class_under(keloModule, "Callback", rb_cObject);
  rb_gc_register_mark_object(callbackClass);
  rb_define_alloc_func(callbackClass, guarded<allocateRecord<CallbackRecord, &callbackType>>);
  rb_define_method(callbackClass, "initialize", RUBY_METHOD_FUNC(guarded<callbackInitialize>), 2);
  rb_define_method(callbackClass, "enable", RUBY_METHOD_FUNC(guarded<callbackEnable>), 0);
  rb_define_method(callbackClass, "disable", RUBY_METHOD_FUNC(guarded<callbackDisable>), 0);
  rb_define_method(callbackClass, "enabled?", RUBY_METHOD_FUNC(guarded<callbackIsEnabled>), 0);
  rb_define_method(callbackClass, "call", RUBY_METHOD_FUNC(guarded<callbackCall>), -1);
  rb_define_method(callbackClass, "event", RUBY_METHOD_FUNC(guarded<callbackEvent>), 0);
  rb_define_method(callbackClass, "respond", RUBY_METHOD_FUNC(guarded<callbackRespond>), 1);
}

VALUE on(VALUE self, VALUE name) {
  const VALUE proc = rb_block_proc();
  VALUE args[2] = {name, proc};
  const VALUE callback = rb_class_new_instance(2, args, callbackClass);

  const VALUE callbacks = rb_const_get(self, rb_intern("CALLBACKS"));
  VALUE list = rb_hash_aref(callbacks, name);
  if (!RTEST(list)) {
    list = rb_ary_new();
    rb_hash_aset(callbacks, name, list);
  }
  rb_ary_push(list, callback);

  CallbackRecord *record = callbackRecord(callback);
  VALUE eventName = KeloRuby::textValue(name, true);
  // The bridge keeps the handler, and with it this object, for the life of the process:
  // marked for good, and never moved by compaction.
  rb_gc_register_mark_object(callback);
  record->handler = new KeloCef::SceneEventCallback(callback);
  keloCefApi().KeloCef_registerEvent(KeloRuby::cText(eventName), record->handler);
  RB_GC_GUARD(eventName);
  return callback;
}

VALUE clearPendingEvents(VALUE) {
  KeloCef::getSceneEventPoller().clear();
  return Qnil;
}

VALUE sendPendingEvents(VALUE) {
  KeloCef::getSceneEventPoller().tick();
  return Qnil;
}

} // namespace KeloPlugin
