#pragma once

#include "platform/host-api/host_c_api.h"

// Release of the host's handles that the caller owns (texts, typed values, the UV and mesh
// helpers of a face), and a guard that releases one when its scope ends, so that every way
// out of a host read gives its handles back.
namespace KeloPlugin {

// Calls the host's release function of the kind when the reference is set; an unset
// reference is left alone. The host unsets the reference it released.
void releaseHostHandle(SUStringRef *ref);
void releaseHostHandle(SUTypedValueRef *ref);
void releaseHostHandle(SUUVHelperRef *ref);
void releaseHostHandle(SUMeshHelperRef *ref);

// Releases the reference at that address when the guard ends (whatever it holds by then).
template <class Ref> class HostHandleGuard {
public:
  explicit HostHandleGuard(Ref *ref) : ref_(ref) {}
  ~HostHandleGuard() { releaseHostHandle(ref_); }
  HostHandleGuard(const HostHandleGuard &) = delete;
  HostHandleGuard &operator=(const HostHandleGuard &) = delete;

private:
  Ref *ref_;
};

} // namespace KeloPlugin
