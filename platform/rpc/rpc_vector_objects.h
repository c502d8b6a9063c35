#pragma once

// Vendor mesh objects over plain vectors, each array exactly as large as the data put in:
// the content library's stand-in serves its items with them, and tests and fuzzers make
// items of their own.

#include <vector>

#include "platform/rpc/rpc_api.h"

namespace RPCstandin {

class VectorMesh : public RPCapi::Mesh {
public:
  int32_t vertexCount() const override { return int32_t(points.size() / 3); }
  const double *vertices() const override { return points.data(); }
  int32_t faceCount() const override { return int32_t(faceList.size()); }
  const RPCapi::MeshFace *faces() const override { return faceList.data(); }

  std::vector<double> points; // xyz
  std::vector<RPCapi::MeshFace> faceList;
};

class VectorTextureMesh : public RPCapi::TextureMesh {
public:
  int32_t faceCount() const override { return int32_t(faceList.size()); }
  const RPCapi::TextureFace *faces() const override { return faceList.data(); }
  int32_t uvCount() const override { return int32_t(uvList.size() / 2); }
  const double *uvs() const override { return uvList.data(); }

  std::vector<RPCapi::TextureFace> faceList;
  std::vector<double> uvList; // uv
};

} // namespace RPCstandin
