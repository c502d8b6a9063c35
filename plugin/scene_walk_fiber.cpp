#include "plugin/scene_walk_fiber.h"

#include <cstring>
#include <vector>

#include "plugin/kelocef_api_binding.h"
#include "plugin/ruby_protection.h"

namespace KeloPlugin {

namespace {

// A fiber's walks that were given back while it was away and have not ended yet. Kept in
// the fiber's own local storage, so it goes with the fiber (an enumerator that is never
// asked again leaves nothing behind).
struct FiberMarks {
  int pendingGivenBack;
};

const rb_data_type_t fiberMarksType = {
    "Kelo::SceneWalkMarks", {nullptr, RUBY_TYPED_DEFAULT_FREE, nullptr, nullptr, {nullptr}}, nullptr, nullptr, 0};

ID marksKey() { return rb_intern("__kelo_scene_walks__"); }

// The walks armed on this thread, innermost last (Ruby threads are native threads, and a
// fiber never moves to another thread).
thread_local std::vector<SceneWalkFiber *> tArmed;
// Whether a fiber of this thread ever had marks: the others' switches look for none.
thread_local bool tMarksMade = false;

// The fibers of armed walks, one entry per walk. An armed walk's frame lies in its fiber's
// stack, which the hook reads: the fiber stays until the walk is disarmed or given back.
std::vector<VALUE> &pinnedFibers() {
  static std::vector<VALUE> fibers;
  return fibers;
}

void markPinnedFibers(void *) {
  for (VALUE fiber : pinnedFibers()) rb_gc_mark(fiber);
}

const rb_data_type_t pinsType = {
    "Kelo::SceneWalkPins", {markPinnedFibers, nullptr, nullptr, nullptr, {nullptr}}, nullptr, nullptr, 0};

template <class T> void eraseLast(std::vector<T> &items, T item) {
  for (size_t i = items.size(); i-- > 0;) {
    if (items[i] == item) {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

// Fiber#to_s as it was when the first walk began (scripts may redefine the method), and
// FiberError.
VALUE gFiberToS = Qnil;
VALUE gFiberError = Qnil;
// The class of the marks: anonymous and without an allocator, so that a script that finds
// them among the fiber's locals cannot copy one into an object without its record.
VALUE gMarksClass = Qnil;
bool gHookAdded = false;

// Entered from the interpreter like a native method, in the stack of the fiber switched to,
// where frames of ours that a raise jumped over may have left their red zones: cleared
// first, as every native method does.
KELO_NO_STACK_REDZONES void onFiberSwitch(rb_event_flag_t, VALUE, VALUE, ID, VALUE) {
  clearRedZonesLeftBelow();
  SceneWalkFiber::fiberSwitched();
}

// Once per process: what the hook needs, then the hook itself. It stays for the life of the
// process: a walk given back stays pending until its fiber is resumed, which may never
// happen, and one hook for all threads is never more than one.
VALUE startWalkFibers(VALUE) {
  if (gHookAdded) return Qnil;
  if (NIL_P(gFiberError)) {
    rb_gc_register_address(&gFiberError);
    gFiberError = rb_path2class("FiberError");
  }
  if (NIL_P(gMarksClass)) {
    const VALUE klass = rb_class_new(rb_cObject);
    rb_undef_alloc_func(klass);
    rb_gc_register_mark_object(klass);
    gMarksClass = klass;
  }
  if (NIL_P(gFiberToS)) {
    const VALUE fiberClass = rb_path2class("Fiber");
    const VALUE toS = rb_funcall(fiberClass, rb_intern("instance_method"), 1, ID2SYM(rb_intern("to_s")));
    rb_gc_register_address(&gFiberToS);
    gFiberToS = toS;
  }
  rb_gc_register_mark_object(TypedData_Wrap_Struct(0, &pinsType, nullptr));
  rb_add_event_hook(onFiberSwitch, RUBY_EVENT_FIBER_SWITCH, Qnil);
  gHookAdded = true;
  return Qnil;
}

// The running fiber's marks; made when make is set (allocates), else null when it has none.
// Null also where they cannot be kept: a frozen thread takes no locals.
FiberMarks *currentMarks(bool make, VALUE *object = nullptr) {
  const VALUE thread = rb_thread_current();
  VALUE marks = rb_thread_local_aref(thread, marksKey());
  if (!rb_typeddata_is_kind_of(marks, &fiberMarksType)) {
    if (!make || OBJ_FROZEN(thread)) return nullptr;
    FiberMarks *made = nullptr;
    marks = TypedData_Make_Struct(gMarksClass, FiberMarks, &fiberMarksType, made);
    made->pendingGivenBack = 0;
    rb_thread_local_aset(thread, marksKey(), marks);
    tMarksMade = true;
  }
  if (object != nullptr) *object = marks;
  return static_cast<FiberMarks *>(RTYPEDDATA_DATA(marks));
}

VALUE fiberText(VALUE fiber) { return rb_funcall(gFiberToS, rb_intern("bind_call"), 1, fiber); }

// Whether the fiber waits for a fiber it resumed. Ruby tells it only in the fiber's
// description ("suspended by resuming"); a description that does not read so counts as
// left, which gives the walk's holds back (the safe side). What interrupted the call is
// left in state for the caller to pass on.
bool waitsForResumed(VALUE fiber, int &state) {
  const VALUE text = rb_protect(fiberText, fiber, &state);
  if (state != 0 || !RB_TYPE_P(text, T_STRING)) return false;
  static const char kWaiting[] = "by resuming)";
  return memmem(RSTRING_PTR(text), static_cast<size_t>(RSTRING_LEN(text)), kWaiting, sizeof kWaiting - 1) != nullptr;
}

} // namespace

SceneWalkFiber::SceneWalkFiber() {
  FiberMarks *marks = nullptr;
  protectRuby([&] {
    startWalkFibers(Qnil);
    fiber_ = rb_fiber_current();
    VALUE object = Qnil;
    marks = currentMarks(true, &object);
    marksObject_ = object;
    return Qnil;
  });
  // Without marks the walk still ends once its block comes back, only not at the resumption.
  pendingGivenBack_ = marks != nullptr ? &marks->pendingGivenBack : &unmarkedGivenBack_;
  // Room for arm, which runs under the hold and must not fail.
  tArmed.reserve(tArmed.size() + 1);
  pinnedFibers().push_back(fiber_);
  pinned_ = true;
}

SceneWalkFiber::~SceneWalkFiber() { disarm(); }

void SceneWalkFiber::arm(KeloCef::SceneHold &hold, KeloCefSceneIterator &begin, KeloCefSceneIterator &end) {
  hold_ = &hold;
  begin_ = &begin;
  end_ = &end;
  tArmed.push_back(this);
  armed_ = true;
}

void SceneWalkFiber::unregister() {
  if (armed_) eraseLast(tArmed, this);
  armed_ = false;
  if (pinned_) eraseLast(pinnedFibers(), fiber_);
  pinned_ = false;
}

void SceneWalkFiber::disarm() {
  unregister();
  // This walk has ended: its fiber's resumption no longer has a walk to end.
  if (givenBack_ && pendingGivenBack_ != nullptr && *pendingGivenBack_ > 0) --*pendingGivenBack_;
  pendingGivenBack_ = nullptr;
}

void SceneWalkFiber::giveBack() {
  const KeloCefApi &bridge = keloCefApi();
  // The iterators hold the lock as well.
  for (KeloCefSceneIterator *it : {begin_, end_}) {
    if (*it != nullptr) bridge.KeloCef_sceneIteratorDelete(*it);
    *it = nullptr;
  }
  hold_->release();
  givenBack_ = true;
  ++*pendingGivenBack_;
  unregister();
}

void SceneWalkFiber::raiseGivenBack() {
  rb_raise(gFiberError, "the walk of a Kelo::Scene ended: its fiber was switched away from while the walk held the "
                        "scene, so the scene was given back (a walk runs whole in the fiber that began it, not as an "
                        "external enumerator or across Fiber.yield)");
}

// Runs after every fiber switch, in the fiber switched to. Walks armed in another fiber
// that does not wait for this one give their holds back; when the fiber switched to has
// walks given back, it goes on with the error.
void SceneWalkFiber::fiberSwitched() {
  int interrupted = 0;
  if (!tArmed.empty()) {
    const VALUE current = rb_fiber_current();
    for (size_t i = tArmed.size(); i-- > 0;) {
      if (i >= tArmed.size()) continue;
      SceneWalkFiber *walk = tArmed[i];
      if (walk->fiber_ == current) continue;
      int state = 0;
      if (waitsForResumed(walk->fiber_, state)) continue;
      if (interrupted == 0) interrupted = state;
      walk->giveBack();
    }
  }
  if (interrupted != 0) rb_jump_tag(interrupted);
  if (!tMarksMade) return;
  const FiberMarks *marks = currentMarks(false);
  if (marks != nullptr && marks->pendingGivenBack > 0) raiseGivenBack();
}

} // namespace KeloPlugin
