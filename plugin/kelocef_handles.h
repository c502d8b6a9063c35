#pragma once

#include <string>

#include "plugin/kelocef_api_binding.h"

// Owners of the bridge library's handles, and the small text helpers built on them.
namespace KeloCef {

// A text handle made empty, filled by a getter export and deleted when the holder ends.
class StringHandle {
public:
  StringHandle() : handle_(keloCefApi().KeloCef_stringNew("")) {}
  ~StringHandle() { reset(); }
  StringHandle(const StringHandle &) = delete;
  StringHandle &operator=(const StringHandle &) = delete;

  KeloCefString get() const { return handle_; }
  std::string toStdString() const;
  void reset();

private:
  KeloCefString handle_;
};

// A list handle deleted when the holder ends.
class StringListHandle {
public:
  explicit StringListHandle(KeloCefStringList list = keloCefApi().KeloCef_stringListNew()) : list_(list) {}
  ~StringListHandle() { reset(); }
  StringListHandle(const StringListHandle &) = delete;
  StringListHandle &operator=(const StringListHandle &) = delete;

  KeloCefStringList get() const { return list_; }
  KeloCefStringList release() {
    KeloCefStringList list = list_;
    list_ = nullptr;
    return list;
  }
  void reset();

private:
  KeloCefStringList list_;
};

// The active scene while the holder lives; scenes belong to the library, so ending the
// holder only forgets it.
class ActiveScene {
public:
  ActiveScene() : scene_(keloCefApi().KeloCef_sceneGetActive()) {}
  KeloCefScene get() const { return scene_; }

private:
  KeloCefScene scene_;
};

// Holds a scene's lock while it lives. A plugin handle is the library's record itself,
// which the interface application's requests may delete as soon as the lock is free: a
// stretch that looks a plugin up and uses its handle holds the lock from the lookup to
// the last use. Only native code runs inside it (a Ruby raise would jump over the unlock),
// but for a walk's block, which runs under the lock of the walk's own hold.
//
// A Ruby thread waits for the lock with Ruby's own lock (the GVL) left: the thread that
// holds the scene may be another Ruby thread, in a walk's block that sleeps or was
// switched out, and it needs that lock to go on. So every call of the bridge that takes a
// scene's lock is made under a hold of that scene, taken before the texts of Ruby strings
// are read (other threads run while it waits). An interrupt of the waiting thread (an
// exception raised into it, its end) is thrown as KeloPlugin::RubyError, without the lock,
// for the method's boundary to pass on.
//
// Ruby threads may take several scenes in any order (a walk's block walks another scene),
// so two of them can each hold a scene the other waits for. A thread that would close
// such a circle of waits gets a ThreadError instead of waiting (thrown the same way), so
// that its frames give their scenes back and the others go on. The threads of the bridge
// take no part: they hold one scene at a time and wait for no Ruby thread meanwhile.
//
// Event blocks that the bridge raises on the main thread while it holds a scene for native
// code run once the native call is over (KeloPlugin::runHeldBackEvents): a block run inside
// such a stretch could delete what the stretch goes on to use, or switch fibers and keep
// the scene held for as long as its fiber stays away. A walk's own hold does not count:
// its block is Ruby code already.
class SceneHold {
public:
  enum Kind { NativeOnly, Walk };
  explicit SceneHold(KeloCefScene scene, Kind kind = NativeOnly);
  ~SceneHold() { release(); }
  SceneHold(const SceneHold &) = delete;
  SceneHold &operator=(const SceneHold &) = delete;

  // Leaves the lock before the holder ends (a walk whose fiber was left gives it back);
  // the end then leaves nothing. On the thread that took it.
  void release();

private:
  KeloCefScene scene_;
  bool native_;
  bool held_ = true;
  // Whether this hold is listed among the Ruby threads' holds.
  bool listed_ = false;
};

// Whether this thread is inside a SceneHold of native code (a NativeOnly hold).
bool insideNativeHold();

// The plugin's name as an owned text (under a SceneHold of its scene).
std::string pluginName(KeloCefPlugin plugin);
// The enabled distributed-rendering hosts into out (untouched and false when the
// library has none to give).
bool enabledDrHosts(std::string &out);
// The scene of that id, or null.
KeloCefScene sceneByName(const char *sceneId);

} // namespace KeloCef
