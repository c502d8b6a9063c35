#pragma once

// The flat C interface of libkelocefapi.so, compiled by the library and by the host
// plug-in alike, and usable from C: `pkg-config --cflags --libs kelocefapi`, or CMake's
// find_package(KeloCefApi) and the target KeloCefApi::kelocefapi. Handles are opaque to the
// caller; the library makes and frees what is behind them. Null handles and texts are
// tolerated everywhere.

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdbool.h>
#include <stdint.h>
#endif

typedef struct KeloCefStringRecord *KeloCefString;
typedef struct KeloCefStringListRecord *KeloCefStringList;
typedef struct KeloCefStringMapRecord *KeloCefStringMap;
typedef struct KeloCefSceneHandle *KeloCefScene;
typedef struct KeloCefPluginHandle *KeloCefPlugin;
typedef struct KeloCefSceneIteratorRecord *KeloCefSceneIterator;
typedef struct KeloCefParamIteratorRecord *KeloCefParamIterator;

// The objects of the host's own C++ side that some calls take: an event handler (the
// interface zoui::EventHandler, kelocef/kelocefapi/zoui_event_handler.h) and the
// renderer binding's renderer and plugin. To C they are opaque.
#ifdef __cplusplus
namespace zoui {
class EventHandler;
}
namespace Kelo {
class KeloRenderer;
class Plugin;
} // namespace Kelo
typedef zoui::EventHandler KeloCefEventHandler;
typedef Kelo::KeloRenderer KeloCefRenderer;
typedef Kelo::Plugin KeloCefRendererPlugin;
#define KELOCEF_LINKAGE extern "C"
#else
typedef struct KeloCefEventHandler KeloCefEventHandler;
typedef struct KeloCefRenderer KeloCefRenderer;
typedef struct KeloCefRendererPlugin KeloCefRendererPlugin;
#define KELOCEF_LINKAGE extern
#endif

#if defined(KELOCEF_BUILDING_LIBRARY)
#define KELOCEF_API KELOCEF_LINKAGE __attribute__((visibility("default")))
#else
#define KELOCEF_API KELOCEF_LINKAGE
#endif

// Start-up and shutdown.
KELOCEF_API bool KeloCef_init(const char *sdkFolder, const char *hostAppName, int flag);
KELOCEF_API void KeloCef_shutdown(void);

// Events and queries.
KELOCEF_API void KeloCef_registerEvent(const char *eventName, KeloCefEventHandler *handler);
KELOCEF_API void KeloCef_eventRespond(KeloCefEventHandler *handler);
KELOCEF_API void KeloCef_handlerCall1(const char *eventName, const char *a1);
KELOCEF_API void KeloCef_handlerCall2(const char *eventName, const char *a1, const char *a2);
KELOCEF_API void KeloCef_handlerCall3(const char *eventName, const char *a1, const char *a2, const char *a3);

// Actions to the interface application.
KELOCEF_API void KeloCef_windowLoadURL(const char *window, const char *url);
KELOCEF_API void KeloCef_windowShow(const char *window);
KELOCEF_API void KeloCef_windowShowInactive(const char *window);
KELOCEF_API void KeloCef_windowHide(const char *window);
KELOCEF_API void KeloCef_windowSendMessage(const char *window, const char *message, const char *payload);
KELOCEF_API void KeloCef_windowShowDevTools(const char *window);
KELOCEF_API bool KeloCef_sceneSelectPlugin(const char *pluginName);
KELOCEF_API void KeloCef_refreshUI(void);

