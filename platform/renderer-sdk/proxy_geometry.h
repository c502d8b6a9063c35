#pragma once

// Proxy mesh files as the renderer writes and loads them for the host. A proxy is written
// from mesh plugins through the suite's own .klmesh writer; it is loaded as its preview,
// or as every mesh voxel of the first frame, each as one vertex list, one triangle list
// and one material ID per triangle, read with the suite's own .klmesh reader.

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/sdk_abi.h"

namespace KeloStandin {

struct ProxyGeometry {
  std::vector<float> vertices; // x, y, z per vertex
  std::vector<int32_t> faces;  // three vertex indices per triangle
  // One per triangle when any voxel has face records (0 for triangles of voxels
  // without); empty when none has.
  std::vector<int32_t> materialIds;
  int32_t voxels = 0; // voxels the geometry came from
};

// False when the file is no readable .klmesh file or has no preview.
bool readProxyPreview(const char *path, ProxyGeometry &out);
// False when the file is no readable .klmesh file; the mesh voxels' triangles are
// renumbered into one vertex list, voxel after voxel (a file of hair or particles only
// gives none).
bool readProxyMeshes(const char *path, ProxyGeometry &out);

class PluginScene;

// Writes the "GeomStaticMesh" plugins (in the order given, each moved by its transform
// when transforms is not null) as one mesh into params.fileName: vertices, faces,
// normals, material IDs and the map channels that every mesh has, in pieces of
// params.facesPerVoxel triangles (10000 when 0) and a preview of at most
// params.previewFaces of them. False with the reason in error when a plugin is no mesh,
// an index points outside its list or the file cannot be written.
bool writeProxyFile(const PluginScene &scene, const int64_t *ids, int32_t count, const KeloSDKTransform *transforms,
                    const KeloSDKProxyCreateParams &params, std::string &error);

} // namespace KeloStandin
