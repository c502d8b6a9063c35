#pragma once

// Facts about render element types: their default names and the kind of data an element
// carries (1 one float per pixel, 2 a vector, 3 a colour with alpha, 4 an integer id).

#include <cstdint>
#include <string>

namespace KeloStandin {

class RenderElements {
public:
  static std::string defaultName(int32_t type);
  static int32_t dataKind(int32_t type);
  // Floats per pixel of the element's data.
  static int32_t channels(int32_t type);
};

} // namespace KeloStandin
