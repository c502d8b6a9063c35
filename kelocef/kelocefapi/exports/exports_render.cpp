#include "kelocef/kelocefapi/api_handles.h"
#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/dr_manager.h"
#include "kelocef/kelocefapi/scene_export.h"
#include "sdk/kelo_exception.h"
#include "sdk/kelo_renderer.h"

// Pushing a scene into the host's renderer before a render, and the distributed-rendering
// hosts the host reads for it. The renderer is the host's own object, built from the same
// binding source; when the renderer library is not bound (before start-up, after shutdown)
// the binding throws and the export does nothing.

KELOCEF_API void KeloCef_sceneSetupLumkitRender(KeloCefScene scene, Kelo::KeloRenderer *renderer) try {
  const KeloCef::SceneRef held = heldScene(scene);
  try {
    KeloCef::setupSceneRender(held.get(), renderer);
  } catch (const Kelo::KeloException &e) {
    KeloCef::debugLine(e.what());
  }
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_sceneSetupLumkitRender");
}

KELOCEF_API bool KeloCef_sceneSetRenderParam(KeloCefScene scene, Kelo::KeloRenderer *renderer, Kelo::Plugin *plugin,
                                             const char *name, const char *value) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || renderer == nullptr || plugin == nullptr || name == nullptr || value == nullptr) return false;
  try {
    return KeloCef::setRenderParamFromText(held.get(), renderer, *plugin, name, value);
  } catch (const Kelo::KeloException &e) {
    KeloCef::debugLine(e.what());
    return false;
  }
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneSetRenderParam");
}

// Every plugin of the closure is exported even after one fails.
KELOCEF_API bool KeloCef_sceneSetRenderPlugin(KeloCefScene scene, Kelo::KeloRenderer *renderer, const char *name) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || renderer == nullptr || name == nullptr) return false;
  try {
    return KeloCef::exportPluginClosureToRenderer(held.get(), renderer, name);
  } catch (const Kelo::KeloException &e) {
    KeloCef::debugLine(e.what());
    return false;
  }
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneSetRenderPlugin");
}

// The stored state is read on the first call, as the scene export reads it: a fresh run
// reports the mode the renderer will get.
KELOCEF_API int32_t KeloCef_drManagerGetMode() try { return KeloCef::DRManager::instance().getMode(); } catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_drManagerGetMode");
}

KELOCEF_API bool KeloCef_drManagerGetEnabledHosts(KeloCefString out) try {
  if (out == nullptr) return false;
  std::string hosts;
  if (!KeloCef::DRManager::instance().getEnabledHosts(hosts)) return false;
  out->text = hosts;
  return true;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_drManagerGetEnabledHosts");
}