// Texts, lists of texts and maps of texts.
KELOCEF_API KeloCefString KeloCef_stringNew(const char *text);
KELOCEF_API const char *KeloCef_stringCStr(KeloCefString string);
KELOCEF_API void KeloCef_stringDelete(KeloCefString string);
KELOCEF_API KeloCefStringList KeloCef_stringListNew(void);
KELOCEF_API int64_t KeloCef_stringListSize(KeloCefStringList list);
KELOCEF_API const char *KeloCef_stringListGetItem(KeloCefStringList list, int32_t index);
KELOCEF_API void KeloCef_stringListAddItem(KeloCefStringList list, const char *text);
KELOCEF_API void KeloCef_stringListRemoveItem(KeloCefStringList list, int32_t index);
KELOCEF_API void KeloCef_stringListClear(KeloCefStringList list);
KELOCEF_API KeloCefStringList KeloCef_stringListCopy(KeloCefStringList list);
KELOCEF_API void KeloCef_stringListDelete(KeloCefStringList list);
KELOCEF_API KeloCefStringMap KeloCef_stringMapNew(void);
KELOCEF_API void KeloCef_stringMapStart(KeloCefStringMap map);
KELOCEF_API void KeloCef_stringMapNext(KeloCefStringMap map);
KELOCEF_API bool KeloCef_stringMapIsDone(KeloCefStringMap map);
KELOCEF_API KeloCefString KeloCef_stringMapGetKey(KeloCefStringMap map, KeloCefString out);
KELOCEF_API KeloCefString KeloCef_stringMapGetValue(KeloCefStringMap map, KeloCefString out);
KELOCEF_API void KeloCef_stringMapDelete(KeloCefStringMap map);

// Scenes: registry, locking and plugins. A plugin handle is the plugin's record itself:
// while another thread (the interface application's requests among them) may delete the
// plugin, the caller holds the scene's lock from the call that gave the handle to the
// handle's last use. A scene is locked only while it is registered, and unlocked only by
// the thread that locked it; a scene deleted meanwhile stays whole until then.
KELOCEF_API KeloCefScene KeloCef_sceneNew(const char *sceneId, bool makeActive);
KELOCEF_API KeloCefScene KeloCef_sceneGet(const char *sceneId);
KELOCEF_API KeloCefScene KeloCef_sceneGetActive(void);
KELOCEF_API bool KeloCef_sceneSetActive(KeloCefScene scene);
KELOCEF_API bool KeloCef_sceneDelete(KeloCefScene scene);
KELOCEF_API void KeloCef_sceneLock(KeloCefScene scene);
KELOCEF_API void KeloCef_sceneUnlock(KeloCefScene scene);
KELOCEF_API void KeloCef_sceneClear(KeloCefScene scene);
KELOCEF_API KeloCefPlugin KeloCef_sceneNewPlugin(KeloCefScene scene, const char *name, const char *className,
                                                 bool noExport);
KELOCEF_API KeloCefPlugin KeloCef_sceneGetPlugin(KeloCefScene scene, const char *name);
KELOCEF_API bool KeloCef_sceneDeletePlugin(KeloCefScene scene, const char *name);
KELOCEF_API bool KeloCef_sceneRenamePlugin(KeloCefScene scene, const char *oldName, const char *newName);
KELOCEF_API bool KeloCef_sceneDuplicatePlugin(KeloCefScene scene, const char *name, const char *newName,
                                              KeloCefString out);
KELOCEF_API bool KeloCef_sceneGetUniqueName(KeloCefScene scene, const char *baseName, KeloCefString out);
KELOCEF_API bool KeloCef_sceneFindPluginsByType(KeloCefScene scene, const char *type, KeloCefStringList out);
KELOCEF_API bool KeloCef_getPluginChildrenUrls(KeloCefScene scene, const char *name, KeloCefStringList out);

