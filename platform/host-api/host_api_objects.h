#pragma once
// The objects the host's C interface hands out and the caller releases: texts, typed values and
// the UV and mesh helpers of a face.

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/host-api/host_model.h"

namespace host_standin {

// How many objects of a kind are alive, so that tests see whether a caller released every
// object it was handed (a member of the object, so the objects stay plain aggregates).
template <class Kind> struct LiveCount {
  static inline std::atomic<size_t> alive{0};
  LiveCount() { ++alive; }
  LiveCount(const LiveCount &) { ++alive; }
  LiveCount &operator=(const LiveCount &) = default;
  ~LiveCount() { --alive; }
};

// Release calls refused because the reference was unset.
inline std::atomic<size_t> refusedReleases{0};

struct StringObject {
  std::string text;
  LiveCount<StringObject> live{};
};

struct TypedValueObject {
  TypedValue value;
  LiveCount<TypedValueObject> live{};
};

struct UVHelperObject {
  Face *face = nullptr;
  bool front = true, back = true;
  LiveCount<UVHelperObject> live{};
};

// A copy of the face's triangulation as it stood when the helper was made.
struct MeshHelperObject {
  FaceMesh mesh;
  LiveCount<MeshHelperObject> live{};
};

// The release calls' common path: refuses a null or unset reference, else deletes the object and
// unsets the reference.
template <class Object, class Ref> SUResult releaseObject(Ref *ref) {
  if (!ref || !ref->ptr) {
    ++refusedReleases;
    return ref ? SU_ERROR_INVALID_INPUT : SU_ERROR_NULL_POINTER_INPUT;
  }
  delete static_cast<Object *>(ref->ptr);
  ref->ptr = nullptr;
  return SU_ERROR_NONE;
}

// Copies min(len, available) items to `out` and reports how many were written.
template <class T, class Src, class Conv>
SUResult copyOut(const std::vector<Src> &src, size_t available, size_t len, T *out, size_t *count, Conv conv) {
  if (!out || !count) return SU_ERROR_NULL_POINTER_OUTPUT;
  size_t n = std::min({len, available, src.size()});
  for (size_t i = 0; i < n; ++i) out[i] = conv(src[i]);
  *count = n;
  return SU_ERROR_NONE;
}

} // namespace host_standin
