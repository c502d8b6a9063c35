#pragma once

#include <ruby.h>

#include "plugin/kelocef_handles.h"

// A walk of a scene (Kelo::Scene#each, #grep) holds the scene's lock, through its hold and
// its two iterators, while its block runs: other threads' requests for that scene wait
// until the walk ends. The lock belongs to the thread, not to the fiber the walk runs in.
// When that fiber is switched away from (the walk runs for Enumerator#next, or its block
// calls Fiber.yield), the thread goes on with code outside the walk, for as long as it likes
// (an enumerator may never be asked again), and every other thread needing the scene would
// wait for it. So the walk gives back what it holds at the switch, and when its fiber is
// resumed the walk ends with a FiberError instead of going on without the lock.
//
// A fiber that waits for a fiber it resumed (a block that calls Enumerator#next itself, or
// walks a scene through an enumerator) has not left the walk: the resumed fiber runs inside
// the block and comes back to it, so the walk keeps its holds.
namespace KeloPlugin {

class SceneWalkFiber {
public:
  // Made in the walk's fiber before the walk takes any hold: the Ruby calls it needs may
  // raise (thrown as RubyError) only here.
  SceneWalkFiber();
  ~SceneWalkFiber();
  SceneWalkFiber(const SceneWalkFiber &) = delete;
  SceneWalkFiber &operator=(const SceneWalkFiber &) = delete;

  // From now until disarm, leaving the walk's fiber releases the hold and deletes both
  // iterators (which are then null). The three live in the walk's frame.
  void arm(KeloCef::SceneHold &hold, KeloCefSceneIterator &begin, KeloCefSceneIterator &end);
  void disarm();

  // Whether the holds were given back: the walk must not go on.
  bool givenBack() const { return givenBack_; }
  [[noreturn]] static void raiseGivenBack();

  // The fiber-switch hook's work for this thread (public for the hook alone).
  static void fiberSwitched();

private:
  void giveBack();
  void unregister();

  VALUE fiber_ = Qnil;
  // The fiber's record of its walks given back, kept alive by this frame while it needs it.
  volatile VALUE marksObject_ = Qnil;
  int *pendingGivenBack_ = nullptr;
  int unmarkedGivenBack_ = 0;
  KeloCef::SceneHold *hold_ = nullptr;
  KeloCefSceneIterator *begin_ = nullptr;
  KeloCefSceneIterator *end_ = nullptr;
  bool pinned_ = false;
  bool armed_ = false;
  bool givenBack_ = false;
};

} // namespace KeloPlugin
