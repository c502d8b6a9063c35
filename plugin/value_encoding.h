#pragma once

#include <ruby.h>

#include "sdk/value_types.h"
#include "sdk/value_writer.h"

// Vectors between the renderer's single-precision form and Ruby. Renderer values go into
// the library's word arrays with Kelo::encodeValue (sdk/value_writer.h).
namespace KeloPlugin {

// x times column 0 plus y times column 1 plus z times column 2, in single precision and
// summed as (x c0 + y c1) + z c2. No offset: callers add a transform's offset themselves.
Kelo::Vector multiplyMatrixVector(const Kelo::Matrix &matrix, const Kelo::Vector &vector);

// A new Ruby Array of three Floats [x, y, z].
VALUE vectorToArray(const Kelo::Vector &vector);

// Three components in 0..1 from the run time's rand sequence (which the bridge seeds from
// the clock when it starts): the first draw gives the third component, the last the first.
Kelo::Color randomColor();

} // namespace KeloPlugin
