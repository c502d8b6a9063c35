#pragma once

// The text lists that getPluginNames, getPropertyNames and their like hand out: one block of
// the SDK allocator holding the texts, read with getVectorSize / getVectorElement and freed
// with releaseVector.

#include <string>
#include <vector>

#include "sdk/sdk_abi.h"

namespace KeloStandin {

class TextVector {
public:
  static KeloTextVectorHandle make(std::vector<std::string> items);
  // Null for an invalid handle.
  static const std::vector<std::string> *items(KeloTextVectorHandle vector);
  static bool release(KeloTextVectorHandle vector);
  // Destroys the items of a block the allocator frees at unload (the block stays).
  static void destroyItems(void *block);
};

} // namespace KeloStandin
