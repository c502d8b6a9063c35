/*
 * Gives callers exported functions for working on one plugin record: its name, class, type and
 * export flag, its parameters and user data as text or as typed values, and the whole record as
 * JSON. Text reads meet in readEntry and text writes in setEntry, while the typed functions call
 * the record directly. Results go into strings, lists, arrays or variables that the caller
 * supplies. Null pointers are refused before use, and function try blocks turn an exception into
 * the result of failedAtBoundary instead of letting it reach the caller.
 */
#include <mutex>

#include "kelocef/kelocefapi/api_handles.h"
#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/plugin_json.h"
#include "kelocef/kelocefapi/tex_frame_handlers.h"

// A plugin's texts, flag and entries. A plugin handle is the record itself: the caller
// holds the scene's lock (KeloCef_sceneLock) from the lookup that gave the handle to its
// last use whenever another thread (the interface application's requests among them)
// may change or delete the plugin. Reads go straight to the record; the two setters go
// through the owning scene, which checks the value against the description and keeps
// its lock.

namespace {

// Handing back the handle it was given lets a getter fill the caller's string and return it in one
// expression. No new string is made, and out must already be tested for null.
KeloCefString write(KeloCefString out, const std::string &text) {
  out->text = text;
  return out;
}

// Serves both text getters; userData picks the set of values that is searched. A missing name
// returns false and leaves out as it was, so an entry stored as empty text (true, with out
// emptied) can be told from one that is absent.
bool readEntry(KeloCefPlugin plugin, const char *name, KeloCefString out, bool userData) {
  if (plugin == nullptr || name == nullptr || out == nullptr) return false;
  const KeloCef::ValueMap &values = pluginOf(plugin)->values(userData);
  const auto it = values.find(name);
  if (it == values.end()) return false;
  out->text = it->second;
  return true;
}

// Under the scene's lock, and only while the scene still holds the record: a plugin
// deleted or replaced by another thread is not written.
bool setEntry(KeloCefScene scene, KeloCefPlugin plugin, const char *name, const char *value, bool userData) {
  // The counted reference keeps the scene whole until the function returns. It is declared before
  // the guard, so on each way out the guard unlocks first, while the mutex still exists.
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || plugin == nullptr || name == nullptr || value == nullptr) return false;
  KeloCef::Scene *owner = held.get();
  // The mutex is recursive: a thread that already holds it enters again here instead of blocking
  // on itself.
  std::lock_guard<std::recursive_mutex> guard(owner->lockObject());
  const std::string pluginName = pluginOf(plugin)->name;
  // A matching name is not enough, the scene must return this very record for it. A plugin of
  // another scene is refused even when both scenes have a plugin of that name.
  if (owner->getPlugin(pluginName) != pluginOf(plugin)) return false;
  const bool stored = userData ? owner->setUserData(pluginName, name, value) : owner->setParam(pluginName, name, value);
  if (!stored) return false;
  // Reached only when the scene accepted the value, so a refused write skips it. It runs for user
  // data as well as for parameters, and still under the guard, so no other thread can take the
  // lock between the store and this step.
  KeloCef::applyFrameHandlers(*owner, pluginName);
  return true;
}

} // namespace

// On success the result is the caller's own out, not a second string to delete. It is null when
// either handle is null.
KELOCEF_API KeloCefString KeloCef_pluginGetName(KeloCefPlugin plugin, KeloCefString out) try {
  return plugin == nullptr || out == nullptr ? nullptr : write(out, pluginOf(plugin)->name);
} catch (...) {
  // The same helper ends exports that return pointers, bools and nothing at all, so what it
  // returns has to convert to each of these types.
  return KeloCef::failedAtBoundary("KeloCef_pluginGetName");
}

// The text in out is replaced, not appended to, so one string can serve for several getters in
// turn if its text is used or copied in between.
KELOCEF_API KeloCefString KeloCef_pluginGetClass(KeloCefPlugin plugin, KeloCefString out) try {
  return plugin == nullptr || out == nullptr ? nullptr : write(out, pluginOf(plugin)->className);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginGetClass");
}

KELOCEF_API KeloCefString KeloCef_pluginGetType(KeloCefPlugin plugin, KeloCefString out) try {
  return plugin == nullptr || out == nullptr ? nullptr : write(out, pluginOf(plugin)->type);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginGetType");
}

KELOCEF_API bool KeloCef_pluginGetNoExport(KeloCefPlugin plugin) try {
  // False stands for a null plugin as well as for a cleared flag.
  return plugin != nullptr && pluginOf(plugin)->noExport;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginGetNoExport");
}

