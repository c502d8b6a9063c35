#include "plugin/kelocef_handles.h"

#include <ruby.h>
#include <ruby/thread.h>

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

thread_local int tNativeHolds = 0;

} // namespace

SceneHold::SceneHold(KeloCefScene scene, Kind kind) : scene_(scene), native_(kind == NativeOnly) {
  if (!ruby_native_thread_p()) {
    keloCefApi().KeloCef_sceneLock(scene_);
    if (native_) ++tNativeHolds;
    return;
  }
  PendingLock pending{scene_};
  int state = 0;
  rb_protect(waitForScene, reinterpret_cast<VALUE>(&pending), &state);
  if (state != 0) {
    held_ = false;
    if (pending.locked) keloCefApi().KeloCef_sceneUnlock(scene_);
    throw KeloPlugin::RubyError{state};
  }
  if (native_) ++tNativeHolds;
}

void SceneHold::release() {
  if (!held_) return;
  held_ = false;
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
