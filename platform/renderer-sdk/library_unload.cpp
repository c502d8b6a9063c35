#include "platform/renderer-sdk/library_object.h"

namespace KeloStandin {

namespace {

// Runs when the library is unloaded (dlclose) and at exit after the static destructors.
// Renderers go first: their runs are ended and their threads joined, and their teardown still
// logs calls and frees blocks of the allocator, which goes last and frees what its callers
// never gave back.
__attribute__((destructor)) void releaseLibraryObjects() {
  releaseRenderers();
  releaseClassCatalogue();
  releaseCallLog();
  releaseAllocatorBlocks();
}

} // namespace

} // namespace KeloStandin
