/*
 * Turns a request message into its reply by looking its name up in a table whose rows hold the
 * argument count, the dependence on a scene and the routine to run. dispatchRequest is the way in:
 * it calls handleRequest and turns whatever that throws into an ":error" reply. handleRequest
 * takes a reference to the active scene, checks the count, runs the row's routine, and then raises
 * the request's own name as an event. The routines trust those checks: they read their arguments
 * by index and use the scene pointer without testing either, unless their row leaves that check
 * out.
 */
#include "kelocef/kelocefapi/request_dispatcher.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>
#include <zmq.hpp>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/dr_manager.h"
#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/plugin_names.h"
#include "kelocef/kelocefapi/preview_manager.h"
#include "kelocef/kelocefapi/scene_file_packing.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "kelocef/kelocefapi/tex_frame_handlers.h"
#include "kelocef/kelocefapi/value_text.h"
#include "kelocef/kelocefapi/window_tracker.h"
#include "utils/escaped_exception.h"

namespace KeloCef {

namespace {

// How a request depends on the active scene.
enum class SceneNeed {
  Scene,      // performed only with a scene; its count is checked only then
  CountFirst, // count checked first, then performed only with a scene
  Flagged,    // performed without a scene too, but then answered "No active scene"
  Free,       // never answered "No active scene"
};

// Declared ahead because Action takes a Request while Request itself holds an Action.
struct Request;
using Action = void (*)(const Request &request, Message &msg, Message &reply, Scene *scene);

// One row of the request table. The rows are filled by position, so the order of these fields must
// match the order in which the count macros and kRequests list their values.
struct Request {
  const char *name;
  int argCount; // -1: no count check
  // The count check as text, with the source line of the row below it. Both serve the failure
  // message alone; the comparison itself uses argCount and otherCount.
  const char *condition;
  int line;
  SceneNeed need;
  Action action;
  // It stands last with a default so that rows with a single count can leave it out. The value -1
  // turns the second comparison off.
  int otherCount = -1; // a second count the request accepts
};

// Its row has no count check, so it looks for the missing port itself before it reads args[0].
void kelocefLaunched(const Request &, Message &msg, Message &reply, Scene *) {
  // Without a port there is nothing to connect to; a port that is not strictly a
  // number from 1 to 65535 connects nowhere.
  if (msg.args.empty()) {
    reply = Message{":error", {"kelocefLaunched needs the port of the interface application's reply socket"}};
    return;
  }
  if (!connectActionsClient(msg.args[0]))
    reply = Message{":error", {"\"" + msg.args[0] + "\" is not a port number from 1 to 65535"}};
}

// Raises the event named by the first argument with the remaining ones: {"a", "b", "c"} raises "a"
// with {"b", "c"}. When raiseEvent returns 0, a "queryRespond" action that carries just the event
// name is posted, so that the asker still hears something.
void query(const Request &, Message &msg, Message &reply, Scene *) {
  if (msg.args.empty()) {
    reply = Message{":error", {"query needs the name of the event it asks"}};
    return;
  }
  const std::string eventName = msg.args[0];
  // The step past begin() is valid because an empty list has returned above; with one argument the
  // range is empty and the event gets no arguments.
  const std::vector<std::string> args(msg.args.begin() + 1, msg.args.end());
  std::string reason;
  if (raiseEvent(eventName, args, false) == 0 && !postBridgeAction(Message{"queryRespond", {eventName}}, &reason)) {
    // The answer cannot be queued: the asker learns it here rather than waiting for it.
    reply.name = ":error";
    reply.args.push_back(reason);
  }
}

// The reply has one argument in either case, an empty string when no scene is active, so a peer
// can tell "no scene" from an error.
void getSceneId(const Request &, Message &, Message &reply, Scene *scene) {
  reply.args.push_back(scene != nullptr ? scene->getId() : std::string());
}

// Reading args[0] is covered by the row: a Free row with a count has it checked even when no scene
// is active.
void newScene(const Request &, Message &msg, Message &, Scene *) {
  KeloCef_getSceneManager().newScene(msg.args[0], true);
}

// The action of an unknown request. The reply stays an empty ":resp", and handleRequest still
// raises the request's name as an event, which lets a host handle names that the table does not
// hold.
void nothing(const Request &, Message &, Message &, Scene *) {}

// Appends the text to the reply rather than replacing its arguments, so what an action has already
// put there stays in front of it.
void fail(Message &reply, const std::string &text) {
  reply.name = ":error";
  reply.args.push_back(text);
}

// The reply carries the operation's text whether it worked or not.
void answer(Message &reply, bool ok, const std::string &text) {
  if (!ok) reply.name = ":error";
  reply.args.push_back(text);
}

// No bounds check here: the index must lie below the count that the request's row demands. A new
// use with a higher index needs the row's count raised too.
const std::string &arg(const Message &msg, size_t i) { return msg.args[i]; }

std::string unknownClass(const std::string &className) { return "No plugin class \"" + className + "\" is described"; }

// After shutdown the renderer library is gone: what would reach it is refused.
bool refusedAfterShutdown(Message &reply) {
  // Tells the caller to stop by returning true, with the error already in the reply; the caller
  // must then add nothing and leave the preview alone.
  if (!bridgeState().rendererUnloaded.load()) return false;
  fail(reply, "The renderer library is shut down");
  return true;
}

// The preview shows the changed plugin afresh when it is the asset or lies below it.
void notifyPreview(const std::string &name) {
  // After shutdown this does nothing and reports nothing, unlike refusedAfterShutdown: the change
  // to the scene has already succeeded, and its reply should say so.
  if (!bridgeState().rendererUnloaded.load()) PreviewManager::instance().previewAsset(name);
}

// The value is stored and the plugin's frames rebuilt under one hold of the scene's lock,
// as the host's setters do: no other thread sees a frame parameter holding a value its
// frame has not taken in. The preview, which takes the active scene's lock itself, follows.
bool setAndFrame(Scene &scene, const Message &msg, bool userData) {
  // The mutex is recursive, so the scene's setters and the frame handlers may take it again on
  // this thread without blocking.
  std::lock_guard<std::recursive_mutex> guard(scene.lockObject());
  const bool stored = userData ? scene.setUserData(arg(msg, 0), arg(msg, 1), arg(msg, 2))
                               : scene.setParam(arg(msg, 0), arg(msg, 1), arg(msg, 2));
  // Frames are rebuilt just for a stored value; a refused one has changed nothing that they would
  // have to follow.
  if (stored) applyFrameHandlers(scene, arg(msg, 0));
  return stored;
}

// Success is an empty ":resp". The preview is told after setAndFrame has returned and so released
// its hold on the scene's lock, as it takes that lock for itself.
void setParam(const Request &, Message &msg, Message &reply, Scene *scene) {
  if (setAndFrame(*scene, msg, false))
    notifyPreview(arg(msg, 0));
  else
    fail(reply, "Failed to setParam " + arg(msg, 0) + "::" + arg(msg, 1) + "=" + arg(msg, 2) + "\n");
}

void getParam(const Request &, Message &msg, Message &reply, Scene *scene) {
  std::string value;
  if (scene->getParam(arg(msg, 0), arg(msg, 1), value))
    reply.args.push_back(value);
  else
    fail(reply, "Plugin: " + arg(msg, 0) + " Param:" + arg(msg, 1) + " -- NOT FOUND\n");
}

// The same path as setParam, with the flag that sends the value to the scene's user data instead
// of its parameters.
void setUserData(const Request &, Message &msg, Message &reply, Scene *scene) {
  if (setAndFrame(*scene, msg, true))
    notifyPreview(arg(msg, 0));
  else
    fail(reply, "Failed to setUserData " + arg(msg, 0) + "::" + arg(msg, 1) + "=" + arg(msg, 2) + "\n");
}

void assetSelected(const Request &, Message &msg, Message &reply, Scene *) {
  if (!refusedAfterShutdown(reply)) PreviewManager::instance().selectAsset(arg(msg, 0));
}

// Scenes hold no views.
void noView(const Request &, Message &msg, Message &reply, Scene *scene) {
  // Serves setViewParam and setViewActivated alike: the first argument is the view's name in both,
  // and the others are not read.
  if (scene->getView(arg(msg, 0)) == nullptr)
    fail(reply, "No view with the name \"" + arg(msg, 0) + "\" existings in the active scene");
}

void newPlugin(const Request &, Message &msg, Message &reply, Scene *scene) {
  // A failure is told by the missing argument, not by ":error": the reply is ":resp" with the
  // requested name, or ":resp" with nothing.
  if (scene->newPlugin(arg(msg, 0), arg(msg, 1), arg(msg, 2), false) != nullptr) reply.args.push_back(arg(msg, 1));
}

void getPlugin(const Request &, Message &msg, Message &reply, Scene *scene) {
  std::string json;
  if (scene->getPluginJSON(arg(msg, 0), json))
    reply.args.push_back(json);
  else
    fail(reply, "Could not find plugin by name \"" + arg(msg, 0) + "\"\n");
}

void deletePlugin(const Request &, Message &msg, Message &reply, Scene *scene) {
  // The outcome travels as "1" or "0" in a ":resp", so a plugin that could not be deleted does not
  // give an ":error".
  reply.args.push_back(scene->deletePlugin(arg(msg, 0), true, true, true) ? "1" : "0");
}

void purgeUnused(const Request &, Message &msg, Message &reply, Scene *scene) {
  // Takes any number of names, as its row has no count. The set drops duplicates, and a request
  // without arguments hands over an empty set.
  const std::set<std::string> names(msg.args.begin(), msg.args.end());
  reply.args.push_back(scene->purgeUnused(names, true) ? "1" : "0");
}

void hasPlugin(const Request &, Message &msg, Message &reply, Scene *scene) {
  // An absent plugin gives ":resp" with no argument rather than "false"; a peer must test for the
  // argument's presence.
  if (scene->hasPlugin(arg(msg, 0))) reply.args.push_back("true");
}

// renameAsset, duplicateAsset and overwriteAsset look their plugins up and change them
// under one hold of the scene's lock: a plugin that another thread deletes in between is
// not reported renamed or copied, and no plugin is deleted for a copy that cannot be made.
// Their events are raised once the lock is left.

void renameAsset(const Request &, Message &msg, Message &reply, Scene *scene) {
  // Declared outside the locked block because the event raised after it still needs the name.
  std::string target;
  {
    std::lock_guard<std::recursive_mutex> guard(scene->lockObject());
    const bool present = scene->hasPlugin(arg(msg, 0));
    const bool taken = scene->hasPlugin(arg(msg, 1));
    // Both faults are gathered into one text: if the old name is missing and the new one is in
    // use, the reply holds both sentences. Renaming a plugin to its own name ends here as well,
    // since the new name is then taken.
    if (!present || taken) {
      std::string text;
      if (!present) text += arg(msg, 0) + " does not exist in this scene. ";
      if (taken) text += arg(msg, 1) + " already exists in this scene, can not rename to it";
      fail(reply, text);
      return;
    }
    // The name is normalised first, and a name that cannot be normalised stops the test before
    // renamePlugin runs, so the scene is left as it was.
    if (!normalizePluginName(arg(msg, 1), target) || !scene->renamePlugin(arg(msg, 0), arg(msg, 1), false)) {
      fail(reply, "Unknown error when trying to rename asset");
      return;
    }
  }
  // Listeners get the normalised new name, while the reply repeats the name as the peer wrote it.
  raiseNotice("pluginRenamed", {arg(msg, 0), target});
  reply.args.push_back(arg(msg, 1));
}

void duplicateAsset(const Request &, Message &msg, Message &reply, Scene *scene) {
  std::string copy;
  {
    std::lock_guard<std::recursive_mutex> guard(scene->lockObject());
    if (!scene->hasPlugin(arg(msg, 0))) {
      fail(reply, arg(msg, 0) + " does not exist in this scene. ");
      return;
    }
    // The name of the new plugin comes back in copy. Both the event and the reply use it instead
    // of the requested name.
    if (!scene->duplicatePlugin(arg(msg, 0), arg(msg, 1), copy, false)) {
      fail(reply, "Unknown error when trying to duplicate asset");
      return;
    }
  }
  raiseNotice("pluginUpdated", {copy});
  reply.args.push_back(copy);
}

// The first argument is the plugin to be replaced and the second its source. The steps depend on
// their order: check both, note the names about to go, delete, copy, then clear the references
// that the copy did not restore.
void overwriteAsset(const Request &, Message &msg, Message &reply, Scene *scene) {
  std::string copy;
  {
    std::lock_guard<std::recursive_mutex> guard(scene->lockObject());
    if (!scene->hasPlugin(arg(msg, 0)) || !scene->hasPlugin(arg(msg, 1))) {
      // Names the one that is missing; when both are, the first argument is reported.
      fail(reply, (scene->hasPlugin(arg(msg, 0)) ? arg(msg, 1) : arg(msg, 0)) + " does not exist in this scene. ");
      return;
    }
    // The deletion would take the source with it, and the copy would find nothing.
    if (isSameOrChild(arg(msg, 0), arg(msg, 1))) {
      fail(reply, arg(msg, 1) + " is " + arg(msg, 0) + " or one of its own plugins: it cannot overwrite it");
      return;
    }
    // The references to the overwritten plugin stay for the copy that takes its name; those
    // into its children that the copy does not bring back are cleared as at a deletion.
    std::vector<std::string> replaced;
    // Names are kept instead of the record pointers because the list is used after the deletion.
    // It must be gathered before that step, while the children can still be found.
    for (PluginRecord *child : scene->getChildren(arg(msg, 0))) replaced.push_back(child->name);
    replaced.push_back(arg(msg, 0));
    if (!scene->deletePlugin(arg(msg, 0), false, false, true)) {
      fail(reply, "Unknown error when trying to delete plugin to overwrite it");
      return;
    }
    const bool copied = scene->duplicatePlugin(arg(msg, 1), arg(msg, 0), copy, false);
    // Must come after the copy, or references to children that the copy brings back would be
    // cleared too. It stands before the test of copied so that a failed copy leaves no references
    // to the deleted plugins.
    scene->clearReferencesInto(replaced);
    if (!copied) {
      fail(reply, "Unknown error when trying to duplicate plugin to overwrite it");
      return;
    }
  }
  raiseNotice("pluginUpdated", {copy});
  reply.args.push_back(copy);
}

void getPlugins(const Request &, Message &, Message &reply, Scene *scene) {
  std::string json;
  scene->getPluginsJSON(json);
  reply.args.push_back(json);
}

// The reply has exactly one argument whether or not a plugin matches; getPlugins and
// findPluginsByClass answer in the same way.
void findPluginsByType(const Request &, Message &msg, Message &reply, Scene *scene) {
  std::string json;
  scene->getPluginsJSONByType(arg(msg, 0), json);
  reply.args.push_back(json);
}

void findPluginsByClass(const Request &, Message &msg, Message &reply, Scene *scene) {
  std::string json;
  scene->getPluginsJSONByClass(arg(msg, 0), json);
  reply.args.push_back(json);
}

void clearScene(const Request &, Message &, Message &, Scene *scene) { scene->clear(); }

void createPlugin(const Request &, Message &msg, Message &reply, Scene *scene) {
  std::string name;
  // The name in the reply is the one createPlugin hands back, not the one asked for. The class is
  // looked up after a failure, to choose between the two error texts.
  if (scene->createPlugin(arg(msg, 0), arg(msg, 1), name, false, true, false))
    reply.args.push_back(name);
  else if (PluginDescriptions::instance().pluginInfo(arg(msg, 0)) == nullptr)
    fail(reply, unknownClass(arg(msg, 0)));
  else
    fail(reply, "Unable to create plugin \"" + arg(msg, 1) + "\" of class \"" + arg(msg, 0) + "\"");
}

void createPluginFromJson(const Request &, Message &msg, Message &reply, Scene *scene) {
  // One string with two meanings: the plugin's name when the call succeeds, otherwise the reason.
  // The boolean decides which, and answer turns it into ":resp" or ":error".
  std::string nameOrError;
  const bool ok = scene->loadJSON(arg(msg, 0), nameOrError, false, true);
  answer(reply, ok, nameOrError);
}

void updatePluginFromJson(const Request &, Message &msg, Message &reply, Scene *scene) {
  std::string nameOrError;
  const bool ok = scene->updateJSON(arg(msg, 0), nameOrError, false, false, true);
  answer(reply, ok, nameOrError);
  // The string may go to the preview as a plugin name just when ok is true; after a failure it
  // holds the error text.
  if (ok) notifyPreview(nameOrError);
}

void getViews(const Request &, Message &, Message &reply, Scene *scene) {
  std::string json;
  scene->getViewsJSON(json);
  reply.args.push_back(json);
}

// The prototype comes from the class descriptions and not from the scene, yet the row asks for
// one: without an active scene this does not run and the peer gets "No active scene".
void getPluginPrototype(const Request &, Message &msg, Message &reply, Scene *) {
  std::string json;
  if (PluginContainer::getPluginPrototype(arg(msg, 0), json))
    reply.args.push_back(json);
  else
    fail(reply, unknownClass(arg(msg, 0)));
}

void loadKLMat(const Request &, Message &msg, Message &reply, Scene *scene) {
  std::string name;
  const bool ok = scene->loadMaterialFromFile(arg(msg, 0), name, true);
  answer(reply, ok, name);
}

void loadKLMatXML(const Request &, Message &msg, Message &reply, Scene *scene) {
  std::string name;
  const bool ok = scene->loadXml(arg(msg, 0), name, true);
  answer(reply, ok, name);
}

// saveKLMat and packKLMat: a plugin of the scene written to a path.
void saveMaterial(Message &msg, Message &reply, Scene *scene, bool pack) {
  // Looked up first so that a wrong name is reported as such and not as a failure to write the
  // file.
  if (!scene->hasPlugin(arg(msg, 0))) {
    fail(reply, arg(msg, 0) + " does not exist");
    return;
  }
  // The third argument is optional, which is why the rows accept two counts. With two arguments
  // packMaterial receives a null pointer and saveKLmat an empty string.
  const std::string preview = msg.args.size() > 2 ? arg(msg, 2) : std::string();
  // Wipes what an earlier operation may have left, so that the text read after a failure belongs
  // to this save.
  clearFileError();
  const bool ok = pack ? packMaterial(*scene, arg(msg, 0), arg(msg, 1), msg.args.size() > 2 ? &preview : nullptr)
                       : scene->saveKLmat(arg(msg, 0), arg(msg, 1), preview, std::string());
  if (ok) return;
  // The host may have deleted the plugin since it was looked for.
  if (!scene->hasPlugin(arg(msg, 0)))
    fail(reply, arg(msg, 0) + " does not exist");
  else
    fail(reply, "Unable to save to " + arg(msg, 1) + "\r\n" + lastFileErrorText());
}

void saveKLMat(const Request &, Message &msg, Message &reply, Scene *scene) { saveMaterial(msg, reply, scene, false); }

void packKLMat(const Request &, Message &msg, Message &reply, Scene *scene) { saveMaterial(msg, reply, scene, true); }

void saveKLOpt(const Request &, Message &msg, Message &reply, Scene *scene) {
  clearFileError();
  if (!scene->saveKLopt(arg(msg, 0))) fail(reply, "Unable to save to " + arg(msg, 0) + "\r\n" + lastFileErrorText());
}

void loadKLOpt(const Request &, Message &msg, Message &reply, Scene *scene) {
  std::string reason;
  // Here the reason comes back from the call itself, so the file error that the save requests
  // clear and read is not involved.
  if (!scene->loadKLopt(arg(msg, 0), true, reason))
    fail(reply, "Failed to load klopt \"" + arg(msg, 0) + "\"\r\n" + reason);
}

void getPluginsJSON(const Request &, Message &, Message &reply, Scene *) {
  std::string json;
  answer(reply, pluginDescriptionsText(json), json);
}

void cancelPreview(const Request &, Message &, Message &reply, Scene *) {
  // The row is Flagged, so the preview is cancelled even without a scene, and the reply then
  // becomes ":error" with "No active scene".
  if (!refusedAfterShutdown(reply)) PreviewManager::instance().cancel();
}

void getAllDRHosts(const Request &, Message &, Message &reply, Scene *) {
  std::string json;
  if (DRManager::instance().getAllHostsJSON(json))
    reply.args.push_back(json);
  else
    fail(reply, "Failed to get hosts from DRManager");
}

void getDRMode(const Request &, Message &, Message &reply, Scene *) {
  reply.args.push_back(std::to_string(DRManager::instance().getMode()));
}

void setDRMode(const Request &, Message &msg, Message &reply, Scene *) {
  int32_t mode = 0;
  // The sign is tested before the cast, because -1 as uint32_t would become 4294967295 and reach
  // setMode as a large mode. Text that is no integer, a negative number and a mode that setMode
  // refuses all get the same answer.
  if (!readInt(arg(msg, 0), mode) || mode < 0 || !DRManager::instance().setMode(static_cast<uint32_t>(mode)))
    fail(reply, "Failed to set state");
}

void addDRHost(const Request &, Message &msg, Message &reply, Scene *) {
  // Starts as false so that the flag has a defined value even if readBool stores nothing; the
  // result of readBool is not checked, so unreadable text is not an error here.
  bool enabled = false;
  readBool(arg(msg, 2), enabled);
  std::string id;
  if (DRManager::instance().addHost(arg(msg, 0), arg(msg, 1), enabled, id))
    reply.args.push_back(id);
  else
    fail(reply, "Failed to add host to DRManager");
}

void updateDRHost(const Request &, Message &msg, Message &reply, Scene *) {
  bool enabled = false;
  // The flag is the fourth argument here, one place further than in addDRHost.
  readBool(arg(msg, 3), enabled);
  if (!DRManager::instance().updateHost(arg(msg, 0), arg(msg, 1), arg(msg, 2), enabled))
    fail(reply, "Failed to update host to DRManager");
}

void removeDRHost(const Request &, Message &msg, Message &reply, Scene *) {
  if (!DRManager::instance().removeHost(arg(msg, 0))) fail(reply, "Failed to remove host from DRManager");
}

// The shared part of both init requests, which differ in kind alone. Their rows have no count, so
// the whole argument list goes to setUpPreviewHandler and its verdict becomes the reply.
void initPreviewHandler(Message &msg, Message &reply, const std::string &kind) {
  if (refusedAfterShutdown(reply)) return;
  if (!setUpPreviewHandler(PreviewManager::instance(), kind, msg.args))
    fail(reply, "Failed to initialize previewHandler");
}

void initTexturePreviewHandler(const Request &, Message &msg, Message &reply, Scene *) {
  initPreviewHandler(msg, reply, "texture");
}

void initMaterialPreviewHandler(const Request &, Message &msg, Message &reply, Scene *) {
  initPreviewHandler(msg, reply, "material");
}

void parentBrowserWindow(const Request &, Message &msg, Message &reply, Scene *) {
  const std::string &text = arg(msg, 0);
  // Exactly sixteen digits are needed, the full width of a 64-bit value: "00000000000A01F2"
  // passes, while "A01F2" is too short. A "0x" prefix fails whatever the length, as x is not a
  // hexadecimal digit.
  const bool hex = text.size() == 16 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!hex) {
    fail(reply, "\"" + text + "\" is not a window handle: sixteen hexadecimal digits are expected");
    return;
  }
  // Reached with checked text alone, so the conversion does not have to deal with stray characters
  // or a value too wide for 64 bits.
  WindowTracker::instance().reparent(windowHandleFromText(text));
}

// Fills three fields of a row at once: argCount, condition and line. KELO_COUNT(3) gives 3, the
// text "msg.args.size() == 3" and the line of the table row that uses it, since __LINE__ is
// expanded there and not here.
#define KELO_COUNT(n) n, "msg.args.size() == " #n, __LINE__
// The second number enters just the text. A row that uses this must give it again as its last
// value, otherCount, or requests with that count are refused: hence the closing 3 in the rows of
// saveKLMat and packKLMat.
#define KELO_COUNT_OR(n, m) n, "msg.args.size() == " #n " || msg.args.size() == " #m, __LINE__
// The null condition is never read: with an argCount of -1 the check is skipped, and with it the
// message that would be built from the text.
#define KELO_NO_COUNT -1, nullptr, 0

// Looked up in this order; the first equal name is taken.
const Request kRequests[] = {
    {"setParam", KELO_COUNT(3), SceneNeed::Scene, setParam},
    {"getParam", KELO_COUNT(2), SceneNeed::Scene, getParam},
    {"setUserData", KELO_COUNT(3), SceneNeed::Scene, setUserData},
    {"assetSelected", KELO_COUNT(1), SceneNeed::Flagged, assetSelected},
    {"setViewParam", KELO_COUNT(4), SceneNeed::Scene, noView},
    {"setViewActivated", KELO_COUNT(2), SceneNeed::Scene, noView},
    {"newPlugin", KELO_COUNT(3), SceneNeed::Scene, newPlugin},
    {"getPlugin", KELO_COUNT(1), SceneNeed::Scene, getPlugin},
    {"deletePlugin", KELO_COUNT(1), SceneNeed::Scene, deletePlugin},
    {"purgeUnused", KELO_NO_COUNT, SceneNeed::Scene, purgeUnused},
    {"hasPlugin", KELO_COUNT(1), SceneNeed::Scene, hasPlugin},
    {"renameAsset", KELO_COUNT(2), SceneNeed::Scene, renameAsset},
    {"duplicateAsset", KELO_COUNT(2), SceneNeed::Scene, duplicateAsset},
    {"overwriteAsset", KELO_COUNT(2), SceneNeed::Scene, overwriteAsset},
    {"getPlugins", KELO_NO_COUNT, SceneNeed::Scene, getPlugins},
    {"findPluginsByType", KELO_COUNT(1), SceneNeed::Scene, findPluginsByType},
    {"findPluginsByClass", KELO_COUNT(1), SceneNeed::Scene, findPluginsByClass},
    {"query", KELO_NO_COUNT, SceneNeed::Flagged, query},
    {"clear", KELO_NO_COUNT, SceneNeed::Scene, clearScene},
    {"createPlugin", KELO_COUNT(2), SceneNeed::Scene, createPlugin},
    {"createPluginFromJson", KELO_COUNT(1), SceneNeed::Scene, createPluginFromJson},
    {"updatePluginFromJson", KELO_COUNT(1), SceneNeed::Scene, updatePluginFromJson},
    {"getViews", KELO_NO_COUNT, SceneNeed::Scene, getViews},
    {"getPluginPrototype", KELO_COUNT(1), SceneNeed::Scene, getPluginPrototype},
    {"loadKLMat", KELO_COUNT(1), SceneNeed::Scene, loadKLMat},
    {"saveKLMat", KELO_COUNT_OR(2, 3), SceneNeed::Scene, saveKLMat, 3},
    {"packKLMat", KELO_COUNT_OR(2, 3), SceneNeed::Scene, packKLMat, 3},
    {"saveKLOpt", KELO_COUNT(1), SceneNeed::CountFirst, saveKLOpt},
    {"loadKLOpt", KELO_COUNT(1), SceneNeed::CountFirst, loadKLOpt},
    {"loadKLMatXML", KELO_COUNT(1), SceneNeed::Scene, loadKLMatXML},
    {"getPluginsJSON", KELO_NO_COUNT, SceneNeed::Free, getPluginsJSON},
    {"cancelPreview", KELO_NO_COUNT, SceneNeed::Flagged, cancelPreview},
    // Carried out without a scene as well, and answered for what it did: the interface
    // application reports before any scene exists.
    {"kelocefLaunched", KELO_NO_COUNT, SceneNeed::Free, kelocefLaunched},
    {"getSceneId", KELO_NO_COUNT, SceneNeed::Free, getSceneId},
    {"newScene", KELO_COUNT(1), SceneNeed::Free, newScene},
    {"getAllDRHosts", KELO_NO_COUNT, SceneNeed::Free, getAllDRHosts},
    {"getDRMode", KELO_NO_COUNT, SceneNeed::Free, getDRMode},
    {"setDRMode", KELO_COUNT(1), SceneNeed::Free, setDRMode},
    {"addDRHost", KELO_COUNT(3), SceneNeed::Free, addDRHost},
    {"updateDRHost", KELO_COUNT(4), SceneNeed::Free, updateDRHost},
    {"removeDRHost", KELO_COUNT(1), SceneNeed::Free, removeDRHost},
    {"initTexturePreviewHandler", KELO_NO_COUNT, SceneNeed::Free, initTexturePreviewHandler},
    {"initMaterialPreviewHandler", KELO_NO_COUNT, SceneNeed::Free, initMaterialPreviewHandler},
    {"parentBrowserWindow", KELO_COUNT(1), SceneNeed::Free, parentBrowserWindow},
};

// A stand-by row for names outside the table, so that findRequest can return a reference in every
// case. Being Free and without a count, it lets the request pass every check.
const Request kUnrecognised = {"", KELO_NO_COUNT, SceneNeed::Free, nothing};

// The reference points into constant tables that live as long as the program, so the caller may
// keep it.
const Request &findRequest(const std::string &name) {
  for (const Request &request : kRequests) {
    if (name == request.name) return request;
  }
  return kUnrecognised;
}

} // namespace

