#pragma once

#include <cstdint>

// Scene information of a render image: the render time and the scene's name.
// The record owns a heap copy of the name (null when there is none).
struct RISceneInfo {
  RISceneInfo() = default;
  RISceneInfo(const RISceneInfo &other);
  RISceneInfo &operator=(const RISceneInfo &other);
  ~RISceneInfo();

  // Frees the old name and keeps a copy of text (null: no name).
  void setSceneName(const char *text);

  uint32_t renderTime = 0; // milliseconds
  char *sceneName = nullptr;
};
