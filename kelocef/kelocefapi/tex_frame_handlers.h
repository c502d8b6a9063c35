#pragma once

#include <string>

// Frame parameters: the interface application edits some parameters as a frame of a
// colour or a number, an optional texture, its multiplier and an on switch, all kept in
// the plugin's user data. The renderer needs one texture that combines them, so after
// every change of a plugin its frame textures are rebuilt and the parameters pointed
// at them. The descriptions mark frame parameters with the handler
// "ColorTexFrameHandler" or "FloatTexFrameHandler".

namespace KeloCef {

class PluginContainer;
class PluginRecord;

// Rebuilds every frame of the plugin, in parameter order; false when it is absent.
bool applyFrameHandlers(PluginContainer &container, const std::string &pluginName);

// Rebuilds the frame of one parameter; false when the plugin or parameter is absent or
// the frame's user data is incomplete (reported on the debugger output).
bool updateTexFrame(PluginContainer &container, const std::string &pluginName, const std::string &paramName);

// The plugin of that name when it has that class; otherwise one made anew with that
// class and the type "texture". Null when it cannot be made.
PluginRecord *ensureTexture(PluginContainer &container, const std::string &name, const std::string &className);

} // namespace KeloCef
