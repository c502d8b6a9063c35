/*
 * Every overload passes its reference and the host's matching release function to one template,
 * which makes the null checks for all.
 */
#include "plugin/host_handles.h"

namespace KeloPlugin {

namespace {

template <class Ref> void releaseWhenSet(Ref *ref, SUResult (*release)(Ref *)) {
  // A null address is accepted too, not just an unset reference.
  if (ref && ref->ptr) release(ref);
}

} // namespace

void releaseHostHandle(SUStringRef *ref) { releaseWhenSet(ref, SUStringRelease); }
void releaseHostHandle(SUTypedValueRef *ref) { releaseWhenSet(ref, SUTypedValueRelease); }
void releaseHostHandle(SUUVHelperRef *ref) { releaseWhenSet(ref, SUUVHelperRelease); }
void releaseHostHandle(SUMeshHelperRef *ref) { releaseWhenSet(ref, SUMeshHelperRelease); }

} // namespace KeloPlugin
