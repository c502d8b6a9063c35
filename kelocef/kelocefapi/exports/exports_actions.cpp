#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/kelocef_api.h"
#include "kelocef/kelocefapi/scene_manager.h"

// Actions for the interface application: posted, never waited for, dropped while it
// has not reported back. A null text posts nothing. An action the queue has no room for
// (the interface application has stopped answering) is not sent; the reason goes to the
// debugger output.

namespace {

void post(const char *name, std::initializer_list<const char *> args) {
  KeloCef::Message action{name, {}};
  for (const char *arg : args) {
    if (arg == nullptr) return;
    action.args.emplace_back(arg);
  }
  KeloCef::postBridgeAction(action);
}

} // namespace

KELOCEF_API void KeloCef_windowLoadURL(const char *window, const char *url) try {
  post("windowLoadURL", {window, url});
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_windowLoadURL");
}

KELOCEF_API void KeloCef_windowShow(const char *window) try { post("windowShow", {window}); } catch (...) {
  KeloCef::failedAtBoundary("KeloCef_windowShow");
}

KELOCEF_API void KeloCef_windowShowInactive(const char *window) try {
  post("windowShowInactive", {window});
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_windowShowInactive");
}

KELOCEF_API void KeloCef_windowHide(const char *window) try { post("windowHide", {window}); } catch (...) {
  KeloCef::failedAtBoundary("KeloCef_windowHide");
}

KELOCEF_API void KeloCef_windowSendMessage(const char *window, const char *message, const char *payload) try {
  post("windowSendMessage", {window, message, payload});
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_windowSendMessage");
}

KELOCEF_API void KeloCef_windowShowDevTools(const char *window) try { post("showDevTools", {window}); } catch (...) {
  KeloCef::failedAtBoundary("KeloCef_windowShowDevTools");
}

KELOCEF_API bool KeloCef_sceneSelectPlugin(const char *pluginName) try {
  if (pluginName == nullptr) return false;
  KeloCef::SceneRef scene = KeloCef::KeloCef_getSceneManager().getActiveRef();
  if (!scene) return false;
  KeloCef::Message action{"selectPlugin", {}};
  {
    scene->lock();
    KeloCef::PluginRecord *plugin = scene->getPlugin(pluginName);
    if (plugin != nullptr) action.args = {plugin->name, plugin->type};
    scene->unlock();
    if (plugin == nullptr) return false;
  }
  // True also when the action is dropped for want of an interface application; false
  // when it cannot be queued.
  return KeloCef::postBridgeAction(action);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneSelectPlugin");
}

KELOCEF_API void KeloCef_refreshUI() try {
  KeloCef::postBridgeActionReplacing(KeloCef::Message{"refreshUI", {}});
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_refreshUI");
}
