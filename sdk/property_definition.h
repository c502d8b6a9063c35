#pragma once

#include <cstdint>
#include <string>

namespace Kelo {

class KeloRenderer;

// One property of one plugin with the library's description of it. The
// definition value is the library's, kept unchanged (0 when it has none) and
// handed to the property-definition entry points as it stands.
class PropertyDefinition {
public:
  // Asks the library for the definition of name in className; renderer and
  // pluginId are left for the maker to set.
  PropertyDefinition(KeloRenderer *renderer, const char *className, const std::string &name);

  // The property's type code (-1 when the library does not know it) and its
  // element count (-1 when it is not a list).
  int32_t getType() const;
  int32_t getElementsCount() const;

  std::string name;
  int64_t definition = 0;
  KeloRenderer *renderer = nullptr;
  int64_t pluginId = -1;
};

} // namespace Kelo
