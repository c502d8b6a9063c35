#include "kelocef/kelocefapi/api_handles.h"

// Walks over the plugins of a scene (in name order) and over the parameters or user data
// of a plugin. Every iterator holds the scene's lock while it lives, so a walk sees a
// scene no other thread changes; the walker deletes its iterators on its own thread.

namespace {

KeloCefSceneIterator sceneIterator(KeloCefScene scene, bool atEnd) {
  if (scene == nullptr) return nullptr;
  // The lock is entered before the position is read.
  auto *it = new KeloCefSceneIteratorRecord(sceneOf(scene), {});
  it->position = atEnd ? it->scene->plugins().end() : it->scene->plugins().begin();
  return it;
}

KeloCefParamIterator paramIterator(KeloCefScene scene, KeloCefPlugin plugin, bool userData, bool atEnd) {
  if (scene == nullptr || plugin == nullptr) return nullptr;
  KeloCef::ValueMap &values = pluginOf(plugin)->values(userData);
  return new KeloCefParamIteratorRecord(sceneOf(scene), pluginOf(plugin), &values,
                                        atEnd ? values.end() : values.begin());
}

} // namespace

KELOCEF_API KeloCefSceneIterator KeloCef_sceneBegin(KeloCefScene scene) { return sceneIterator(scene, false); }

KELOCEF_API KeloCefSceneIterator KeloCef_sceneEnd(KeloCefScene scene) { return sceneIterator(scene, true); }

KELOCEF_API void KeloCef_sceneIteratorNext(KeloCefSceneIterator it) {
  if (it != nullptr && it->position != it->scene->plugins().end()) ++it->position;
}

KELOCEF_API bool KeloCef_sceneIteratorIsEqual(KeloCefSceneIterator a, KeloCefSceneIterator b) {
  return a != nullptr && b != nullptr && a->scene == b->scene && a->position == b->position;
}

KELOCEF_API KeloCefPlugin KeloCef_sceneIteratorDeref(KeloCefSceneIterator it) {
  if (it == nullptr || it->position == it->scene->plugins().end()) return nullptr;
  return handleOf(it->position->second.get());
}

KELOCEF_API KeloCefSceneIterator KeloCef_sceneIteratorCopy(KeloCefSceneIterator it) {
  if (it == nullptr) return nullptr;
  return new KeloCefSceneIteratorRecord(it->scene, it->position);
}

KELOCEF_API void KeloCef_sceneIteratorDelete(KeloCefSceneIterator it) { delete it; }

KELOCEF_API KeloCefParamIterator KeloCef_pluginBeginParams(KeloCefScene scene, KeloCefPlugin plugin) {
  return paramIterator(scene, plugin, false, false);
}

KELOCEF_API KeloCefParamIterator KeloCef_pluginEndParams(KeloCefScene scene, KeloCefPlugin plugin) {
  return paramIterator(scene, plugin, false, true);
}

KELOCEF_API KeloCefParamIterator KeloCef_pluginBeginUserData(KeloCefScene scene, KeloCefPlugin plugin) {
  return paramIterator(scene, plugin, true, false);
}

KELOCEF_API KeloCefParamIterator KeloCef_pluginEndUserData(KeloCefScene scene, KeloCefPlugin plugin) {
  return paramIterator(scene, plugin, true, true);
}

KELOCEF_API void KeloCef_paramIteratorNext(KeloCefParamIterator it) {
  if (it != nullptr && it->position != it->values->end()) ++it->position;
}

KELOCEF_API bool KeloCef_paramIteratorIsEqual(KeloCefParamIterator a, KeloCefParamIterator b) {
  return a != nullptr && b != nullptr && a->values == b->values && a->position == b->position;
}

KELOCEF_API KeloCefString KeloCef_paramIteratorGetName(KeloCefParamIterator it, KeloCefString out) {
  if (it == nullptr || out == nullptr) return nullptr;
  if (it->position != it->values->end()) out->text = it->position->first;
  return out;
}

KELOCEF_API KeloCefString KeloCef_paramIteratorGetValue(KeloCefParamIterator it, KeloCefString out) {
  if (it == nullptr || out == nullptr) return nullptr;
  if (it->position != it->values->end()) out->text = it->position->second;
  return out;
}

// In place: no check against the description, no event, no frame-texture update.
KELOCEF_API void KeloCef_paramIteratorSetValue(KeloCefParamIterator it, const char *value) {
  if (it != nullptr && value != nullptr && it->position != it->values->end()) it->position->second = value;
}

KELOCEF_API KeloCefParamIterator KeloCef_paramIteratorCopy(KeloCefParamIterator it) {
  if (it == nullptr) return nullptr;
  return new KeloCefParamIteratorRecord(it->scene, it->plugin, it->values, it->position);
}

KELOCEF_API void KeloCef_paramIteratorDelete(KeloCefParamIterator it) { delete it; }
