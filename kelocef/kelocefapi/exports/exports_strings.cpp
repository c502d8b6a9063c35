#include "kelocef/kelocefapi/api_handles.h"

KELOCEF_API KeloCefString KeloCef_stringNew(const char *text) {
  return new KeloCefStringRecord{text != nullptr ? text : ""};
}

KELOCEF_API const char *KeloCef_stringCStr(KeloCefString string) {
  return string != nullptr ? string->text.c_str() : nullptr;
}

KELOCEF_API void KeloCef_stringDelete(KeloCefString string) { delete string; }

KELOCEF_API KeloCefStringList KeloCef_stringListNew() { return new KeloCefStringListRecord; }

KELOCEF_API int64_t KeloCef_stringListSize(KeloCefStringList list) {
  return list != nullptr ? static_cast<int64_t>(list->items.size()) : 0;
}

KELOCEF_API const char *KeloCef_stringListGetItem(KeloCefStringList list, int32_t index) {
  if (list == nullptr || index < 0 || static_cast<size_t>(index) >= list->items.size()) return nullptr;
  return list->items[static_cast<size_t>(index)].c_str();
}

KELOCEF_API void KeloCef_stringListAddItem(KeloCefStringList list, const char *text) {
  if (list != nullptr && text != nullptr) list->items.emplace_back(text);
}

KELOCEF_API void KeloCef_stringListRemoveItem(KeloCefStringList list, int32_t index) {
  if (list == nullptr || index < 0 || static_cast<size_t>(index) >= list->items.size()) return;
  list->items.erase(list->items.begin() + index);
}

KELOCEF_API void KeloCef_stringListClear(KeloCefStringList list) {
  if (list != nullptr) list->items.clear();
}

KELOCEF_API KeloCefStringList KeloCef_stringListCopy(KeloCefStringList list) {
  return list != nullptr ? new KeloCefStringListRecord{list->items} : nullptr;
}

KELOCEF_API void KeloCef_stringListDelete(KeloCefStringList list) { delete list; }

KELOCEF_API KeloCefStringMap KeloCef_stringMapNew() { return new KeloCefStringMapRecord; }

KELOCEF_API void KeloCef_stringMapStart(KeloCefStringMap map) {
  if (map != nullptr) map->cursor = map->entries.begin();
}

KELOCEF_API void KeloCef_stringMapNext(KeloCefStringMap map) {
  if (map != nullptr && map->cursor != map->entries.end()) ++map->cursor;
}

KELOCEF_API bool KeloCef_stringMapIsDone(KeloCefStringMap map) {
  return map != nullptr && map->cursor == map->entries.end();
}

KELOCEF_API KeloCefString KeloCef_stringMapGetKey(KeloCefStringMap map, KeloCefString out) {
  if (map == nullptr || out == nullptr) return nullptr;
  if (map->cursor != map->entries.end()) out->text = map->cursor->first;
  return out;
}

KELOCEF_API KeloCefString KeloCef_stringMapGetValue(KeloCefStringMap map, KeloCefString out) {
  if (map == nullptr || out == nullptr) return nullptr;
  if (map->cursor != map->entries.end()) out->text = map->cursor->second;
  return out;
}

KELOCEF_API void KeloCef_stringMapDelete(KeloCefStringMap map) { delete map; }