// Order matters here: the scene is fixed first, the count is checked before an action may index
// its arguments, the event follows the action, and the missing scene is reported last.
void handleRequest(Message &request, Message &reply) {
  reply = Message{":resp", {}};
  // The reference keeps the scene alive while the request runs, even if another
  // thread deletes it meanwhile.
  SceneRef active = KeloCef_getSceneManager().getActiveRef();
  // Valid as long as active is in scope, and null without an active scene. The pointer is not
  // fetched again, so a scene that the action or an event handler creates does not alter how this
  // request is answered.
  Scene *scene = active.get();
  const Request &row = findRequest(request.name);

  // Decides which error comes first without a scene: setParam with two arguments skips the check
  // and ends as "No active scene", whereas saveKLOpt with none fails its count. Free and Flagged
  // rows with a count are checked in both situations.
  const bool countChecked = row.argCount >= 0 && (row.need != SceneNeed::Scene || scene != nullptr);
  // For an argCount of -1 the cast gives a huge number that matches nothing, which does no harm as
  // countChecked is then false. The second count is tested for its sign before it is cast.
  const bool countFits = request.args.size() == static_cast<size_t>(row.argCount) ||
                         (row.otherCount >= 0 && request.args.size() == static_cast<size_t>(row.otherCount));
  if (countChecked && !countFits) {
    const std::string failure = std::string("Failed assertion: \"") + row.condition +
                                "\" at: " + "kelocef/kelocefapi/request_dispatcher.cpp:" + std::to_string(row.line);
    debugLine(failure);
    reply = Message{":error", {failure}};
    // Leaves before the event is raised: a request with a wrong count reaches neither its action
    // nor the listeners of its name.
    return;
  }
  const bool needsScene = row.need == SceneNeed::Scene || row.need == SceneNeed::CountFirst;
  // Rows that need a scene are skipped without one, so their actions may dereference the pointer.
  // The actions of Flagged and Free rows can receive null and must allow for it.
  if (!needsScene || scene != nullptr) row.action(row, request, reply, scene);
  // Raised after the action, also when that action failed or was skipped for want of a scene. It
  // passes on the request's arguments, not the reply, so listeners do not learn the outcome from
  // it.
  raiseEvent(request.name, request.args, false);
  if (scene == nullptr && row.need != SceneNeed::Free) {
    // Added behind whatever the action wrote: a query without arguments and without a scene is
    // answered with two texts, its own complaint first and this one second.
    reply.name = ":error";
    reply.args.push_back("No active scene");
  }
}

// Has the signature of DispatchRoutine, so it can serve as the routine that a poll pass calls.
void dispatchRequest(Message &request, Message &reply) {
  try {
    handleRequest(request, reply);
  } catch (...) {
    // Every request is answered, or its peer would wait for ever; a host's handler may throw
    // anything, out of memory too.
    reportCaught(("The request \"" + request.name + "\" failed").c_str());
    // Filled inside the catch block, where the exception is still the current one. The fixed
    // buffer keeps the reason itself from needing heap memory.
    char reason[512];
    KUtils::currentExceptionReason(reason, sizeof reason);
    // Replaces the whole reply, so nothing that the action had added before the throw is sent
    // along with the error.
    reply = Message{":error", {"The request \"" + request.name + "\" failed: " + reason}};
  }
}

} // namespace KeloCef
