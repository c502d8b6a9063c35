#pragma once

// The geometry of a proxy mesh file as the renderer loads it for the host: the preview,
// or every mesh voxel of the first frame, each as one vertex list and one triangle list.
// The file is read with the suite's own .klmesh reader.

#include <cstdint>
#include <vector>

namespace KeloStandin {

struct ProxyGeometry {
    std::vector<float> vertices; // x, y, z per vertex
    std::vector<int32_t> faces;  // three vertex indices per triangle
    int32_t voxels = 0;          // voxels the geometry came from
};

// False when the file is no readable .klmesh file or has no preview.
bool readProxyPreview(const char *path, ProxyGeometry &out);
// False when the file is no readable .klmesh file; the mesh voxels' triangles are
// renumbered into one vertex list, voxel after voxel (a file of hair or particles only
// gives none).
bool readProxyMeshes(const char *path, ProxyGeometry &out);

} // namespace KeloStandin
