#include "plugin/kelocef_handles.h"

#include <ruby.h>
#include <ruby/thread.h>

#include <map>
#include <mutex>
#include <thread>

#include "plugin/ruby_protection.h"

namespace KeloCef {

namespace {

struct PendingLock {
  KeloCefScene scene;
  bool locked = false;
};

void *lockScene(void *data) {
  auto *pending = static_cast<PendingLock *>(data);
  keloCefApi().KeloCef_sceneLock(pending->scene);
  pending->locked = true;
  return nullptr;
}

// Nothing can wake a thread from the lock's wait: an interrupt is seen once it has the
// lock.
VALUE waitForScene(VALUE data) {
  rb_thread_call_without_gvl(lockScene, reinterpret_cast<void *>(data), nullptr, nullptr);
  return Qnil;
}

// The scenes the Ruby threads hold through SceneHolds (the holder and how many of its holds
// are open) and the scene each of them waits for. A holder is listed from the moment it has
// the lock until just before it leaves it, and a wait from just before it starts until the
// lock is had: what is listed is never more than what is held or waited for.
struct Holding {
  std::thread::id holder;
  int holds = 0;
};

struct Waits {
  std::mutex mutex;
  std::map<KeloCefScene, Holding> held;
  std::map<std::thread::id, KeloCefScene> waitingFor;

  // Whether a wait of this thread for the scene would close a circle: its holder waits,
  // directly or through other holders, for a scene this thread holds. Under the mutex.
  bool wouldCloseCircle(KeloCefScene scene, std::thread::id self) const {
    for (size_t step = 0; step <= waitingFor.size(); ++step) {
      const auto holding = held.find(scene);
      if (holding == held.end()) return false;
      if (holding->second.holder == self) return true;
      const auto waiting = waitingFor.find(holding->second.holder);
      if (waiting == waitingFor.end()) return false;
      scene = waiting->second;
    }
    return false;
  }

  void addHold(KeloCefScene scene, std::thread::id self) {
    Holding &holding = held[scene];
    holding.holder = self;
    ++holding.holds;
  }
};

// Never destroyed: holds may end while the process exits.
Waits &waits() {
  static Waits *list = new Waits;
  return *list;
}

thread_local int tNativeHolds = 0;

[[noreturn]] void raiseDeadlock() {
  KeloPlugin::protectRuby([] {
    rb_raise(rb_eThreadError, "deadlock: the Kelo::Scene this thread waits for is held by a thread that waits for a "
                              "scene this thread holds");
    return Qnil;
  });
  __builtin_unreachable(); // the raise comes out of protectRuby as RubyError
}

} // namespace

SceneHold::SceneHold(KeloCefScene scene, Kind kind) : scene_(scene), native_(kind == NativeOnly) {
  if (!ruby_native_thread_p()) {
    keloCefApi().KeloCef_sceneLock(scene_);
    if (native_) ++tNativeHolds;
    return;
  }
  const std::thread::id self = std::this_thread::get_id();
  Waits &list = waits();
  bool own = false;
  bool circle = false;
  {
    std::lock_guard<std::mutex> guard(list.mutex);
    const auto holding = list.held.find(scene_);
    own = holding != list.held.end() && holding->second.holder == self;
    circle = !own && list.wouldCloseCircle(scene_, self);
    if (!own && !circle) list.waitingFor[self] = scene_;
  }
  if (circle) raiseDeadlock();
  if (own) {
    // The lock is this thread's already: taking it again does not wait.
    keloCefApi().KeloCef_sceneLock(scene_);
    std::lock_guard<std::mutex> guard(list.mutex);
    list.addHold(scene_, self);
  } else {
    PendingLock pending{scene_};
    int state = 0;
    rb_protect(waitForScene, reinterpret_cast<VALUE>(&pending), &state);
    {
      std::lock_guard<std::mutex> guard(list.mutex);
      list.waitingFor.erase(self);
      if (state == 0) list.addHold(scene_, self);
    }
    if (state != 0) {
      held_ = false;
      if (pending.locked) keloCefApi().KeloCef_sceneUnlock(scene_);
      throw KeloPlugin::RubyError{state};
    }
  }
  listed_ = true;
  if (native_) ++tNativeHolds;
}

void SceneHold::release() {
  if (!held_) return;
  held_ = false;
  if (listed_) {
    Waits &list = waits();
    std::lock_guard<std::mutex> guard(list.mutex);
    const auto holding = list.held.find(scene_);
    if (holding != list.held.end() && --holding->second.holds <= 0) list.held.erase(holding);
  }
  keloCefApi().KeloCef_sceneUnlock(scene_);
  if (native_) --tNativeHolds;
}

bool insideNativeHold() { return tNativeHolds > 0; }

std::string StringHandle::toStdString() const {
  const char *text = keloCefApi().KeloCef_stringCStr(handle_);
  return text != nullptr ? std::string(text) : std::string();
}

void StringHandle::reset() {
  if (handle_ != nullptr) keloCefApi().KeloCef_stringDelete(handle_);
  handle_ = nullptr;
}

void StringListHandle::reset() {
  if (list_ != nullptr) keloCefApi().KeloCef_stringListDelete(list_);
  list_ = nullptr;
}

std::string pluginName(KeloCefPlugin plugin) {
  StringHandle name;
  keloCefApi().KeloCef_pluginGetName(plugin, name.get());
  return name.toStdString();
}

bool enabledDrHosts(std::string &out) {
  StringHandle hosts;
  if (!keloCefApi().KeloCef_drManagerGetEnabledHosts(hosts.get())) return false;
  out = hosts.toStdString();
  return true;
}

KeloCefScene sceneByName(const char *sceneId) { return keloCefApi().KeloCef_sceneGet(sceneId); }

} // namespace KeloCef