// Materials and option sets from XML texts and files; the loaders return the main
// plugin read, null when the read failed.
KELOCEF_API KeloCefPlugin KeloCef_sceneLoadXml(KeloCefScene scene, const char *xml, bool raiseEvents);
KELOCEF_API KeloCefPlugin KeloCef_sceneLoadXmlFromFile(KeloCefScene scene, const char *path);
KELOCEF_API KeloCefPlugin KeloCef_sceneUpdateXml(KeloCefScene scene, const char *xml);
KELOCEF_API KeloCefPlugin KeloCef_sceneUpdateXmlFromFile(KeloCefScene scene, const char *path);
// A material with its files copied into "maps" beside it; the scene's settings, image
// filters and render channels as a render-option file, and back.
KELOCEF_API bool KeloCef_sceneSaveKLmat(KeloCefScene scene, const char *pluginName, const char *path);
KELOCEF_API bool KeloCef_sceneSaveKLopt(KeloCefScene scene, const char *path);
KELOCEF_API bool KeloCef_sceneLoadKLopt(KeloCefScene scene, const char *path);
// The files the scene's plugins name (the list's content is replaced), and a ZIP
// archive of them (or of the list's files) made by the archiver program: true when the
// archive was made.
KELOCEF_API void KeloCef_sceneFindFiles(KeloCefScene scene, KeloCefStringList out);
KELOCEF_API bool KeloCef_scenePackScene(KeloCefScene scene, const char *archiver, const char *archivePath,
                                        const char *extraFile, KeloCefStringList files);

// Plugins to and from JSON; the folders a scene searches for the files its plugins name.
KELOCEF_API KeloCefPlugin KeloCef_sceneLoadJSON(KeloCefScene scene, const char *json, bool noExport,
                                                KeloCefString error);
KELOCEF_API KeloCefPlugin KeloCef_sceneUpdateJSON(KeloCefScene scene, const char *json, bool createIfMissing,
                                                  bool noExport, KeloCefString error);
KELOCEF_API bool KeloCef_sceneGetPluginJSON(KeloCefScene scene, const char *name, KeloCefString out);
KELOCEF_API bool KeloCef_sceneGetPluginFullJSON(KeloCefScene scene, const char *name, KeloCefStringMap out);
KELOCEF_API bool KeloCef_sceneGetPluginFullJSONString(KeloCefScene scene, const char *name, KeloCefString out);
KELOCEF_API void KeloCef_sceneSetPath(KeloCefScene scene, const char *path);
KELOCEF_API void KeloCef_sceneAddSearchPath(KeloCefScene scene, const char *folder);
KELOCEF_API void KeloCef_sceneClearSearchPaths(KeloCefScene scene);
KELOCEF_API void KeloCef_sceneFindFile(KeloCefScene scene, const char *fileName, KeloCefString out);
KELOCEF_API void KeloCef_sceneSearchForFiles(KeloCefScene scene, int32_t depth);

// Iterators over the plugins of a scene and the entries of a plugin; each holds the
// scene's lock until it is deleted (on the thread that made it). Once the scene is
// deleted or the plugin is gone they answer nothing, and a step takes them to the end.
KELOCEF_API KeloCefSceneIterator KeloCef_sceneBegin(KeloCefScene scene);
KELOCEF_API KeloCefSceneIterator KeloCef_sceneEnd(KeloCefScene scene);
KELOCEF_API void KeloCef_sceneIteratorNext(KeloCefSceneIterator it);
KELOCEF_API bool KeloCef_sceneIteratorIsEqual(KeloCefSceneIterator a, KeloCefSceneIterator b);
KELOCEF_API KeloCefPlugin KeloCef_sceneIteratorDeref(KeloCefSceneIterator it);
KELOCEF_API KeloCefSceneIterator KeloCef_sceneIteratorCopy(KeloCefSceneIterator it);
KELOCEF_API void KeloCef_sceneIteratorDelete(KeloCefSceneIterator it);
KELOCEF_API KeloCefParamIterator KeloCef_pluginBeginParams(KeloCefScene scene, KeloCefPlugin plugin);
KELOCEF_API KeloCefParamIterator KeloCef_pluginEndParams(KeloCefScene scene, KeloCefPlugin plugin);
KELOCEF_API KeloCefParamIterator KeloCef_pluginBeginUserData(KeloCefScene scene, KeloCefPlugin plugin);
KELOCEF_API KeloCefParamIterator KeloCef_pluginEndUserData(KeloCefScene scene, KeloCefPlugin plugin);
KELOCEF_API void KeloCef_paramIteratorNext(KeloCefParamIterator it);
KELOCEF_API bool KeloCef_paramIteratorIsEqual(KeloCefParamIterator a, KeloCefParamIterator b);
KELOCEF_API KeloCefString KeloCef_paramIteratorGetName(KeloCefParamIterator it, KeloCefString out);
KELOCEF_API KeloCefString KeloCef_paramIteratorGetValue(KeloCefParamIterator it, KeloCefString out);
KELOCEF_API void KeloCef_paramIteratorSetValue(KeloCefParamIterator it, const char *value);
KELOCEF_API KeloCefParamIterator KeloCef_paramIteratorCopy(KeloCefParamIterator it);
KELOCEF_API void KeloCef_paramIteratorDelete(KeloCefParamIterator it);

