#pragma once
// The objects the host's C interface hands out and the caller releases: texts, typed values and
// the UV and mesh helpers of a face.

#include <algorithm>
#include <string>
#include <vector>

#include "platform/host-api/host_model.h"

namespace host_standin {

struct StringObject {
    std::string text;
};

struct TypedValueObject {
    TypedValue value;
};

struct UVHelperObject {
    Face *face = nullptr;
    bool front = true, back = true;
};

// A copy of the face's triangulation as it stood when the helper was made.
struct MeshHelperObject {
    FaceMesh mesh;
};

// Copies min(len, available) items to `out` and reports how many were written.
template <class T, class Src, class Conv>
SUResult copyOut(const std::vector<Src> &src, size_t available, size_t len, T *out, size_t *count,
                 Conv conv) {
    if (!out || !count) return SU_ERROR_NULL_POINTER_OUTPUT;
    size_t n = std::min({len, available, src.size()});
    for (size_t i = 0; i < n; ++i)
        out[i] = conv(src[i]);
    *count = n;
    return SU_ERROR_NONE;
}

} // namespace host_standin
