/*
 * Gives each record its own name buffer: copying and assigning both duplicate the text through
 * copyText, so a destructor never frees a name another record still uses.
 */
#include "imagefiles/ri_scene_info.h"

#include <cstring>

// Null stays null; an empty text still gets a one-byte buffer.
static char *copyText(const char *text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  char *copy = new char[n];
  std::memcpy(copy, text, n);
  return copy;
}

RISceneInfo::RISceneInfo(const RISceneInfo &other)
    : renderTime(other.renderTime), sceneName(copyText(other.sceneName)) {}

RISceneInfo &RISceneInfo::operator=(const RISceneInfo &other) {
  if (this != &other) {
    renderTime = other.renderTime;
    setSceneName(other.sceneName);
  }
  return *this;
}

RISceneInfo::~RISceneInfo() { delete[] sceneName; }

void RISceneInfo::setSceneName(const char *text) {
  char *copy = copyText(text); // before the free: text may be our own name
  delete[] sceneName;
  sceneName = copy;
}
