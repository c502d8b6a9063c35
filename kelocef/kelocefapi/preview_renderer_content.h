#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sdk/plugin.h"

namespace Kelo {
class KeloRenderer;
}

// What a preview does to the plugins of its renderer beside exporting the asset: the
// built scene of the texture preview, the clean-up between two assets, and the fixes
// that make a swatch show the asset.
namespace KeloCef {

class Scene;

// The ids of the renderer's plugins of a class; of all its plugins without one.
std::vector<int64_t> rendererPluginIds(Kelo::KeloRenderer &renderer, const char *className = nullptr);
// The names of all plugins in the renderer (a plugin without a name counts as "").
std::set<std::string> rendererPluginNames(Kelo::KeloRenderer &renderer);
// Deletes every plugin whose name is not in keep.
void deletePluginsNotNamed(Kelo::KeloRenderer &renderer, const std::set<std::string> &keep);
std::vector<std::string> classPropertyNames(Kelo::KeloRenderer &renderer, const std::string &className);

// The texture preview's scene: a camera 20 units in front of a square of half size 5
// that it sees exactly, lit by a white environment, with the material "/TextureBRDF"
// whose diffuse colour the texture becomes.
void buildTexturePreviewScene(Kelo::KeloRenderer &renderer);
// The square of half size h in the xy plane: vertices, two triangles, and map channel 0
// spanning the unit square.
void setSquareMesh(const Kelo::Plugin &mesh, float halfSize);

// Points every string property (not lists) of every plugin at the file that the scene
// finds for it.
void resolveRendererFilePaths(Kelo::KeloRenderer &renderer, Scene &scene);
// Sets every map-channel property of every plugin to channel 0.
void resetMapChannels(Kelo::KeloRenderer &renderer);
// Makes the asset the material of every "Node" that has none (re-creating the node).
void giveMaterialToNodes(Kelo::KeloRenderer &renderer, const std::string &assetName);
// Deletes the plugin and makes it again with the same name, class and property values;
// the new plugin is returned (the invalid one when it could not be made).
Kelo::Plugin recreatePlugin(Kelo::KeloRenderer &renderer, const Kelo::Plugin &plugin);

} // namespace KeloCef