// Plugins: names, flags, parameters and user data. The reads and the typed values take
// no lock: a caller sharing the scene with another thread holds the scene's lock.
KELOCEF_API KeloCefString KeloCef_pluginGetName(KeloCefPlugin plugin, KeloCefString out);
KELOCEF_API KeloCefString KeloCef_pluginGetClass(KeloCefPlugin plugin, KeloCefString out);
KELOCEF_API KeloCefString KeloCef_pluginGetType(KeloCefPlugin plugin, KeloCefString out);
KELOCEF_API bool KeloCef_pluginGetNoExport(KeloCefPlugin plugin);
KELOCEF_API bool KeloCef_pluginSetNoExport(KeloCefPlugin plugin, bool noExport);
KELOCEF_API bool KeloCef_pluginGetJSON(KeloCefPlugin plugin, KeloCefString out);
KELOCEF_API bool KeloCef_pluginGetParam(KeloCefPlugin plugin, const char *name, KeloCefString out);
KELOCEF_API bool KeloCef_pluginGetUserData(KeloCefPlugin plugin, const char *key, KeloCefString out);
KELOCEF_API bool KeloCef_pluginSetParam(KeloCefScene scene, KeloCefPlugin plugin, const char *name, const char *value);
KELOCEF_API bool KeloCef_pluginSetUserData(KeloCefScene scene, KeloCefPlugin plugin, const char *key,
                                           const char *value);
KELOCEF_API bool KeloCef_pluginGetTypedValueBool(KeloCefPlugin plugin, const char *name, bool *out, bool userData);
KELOCEF_API bool KeloCef_pluginGetTypedValueInteger(KeloCefPlugin plugin, const char *name, int32_t *out,
                                                    bool userData);
KELOCEF_API bool KeloCef_pluginGetTypedValueFloat(KeloCefPlugin plugin, const char *name, float *out, bool userData);
KELOCEF_API bool KeloCef_pluginGetTypedValueColor(KeloCefPlugin plugin, const char *name, float *rgb, bool userData);
KELOCEF_API bool KeloCef_pluginGetTypedValueVector(KeloCefPlugin plugin, const char *name, float *xyz, bool userData);
KELOCEF_API bool KeloCef_pluginGetTypedValueMatrix(KeloCefPlugin plugin, const char *name, float *m, bool userData);
KELOCEF_API bool KeloCef_pluginGetTypedValueTransform(KeloCefPlugin plugin, const char *name, float *t, bool userData);
KELOCEF_API bool KeloCef_pluginGetTypedValueListString(KeloCefPlugin plugin, const char *name, KeloCefStringList out,
                                                       bool userData);
KELOCEF_API bool KeloCef_pluginGetTypedValueListPlugin(KeloCefPlugin plugin, const char *name, KeloCefStringList out,
                                                       bool userData);
KELOCEF_API bool KeloCef_pluginSetTypedValueBool(KeloCefPlugin plugin, const char *name, const bool *value,
                                                 bool userData);
