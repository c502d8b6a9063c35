/*
 * Looks up the library's definition of a class's property once, at construction, and passes that
 * stored value to the library again for each type or count query.
 */
#include "sdk/property_definition.h"

#include "sdk/kelo_exception.h"
#include "sdk/kelo_renderer.h"
#include "sdk/sdk_library.h"

namespace Kelo {

PropertyDefinition::PropertyDefinition(KeloRenderer *r, const char *className, const std::string &propertyName)
    : name(propertyName) {
  // Checked first, because the lookup below needs the renderer's handle.
  if (r == nullptr) throw KeloException("No renderer for the property definition of " + propertyName + ".");
  definition = sdkEntry(Kelo_KeloRenderer_getPropertyDefinitionFromClass)(r->getHandle(), className, name.c_str());
}

int32_t PropertyDefinition::getType() const { return sdkEntry(Kelo_PluginUtils_getPropertyType)(definition); }

int32_t PropertyDefinition::getElementsCount() const {
  return sdkEntry(Kelo_PluginUtils_getPropertyElementsCount)(definition);
}

} // namespace Kelo
