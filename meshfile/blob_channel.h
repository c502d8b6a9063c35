#pragma once

// A single-element channel holding a serialised record (mesh sets, object lists): sized
// by a first writeToBuffer without a buffer, then written into the channel's own data.

#include "meshfile/mesh_voxel.h"

namespace KUtils {

// T offers ErrorChain writeToBuffer(char *buffer, int *size). false when the record cannot
// be serialised or the channel cannot be had.
template <typename T> bool addBlobChannel(MeshVoxel *voxel, uint16_t id, uint32_t flags, T &record) {
  int size = 0;
  if (record.writeToBuffer(nullptr, &size).isError()) return false;
  MeshChannel *c = voxel->addChannel();
  return c && c->init(uint32_t(size), 1, id, 0, flags, true) &&
         !record.writeToBuffer(static_cast<char *>(c->data), &size).isError();
}

} // namespace KUtils