KELOCEF_API bool KeloCef_pluginSetTypedValueInteger(KeloCefPlugin plugin, const char *name, const int32_t *value,
                                                    bool userData);
KELOCEF_API bool KeloCef_pluginSetTypedValueFloat(KeloCefPlugin plugin, const char *name, const float *value,
                                                  bool userData);
KELOCEF_API bool KeloCef_pluginSetTypedValueColor(KeloCefPlugin plugin, const char *name, const float *rgb,
                                                  bool userData);
KELOCEF_API bool KeloCef_pluginSetTypedValueVector(KeloCefPlugin plugin, const char *name, const float *xyz,
                                                   bool userData);
KELOCEF_API bool KeloCef_pluginSetTypedValueMatrix(KeloCefPlugin plugin, const char *name, const float *m,
                                                   bool userData);
KELOCEF_API bool KeloCef_pluginSetTypedValueTransform(KeloCefPlugin plugin, const char *name, const float *t,
                                                      bool userData);
KELOCEF_API bool KeloCef_pluginSetTypedValueListString(KeloCefPlugin plugin, const char *name, KeloCefStringList list,
                                                       bool userData);
KELOCEF_API bool KeloCef_pluginSetTypedValueListPlugin(KeloCefPlugin plugin, const char *name, KeloCefStringList list,
                                                       bool userData);

// Render setup: the host's renderer, built from the same binding source as ours.
KELOCEF_API void KeloCef_sceneSetupLumkitRender(KeloCefScene scene, KeloCefRenderer *renderer);
KELOCEF_API bool KeloCef_sceneSetRenderParam(KeloCefScene scene, KeloCefRenderer *renderer,
                                             KeloCefRendererPlugin *plugin, const char *name, const char *value);
KELOCEF_API bool KeloCef_sceneSetRenderPlugin(KeloCefScene scene, KeloCefRenderer *renderer, const char *name);

// Distributed-rendering hosts.
KELOCEF_API int32_t KeloCef_drManagerGetMode(void);
KELOCEF_API bool KeloCef_drManagerGetEnabledHosts(KeloCefString out);

// Material and texture previews: started and stopped by the host; the renderer of a
// kind's previews stays the library's.
KELOCEF_API void KeloCef_previewStartup(void);
KELOCEF_API void KeloCef_previewShutdown(void);
KELOCEF_API KeloCefRenderer *KeloCef_getPreviewRenderer(const char *kind);

// The host's main window and the windows to keep with it (handles of the window layer).
KELOCEF_API void KeloCef_setParentWindow(uint64_t window);
KELOCEF_API int32_t KeloCef_reparentWindow(uint64_t window);
KELOCEF_API void KeloCef_pumpMessage(void);

// Utilities: file tests on UTF-8 paths, XML to JSON, the plugin descriptions, two flags
// of a parameter description, a focal length for a field of view.
KELOCEF_API bool KeloCef_utilsFileExists(const char *path);
KELOCEF_API bool KeloCef_utilsFileReadable(const char *path);
KELOCEF_API bool KeloCef_utilsFileWritable(const char *path);
KELOCEF_API bool KeloCef_utilsXmlToJSON(const char *xml, KeloCefString out);
KELOCEF_API bool KeloCef_utilsGetPluginsJSON(KeloCefString out);
KELOCEF_API bool KeloCef_utilsGetLimitedMeta(const char *className, const char *paramName, bool *refersToPlugins,
                                             bool *isList);
KELOCEF_API double KeloCef_utilsEstimateFocalLength(double fieldOfView, double focusDistance, double unitScale);

// The library's build: static texts the caller does not free.
KELOCEF_API const char *KeloCef_buildNumber(void);
KELOCEF_API const char *KeloCef_buildHash(void);
KELOCEF_API const char *KeloCef_buildDate(void);
KELOCEF_API const char *KeloCef_buildTime(void);
