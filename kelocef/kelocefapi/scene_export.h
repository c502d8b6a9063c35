#pragma once

#include <cstdint>
#include <string>

#include "sdk/plugin.h"

namespace Kelo {
class KeloRenderer;
}

// Turning a scene of text-valued plugins into plugins of a renderer: what the host does
// before every render and what the previews do with their private scene.
namespace KeloCef {

class PluginRecord;
class Scene;

// Distributed-rendering hosts, render elements from the channel switches, every plugin
// not marked no-export with its parameters, then the forced settings. Nothing without a
// scene or a renderer.
void exportSceneToRenderer(Scene *scene, Kelo::KeloRenderer *renderer);
// Before a render: the scene's files relinked from its search folders (depth 3, events
// on), then the export. Nothing at all without a scene or a renderer.
void setupSceneRender(Scene *scene, Kelo::KeloRenderer *renderer);
// The named plugin's reference closure, one plugin after another; false when the closure
// is empty or any plugin gave no renderer plugin (the others are still exported).
bool exportPluginClosureToRenderer(Scene *scene, Kelo::KeloRenderer *renderer, const std::string &name);
// The plugin (found by name or created) with the missing plugins of its reference
// closure created empty and every parameter set; the invalid plugin for a no-export
// plugin or when it cannot be made.
Kelo::Plugin exportPluginToRenderer(PluginRecord *record, Scene *scene, Kelo::KeloRenderer *renderer);
// One property of a renderer plugin from its text form, converted by the property's type.
bool setRenderParamFromText(Scene *scene, Kelo::KeloRenderer *renderer, const Kelo::Plugin &plugin,
                            const std::string &name, const std::string &value);

// List properties from a list text "List(a, b, ...)": integers (items that are not
// integers left out) or texts, set as one value list; no items sets nothing and succeeds.
bool setIntListFromText(const std::string &list, const Kelo::Plugin &plugin, const std::string &name);
bool setStringListFromText(const std::string &list, const Kelo::Plugin &plugin, const std::string &name);

// A render element of the type, made when the renderer has none.
void ensureRenderElement(int32_t type, Kelo::KeloRenderer *renderer);
// One render element per channel switch of the scene's "/SettingsKFBChannels" that is on.
void setupRenderElements(PluginRecord *channels, Kelo::KeloRenderer *renderer);

} // namespace KeloCef
