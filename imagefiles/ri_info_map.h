#pragma once

#include <cstdint>

#include "utils/char_string.h"
#include "utils/hash_map.h"

// Render information pairs: names (copied into the map) to texts. A name
// keeps its first value.
typedef KUtils::HashMap<KUtils::CharString> RIInfoMap;

// The build's revision text; empty unless the build sets it, and then no
// revision pair is added to the maps.
#ifndef KELO_BUILD_REVISION
#define KELO_BUILD_REVISION ""
#endif

// Empties the map and, when the build has a revision text, inserts
// "kelorevision" with that text, the build date and the build time. Since a
// map keeps the first value of a name, a build with a revision reports its
// own under that name in every map it fills.
void initInfoMapWithBuildInfo(RIInfoMap &map);

// Fills the map (initialised as above) from the data of an info-pairs tag: NUL-ended
// names and values one after the other, each read whole to its NUL (a value of any
// length is one value, never the start of the next pair); a name without its value ends
// the list.
void parseInfoPairs(RIInfoMap &map, const char *data, int64_t size);

inline void insertInfoPair(RIInfoMap &map, const char *name, const char *value) {
  map.insert(name, KUtils::CharString(value));
}

inline const char *infoKeyText(const RIInfoMap::Iterator &it) {
  const char *key = it.key();
  return key ? key : "";
}

// An empty value reads as "" whether or not its handle holds a buffer.
inline const char *infoValueText(const RIInfoMap::Iterator &it) {
  const char *value = it.value().ptr();
  return value ? value : "";
}
