#pragma once

#include <mutex>

namespace KeloStandin {

// A process-wide object of the library, made on first use and deleted when the library is
// unloaded (library_unload.cpp), so a host that loads and unloads the library leaves nothing
// behind. The holder itself is constant-initialised and has no destructor of its own: C++
// static destructors of other modules may still reach the object at exit, before the unload
// hook runs.
template <class T> class LibraryObject {
public:
  T &get() {
    std::call_once(once_, [this] { object_ = new T; });
    return *object_;
  }
  // Only from the unload hook, when no thread of the library runs any more.
  void release() {
    delete object_;
    object_ = nullptr;
  }

private:
  std::once_flag once_;
  T *object_ = nullptr;
};

// Each module's share of the unload: called in this order by the hook.
void releaseRenderers();
void releaseClassCatalogue();
void releaseCallLog();
void releaseAllocatorBlocks();

} // namespace KeloStandin
