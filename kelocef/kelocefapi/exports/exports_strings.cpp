/*
 * Provides the string, list and map objects through which text crosses the exported interface. The
 * caller owns what the New and Copy functions return and gives it back to the matching Delete
 * function. Character pointers handed out point into these objects, so they last only until the
 * object is changed or deleted. A map is read with a cursor kept inside it, so two walks over one
 * map disturb each other.
 */
#include "kelocef/kelocefapi/api_handles.h"
#include "kelocef/kelocefapi/bridge_helpers.h"

KELOCEF_API KeloCefString KeloCef_stringNew(const char *text) try {
  // Null becomes an empty text, since a std::string must not be built from a null pointer.
  return new KeloCefStringRecord{text != nullptr ? text : ""};
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_stringNew");
}

KELOCEF_API const char *KeloCef_stringCStr(KeloCefString string) try {
  return string != nullptr ? string->text.c_str() : nullptr;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_stringCStr");
}

// Deleting null does nothing, so an unset handle may be passed.
KELOCEF_API void KeloCef_stringDelete(KeloCefString string) try { delete string; } catch (...) {
  KeloCef::failedAtBoundary("KeloCef_stringDelete");
}

KELOCEF_API KeloCefStringList KeloCef_stringListNew() try { return new KeloCefStringListRecord; } catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_stringListNew");
}

KELOCEF_API int64_t KeloCef_stringListSize(KeloCefStringList list) try {
  return list != nullptr ? static_cast<int64_t>(list->items.size()) : 0;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_stringListSize");
}

KELOCEF_API const char *KeloCef_stringListGetItem(KeloCefStringList list, int32_t index) try {
  // With three items, indexes 0 to 2 are accepted, while -1 and 3 give null.
  if (list == nullptr || index < 0 || static_cast<size_t>(index) >= list->items.size()) return nullptr;
  return list->items[static_cast<size_t>(index)].c_str();
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_stringListGetItem");
}

KELOCEF_API void KeloCef_stringListAddItem(KeloCefStringList list, const char *text) try {
  // A null text adds nothing, so the size stays the same.
  if (list != nullptr && text != nullptr) list->items.emplace_back(text);
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_stringListAddItem");
}

KELOCEF_API void KeloCef_stringListRemoveItem(KeloCefStringList list, int32_t index) try {
  if (list == nullptr || index < 0 || static_cast<size_t>(index) >= list->items.size()) return;
  // Later items move down: after index 0 of "a", "b", "c" is removed, "b" is at 0. A loop that
  // removes items should run from the end.
  list->items.erase(list->items.begin() + index);
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_stringListRemoveItem");
}

KELOCEF_API void KeloCef_stringListClear(KeloCefStringList list) try {
  if (list != nullptr) list->items.clear();
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_stringListClear");
}

KELOCEF_API KeloCefStringList KeloCef_stringListCopy(KeloCefStringList list) try {
  // The items are copied, so the two lists change and are deleted independently.
  return list != nullptr ? new KeloCefStringListRecord{list->items} : nullptr;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_stringListCopy");
}

KELOCEF_API void KeloCef_stringListDelete(KeloCefStringList list) try { delete list; } catch (...) {
  KeloCef::failedAtBoundary("KeloCef_stringListDelete");
}

KELOCEF_API KeloCefStringMap KeloCef_stringMapNew() try { return new KeloCefStringMapRecord; } catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_stringMapNew");
}

KELOCEF_API void KeloCef_stringMapStart(KeloCefStringMap map) try {
  // In an empty map the first position is also the end, so the walk is done at once.
  if (map != nullptr) map->cursor = map->entries.begin();
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_stringMapStart");
}

KELOCEF_API void KeloCef_stringMapNext(KeloCefStringMap map) try {
  // The end test makes further calls harmless, as a cursor at the end must not be advanced.
  if (map != nullptr && map->cursor != map->entries.end()) ++map->cursor;
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_stringMapNext");
}

KELOCEF_API bool KeloCef_stringMapIsDone(KeloCefStringMap map) try {
  return map != nullptr && map->cursor == map->entries.end();
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_stringMapIsDone");
}

KELOCEF_API KeloCefString KeloCef_stringMapGetKey(KeloCefStringMap map, KeloCefString out) try {
  if (map == nullptr || out == nullptr) return nullptr;
  // At the end out keeps its old text but is still returned, so test KeloCef_stringMapIsDone
  // before reading.
  if (map->cursor != map->entries.end()) out->text = map->cursor->first;
  return out;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_stringMapGetKey");
}

KELOCEF_API KeloCefString KeloCef_stringMapGetValue(KeloCefStringMap map, KeloCefString out) try {
  if (map == nullptr || out == nullptr) return nullptr;
  if (map->cursor != map->entries.end()) out->text = map->cursor->second;
  return out;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_stringMapGetValue");
}

KELOCEF_API void KeloCef_stringMapDelete(KeloCefStringMap map) try { delete map; } catch (...) {
  KeloCef::failedAtBoundary("KeloCef_stringMapDelete");
}