// Writes the flag straight into the record, with no scene argument and no lock taken here, so it
// relies on the caller holding the scene's lock. True means that the flag was written, not that it
// changed.
KELOCEF_API bool KeloCef_pluginSetNoExport(KeloCefPlugin plugin, bool noExport) try {
  if (plugin == nullptr) return false;
  pluginOf(plugin)->noExport = noExport;
  return true;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginSetNoExport");
}

KELOCEF_API bool KeloCef_pluginGetJSON(KeloCefPlugin plugin, KeloCefString out) try {
  if (plugin == nullptr || out == nullptr) return false;
  // The JSON is built in a local string and assigned only when complete: if appendPluginJSON
  // throws, out keeps its former text.
  std::string json;
  KeloCef::appendPluginJSON(json, *pluginOf(plugin), KeloCef::PluginDescriptions::version());
  out->text = json;
  return true;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginGetJSON");
}

KELOCEF_API bool KeloCef_pluginGetParam(KeloCefPlugin plugin, const char *name, KeloCefString out) try {
  return readEntry(plugin, name, out, false);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginGetParam");
}

KELOCEF_API bool KeloCef_pluginGetUserData(KeloCefPlugin plugin, const char *key, KeloCefString out) try {
  return readEntry(plugin, key, out, true);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginGetUserData");
}

// The scene is passed beside the plugin because setEntry stores through it and checks that it
// holds the record. False covers a null argument, a scene that is no longer registered, a record
// the scene does not hold and a refused value alike.
KELOCEF_API bool KeloCef_pluginSetParam(KeloCefScene scene, KeloCefPlugin plugin, const char *name,
                                        const char *value) try {
  return setEntry(scene, plugin, name, value, false);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginSetParam");
}

// Takes the same path as a parameter write, including the ownership test and the frame handlers;
// only the scene's setter differs.
KELOCEF_API bool KeloCef_pluginSetUserData(KeloCefScene scene, KeloCefPlugin plugin, const char *key,
                                           const char *value) try {
  return setEntry(scene, plugin, key, value, true);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginSetUserData");
}

// Typed values: the record's typed reads and writes, which check the kind the
// description declares for the entry.

