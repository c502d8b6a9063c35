// The export of a scene into a renderer (it runs before every render), against the stand-in
// renderer's own loadAsText of the same plugins and values written as its scene text, in the
// same run: about 5,000 plugins. Needs the build's bin/ (the stand-in library and
// KeloPlugins.json): KELO_BIN_DIR, else the folder the build put there.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/scene_export.h"
#include "sdk/kelo_renderer.h"
#include "sdk/sdk_library.h"

namespace {

constexpr int kGroups = 1000; // five plugins each

void fillScene(KeloCef::Scene &scene) {
  for (int i = 0; i < kGroups; ++i) {
    const std::string n = std::to_string(i);
    KeloCef::PluginRecord *node = scene.newPlugin("Node", "/Node" + n, "geometry", false);
    node->params["transform"] =
        "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(" + n + ", 0, 0))";
    node->params["material"] = "/Mat" + n;
    node->params["objectID"] = n;
    KeloCef::PluginRecord *mat = scene.newPlugin("BRDFKeloMtl", "/Mat" + n, "material", false);
    mat->params["diffuse"] = "/Tex" + n;
    mat->params["reflect"] = "Color(0.5, 0.25, 0." + std::to_string(i % 10) + ")";
    mat->params["fresnel"] = "1";
    mat->params["refract_ior"] = "1.5";
    KeloCef::PluginRecord *tex = scene.newPlugin("TexBitmap", "/Tex" + n, "texture", false);
    tex->params["bitmap"] = "/Bitmap" + n;
    KeloCef::PluginRecord *bitmap = scene.newPlugin("BitmapBuffer", "/Bitmap" + n, "bitmap", false);
    bitmap->params["file"] = "/maps/wood" + n + ".png";
    bitmap->params["gamma"] = "2.2";
    KeloCef::PluginRecord *light = scene.newPlugin("LightSphere", "/Light" + n, "light", false);
    light->params["radius"] = "0." + n;
  }
}

// The same plugins and values in the stand-in's scene text: a comment line, then one
// tab-separated line per plugin (name, class, name=value...).
std::string sceneText(KeloCef::Scene &scene) {
  std::string text = "# bench\n";
  for (const auto &[name, record] : scene.plugins()) {
    text += name + "\t" + record->className;
    for (const auto &[param, value] : record->params) text += "\t" + param + "=" + value;
    text += "\n";
  }
  return text;
}

template <typename F> double bestSeconds(int runs, F &&run) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    Kelo::RendererOptions options;
    Kelo::KeloRenderer renderer(options);
    const auto start = std::chrono::steady_clock::now();
    run(renderer);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

} // namespace

int main() {
  const char *bin = std::getenv("KELO_BIN_DIR");
  const std::string folder = bin != nullptr && *bin != '\0' ? bin : KELO_BIN_DIR;
  std::unique_ptr<Kelo::SDKLibrary> slot;
  std::string error;
  if (!Kelo::bindSDKFromFolder(folder, slot, &error)) {
    std::fprintf(stderr, "cannot bind the stand-in renderer in %s: %s\n", folder.c_str(), error.c_str());
    return 1;
  }
  KeloCef::Scene scene("bench");
  fillScene(scene);
  const std::string text = sceneText(scene);
  const double exported =
      bestSeconds(5, [&](Kelo::KeloRenderer &renderer) { KeloCef::exportSceneToRenderer(&scene, &renderer); });
  const double loaded = bestSeconds(5, [&](Kelo::KeloRenderer &renderer) {
    if (Kelo::Kelo_KeloRenderer_loadAsText(renderer.getHandle(), text.c_str(), 1) != 0)
      std::fprintf(stderr, "loadAsText refused the scene text\n");
  });
  std::printf("scene export of %d plugins: exportSceneToRenderer %.1f ms, stand-in loadAsText %.1f ms, "
              "ratio %.2f\n",
              kGroups * 5, exported * 1e3, loaded * 1e3, exported / loaded);
  return 0;
}
