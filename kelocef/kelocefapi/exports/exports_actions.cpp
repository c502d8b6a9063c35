#include "kelocef/kelocefapi/kelocef_api.h"
#include "kelocef/kelocefapi/bridge_state.h"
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

KELOCEF_API void KeloCef_windowLoadURL(const char *window, const char *url) { post("windowLoadURL", {window, url}); }

KELOCEF_API void KeloCef_windowShow(const char *window) { post("windowShow", {window}); }

KELOCEF_API void KeloCef_windowShowInactive(const char *window) { post("windowShowInactive", {window}); }

KELOCEF_API void KeloCef_windowHide(const char *window) { post("windowHide", {window}); }

KELOCEF_API void KeloCef_windowSendMessage(const char *window, const char *message, const char *payload) {
  post("windowSendMessage", {window, message, payload});
}

KELOCEF_API void KeloCef_windowShowDevTools(const char *window) { post("showDevTools", {window}); }

KELOCEF_API bool KeloCef_sceneSelectPlugin(const char *pluginName) {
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
}

KELOCEF_API void KeloCef_refreshUI() { KeloCef::postBridgeActionReplacing(KeloCef::Message{"refreshUI", {}}); }
