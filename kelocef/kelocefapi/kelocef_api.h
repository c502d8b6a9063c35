#pragma once

#include <cstdint>

// The flat C interface of libkelocefapi.so, compiled by the library and by the host
// plug-in alike. Handles are opaque to the caller; the library makes and frees what is
// behind them. Null handles and texts are tolerated everywhere.

typedef struct KeloCefStringRecord *KeloCefString;
typedef struct KeloCefStringListRecord *KeloCefStringList;
typedef struct KeloCefStringMapRecord *KeloCefStringMap;

namespace zoui {
class EventHandler;
}

#if defined(KELOCEF_BUILDING_LIBRARY)
#define KELOCEF_API extern "C" __attribute__((visibility("default")))
#else
#define KELOCEF_API extern "C"
#endif

// Start-up and shutdown.
KELOCEF_API bool KeloCef_init(const char *sdkFolder, const char *hostAppName, int flag);
KELOCEF_API void KeloCef_shutdown();

// Events and queries.
KELOCEF_API void KeloCef_registerEvent(const char *eventName, zoui::EventHandler *handler);
KELOCEF_API void KeloCef_eventRespond(zoui::EventHandler *handler);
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
KELOCEF_API void KeloCef_refreshUI();

// Texts, lists of texts and maps of texts.
KELOCEF_API KeloCefString KeloCef_stringNew(const char *text);
KELOCEF_API const char *KeloCef_stringCStr(KeloCefString string);
KELOCEF_API void KeloCef_stringDelete(KeloCefString string);
KELOCEF_API KeloCefStringList KeloCef_stringListNew();
KELOCEF_API int64_t KeloCef_stringListSize(KeloCefStringList list);
KELOCEF_API const char *KeloCef_stringListGetItem(KeloCefStringList list, int32_t index);
KELOCEF_API void KeloCef_stringListAddItem(KeloCefStringList list, const char *text);
KELOCEF_API void KeloCef_stringListRemoveItem(KeloCefStringList list, int32_t index);
KELOCEF_API void KeloCef_stringListClear(KeloCefStringList list);
KELOCEF_API KeloCefStringList KeloCef_stringListCopy(KeloCefStringList list);
KELOCEF_API void KeloCef_stringListDelete(KeloCefStringList list);
KELOCEF_API KeloCefStringMap KeloCef_stringMapNew();
KELOCEF_API void KeloCef_stringMapStart(KeloCefStringMap map);
KELOCEF_API void KeloCef_stringMapNext(KeloCefStringMap map);
KELOCEF_API bool KeloCef_stringMapIsDone(KeloCefStringMap map);
KELOCEF_API KeloCefString KeloCef_stringMapGetKey(KeloCefStringMap map, KeloCefString out);
KELOCEF_API KeloCefString KeloCef_stringMapGetValue(KeloCefStringMap map, KeloCefString out);
KELOCEF_API void KeloCef_stringMapDelete(KeloCefStringMap map);
