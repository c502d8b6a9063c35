#pragma once

// Gradient noise over 3D space: a smooth function that is 0 at every lattice point of the
// shifted input and lies roughly within [-1, 1]. The table is built at the first call
// (without a lock: the scene language is single-threaded).

#include "scenelang/vector.h"

namespace KUtils {

float gradientNoise(const Vector &v);

} // namespace KUtils
