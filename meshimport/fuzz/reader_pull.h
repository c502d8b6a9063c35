#pragma once

// How the mesh-reader fuzz targets drive a reader once their input is a file.

#include <cstddef>

namespace fuzzinput {

// Asks a reader for everything the voxel driver would: flags, boxes and every voxel, each
// given back at once.
template <typename Source> void pullEveryVoxel(Source &reader) {
  for (int i = 0; i < reader.getNumVoxels(); ++i) {
    reader.getVoxelFlags(i);
    reader.getVoxelBBox(i);
    if (auto *v = reader.getVoxel(i, nullptr)) reader.releaseVoxel(v, nullptr);
  }
}

// Runs a reader built on the reader base through its init as the converter would, with the
// material-ID mode, sorting, smoothing, flips, velocity offset and preview type chosen by
// the input's length (so that every path gets inputs), then pulls every voxel.
template <typename Reader> void initAndPull(Reader &reader, const char *name, size_t size) {
  const int options = int(size % 1024);
  const auto err = reader.init(name, 1.0f, (options >> 2) & 1, (options & 8) ? 30.0f : 0.0f, options & 6, 1, 24.0f, 40,
                               (options >> 4) & 3, options % 3, (options & 64) ? -0.25f : 0.0f, (options >> 7) & 1,
                               1.0f, 100, (options >> 9) & 1 ? 0 : 3);
  if (!err.isError()) pullEveryVoxel(reader);
}

} // namespace fuzzinput
