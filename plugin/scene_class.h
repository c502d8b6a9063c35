#pragma once

#include <ruby.h>

#include "kelocef/kelocefapi/kelocef_api.h"

// The Ruby class Kelo::Scene: each object owns one scene of the bridge library (made
// under a free id, deleted by delete! or when Ruby collects the object) and turns the
// bridge's scene and plugin exports into methods on Ruby texts, hashes and the scripts'
// plugin objects (Kelo::Scene::Plugin, a class the scripts define).
namespace KeloPlugin {

// Defines the class under the module (start-up calls it in its class order) and returns it.
VALUE defineSceneClass(VALUE under, const char *name);

// The bridge scene of a Kelo::Scene object. Raises ArgumentError "invalid self" for any
// other value and the null-handle StandardError for a scene never initialised or deleted.
KeloCefScene getSceneHandle(VALUE scene);

} // namespace KeloPlugin
