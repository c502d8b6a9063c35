#pragma once

#include <cstdint>
#include <vector>

#include "platform/rpc/rpc_api.h"
#include "sdk/value_types.h"

// Turns an RPC content item's vendor mesh, texture mesh and layer bytes into the arrays of a
// renderer mesh and raw bitmap buffers. Vendor data is checked before it is read: an index
// outside its array, a mesh with fewer faces than the texture mesh, or layer bytes shorter
// than the layer's size make the conversion fail.
namespace KeloPlugin {

struct RpcMeshArrays {
  std::vector<Kelo::Vector> vertices;
  std::vector<Kelo::Vector> normals; // unit length, summed over the faces of a vertex
  std::vector<int32_t> faces;
  std::vector<int32_t> faceMaterialIds;
  std::vector<Kelo::Vector> uvws; // three per face: (-u, v, 1)
  std::vector<int32_t> channelFaces;
};

bool convertRpcMesh(const RPCapi::Mesh &mesh, const RPCapi::TextureMesh &textureMesh, RpcMeshArrays &out);

// The pixel words of a raw bitmap buffer, last pixel first: colour layers give
// byte0 << 16 | byte1 << 8 | byte2 per three bytes; alpha layers the byte in the three low
// bytes. False when the size is negative or the bytes are fewer than width x height pixels.
bool rpcLayerPixels(const uint8_t *data, int32_t byteCount, int32_t width, int32_t height, bool alpha,
                    std::vector<int32_t> &pixels);

} // namespace KeloPlugin