KELOCEF_API bool KeloCef_pluginGetTypedValueBool(KeloCefPlugin plugin, const char *name, bool *out, bool userData) try {
  // The tests run from left to right, so out is dereferenced only once it is known not to be null.
  // The typed getters below follow the same pattern, and past the null tests their result is the
  // record's own answer.
  return plugin != nullptr && name != nullptr && out != nullptr && pluginOf(plugin)->getBool(name, *out, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginGetTypedValueBool");
}

KELOCEF_API bool KeloCef_pluginGetTypedValueInteger(KeloCefPlugin plugin, const char *name, int32_t *out,
                                                    bool userData) try {
  return plugin != nullptr && name != nullptr && out != nullptr && pluginOf(plugin)->getInt(name, *out, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginGetTypedValueInteger");
}

KELOCEF_API bool KeloCef_pluginGetTypedValueFloat(KeloCefPlugin plugin, const char *name, float *out,
                                                  bool userData) try {
  return plugin != nullptr && name != nullptr && out != nullptr && pluginOf(plugin)->getFloat(name, *out, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginGetTypedValueFloat");
}

KELOCEF_API bool KeloCef_pluginGetTypedValueColor(KeloCefPlugin plugin, const char *name, float *rgb,
                                                  bool userData) try {
  // The array is passed on without a length, so the caller must provide room for every float
  // getColor writes. The same holds for the vector, matrix and transform getters.
  return plugin != nullptr && name != nullptr && rgb != nullptr && pluginOf(plugin)->getColor(name, rgb, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginGetTypedValueColor");
}

KELOCEF_API bool KeloCef_pluginGetTypedValueVector(KeloCefPlugin plugin, const char *name, float *xyz,
                                                   bool userData) try {
  return plugin != nullptr && name != nullptr && xyz != nullptr && pluginOf(plugin)->getVector(name, xyz, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginGetTypedValueVector");
}

KELOCEF_API bool KeloCef_pluginGetTypedValueMatrix(KeloCefPlugin plugin, const char *name, float *m,
                                                   bool userData) try {
  return plugin != nullptr && name != nullptr && m != nullptr && pluginOf(plugin)->getMatrix(name, m, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginGetTypedValueMatrix");
}

KELOCEF_API bool KeloCef_pluginGetTypedValueTransform(KeloCefPlugin plugin, const char *name, float *t,
                                                      bool userData) try {
  return plugin != nullptr && name != nullptr && t != nullptr && pluginOf(plugin)->getTransform(name, t, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginGetTypedValueTransform");
}

// The list getters append after what the list holds; the two read alike.
KELOCEF_API bool KeloCef_pluginGetTypedValueListString(KeloCefPlugin plugin, const char *name, KeloCefStringList out,
                                                       bool userData) try {
  if (plugin == nullptr || name == nullptr || out == nullptr) return false;
  // The items are read into a local list first, so a read the record refuses leaves out untouched.
  // With "a" and "b" already in out and an entry holding "c", the caller ends up with three items;
  // to get the entry alone, it clears the list first.
  std::vector<std::string> items;
  if (!pluginOf(plugin)->getList(name, items, userData)) return false;
  out->items.insert(out->items.end(), items.begin(), items.end());
  return true;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginGetTypedValueListString");
}

KELOCEF_API bool KeloCef_pluginGetTypedValueListPlugin(KeloCefPlugin plugin, const char *name, KeloCefStringList out,
                                                       bool userData) try {
  // The null tests happen in the called export. That export also catches its own exceptions, so a
  // failure there is reported under its name, not this one.
  return KeloCef_pluginGetTypedValueListString(plugin, name, out, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginGetTypedValueListPlugin");
}

// The value comes by pointer, which lets a null be refused like any other missing argument. Unlike
// setEntry, the typed setters take no scene, lock nothing here and do not call applyFrameHandlers;
// they depend on the lock the caller holds.
KELOCEF_API bool KeloCef_pluginSetTypedValueBool(KeloCefPlugin plugin, const char *name, const bool *value,
                                                 bool userData) try {
  return plugin != nullptr && name != nullptr && value != nullptr && pluginOf(plugin)->setBool(name, *value, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginSetTypedValueBool");
}

KELOCEF_API bool KeloCef_pluginSetTypedValueInteger(KeloCefPlugin plugin, const char *name, const int32_t *value,
                                                    bool userData) try {
  return plugin != nullptr && name != nullptr && value != nullptr && pluginOf(plugin)->setInt(name, *value, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginSetTypedValueInteger");
}

KELOCEF_API bool KeloCef_pluginSetTypedValueFloat(KeloCefPlugin plugin, const char *name, const float *value,
                                                  bool userData) try {
  return plugin != nullptr && name != nullptr && value != nullptr && pluginOf(plugin)->setFloat(name, *value, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginSetTypedValueFloat");
}

KELOCEF_API bool KeloCef_pluginSetTypedValueColor(KeloCefPlugin plugin, const char *name, const float *rgb,
                                                  bool userData) try {
  // As with the getter, no length is passed: the array must hold as many floats as setColor reads,
  // and likewise for the vector, matrix and transform setters.
  return plugin != nullptr && name != nullptr && rgb != nullptr && pluginOf(plugin)->setColor(name, rgb, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginSetTypedValueColor");
}

KELOCEF_API bool KeloCef_pluginSetTypedValueVector(KeloCefPlugin plugin, const char *name, const float *xyz,
                                                   bool userData) try {
  return plugin != nullptr && name != nullptr && xyz != nullptr && pluginOf(plugin)->setVector(name, xyz, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginSetTypedValueVector");
}

KELOCEF_API bool KeloCef_pluginSetTypedValueMatrix(KeloCefPlugin plugin, const char *name, const float *m,
                                                   bool userData) try {
  return plugin != nullptr && name != nullptr && m != nullptr && pluginOf(plugin)->setMatrix(name, m, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginSetTypedValueMatrix");
}

KELOCEF_API bool KeloCef_pluginSetTypedValueTransform(KeloCefPlugin plugin, const char *name, const float *t,
                                                      bool userData) try {
  return plugin != nullptr && name != nullptr && t != nullptr && pluginOf(plugin)->setTransform(name, t, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginSetTypedValueTransform");
}

KELOCEF_API bool KeloCef_pluginSetTypedValueListString(KeloCefPlugin plugin, const char *name, KeloCefStringList list,
                                                       bool userData) try {
  // Only a null list is refused here; an empty one is passed on to setList as a value.
  return plugin != nullptr && name != nullptr && list != nullptr &&
         pluginOf(plugin)->setList(name, list->items, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginSetTypedValueListString");
}

KELOCEF_API bool KeloCef_pluginSetTypedValueListPlugin(KeloCefPlugin plugin, const char *name, KeloCefStringList list,
                                                       bool userData) try {
  return KeloCef_pluginSetTypedValueListString(plugin, name, list, userData);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginSetTypedValueListPlugin");
}
