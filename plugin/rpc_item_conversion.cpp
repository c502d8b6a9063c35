/*
 * Converts vendor geometry and layer bytes into the flat arrays that renderer plugins take. Mesh
 * conversion checks every index first, then fills positions, texture corners and summed normals in
 * one pass over the faces, and scales the normals to unit length at the end. Layer conversion
 * checks the byte count and then packs one word per pixel in reverse order. Both report bad input
 * by returning false.
 */
#include "plugin/rpc_item_conversion.h"

#include <cmath>

namespace KeloPlugin {

namespace {

bool inRange(int32_t index, int32_t count) { return index >= 0 && index < count; }

} // namespace

bool convertRpcMesh(const RPCapi::Mesh &mesh, const RPCapi::TextureMesh &textureMesh, RpcMeshArrays &out) {
  const int32_t faceCount = textureMesh.faceCount();
  const int32_t vertexCount = mesh.vertexCount();
  const int32_t uvCount = textureMesh.uvCount();
  const RPCapi::TextureFace *textureFaces = textureMesh.faces();
  const RPCapi::MeshFace *meshFaces = mesh.faces();
  const double *points = mesh.vertices();
  const double *uvs = textureMesh.uvs();
  // Every texture face needs its mesh face; arrays that are announced must be there.
  if (faceCount < 0 || vertexCount < 0 || uvCount < 0 || mesh.faceCount() < faceCount) return false;
  if ((faceCount > 0 && (textureFaces == nullptr || meshFaces == nullptr)) || (vertexCount > 0 && points == nullptr) ||
      (uvCount > 0 && uvs == nullptr))
    return false;
  // All indexes are checked before the output is touched, so a refused mesh leaves the caller's
  // arrays as they were and the loops below can index freely.
  for (int32_t i = 0; i < faceCount; ++i)
    for (int k = 0; k < 3; ++k)
      if (!inRange(meshFaces[i].vertex[k], vertexCount) || !inRange(textureFaces[i].uv[k], uvCount)) return false;

  const size_t corners = size_t(faceCount) * 3;
  out = RpcMeshArrays();
  out.vertices.resize(size_t(vertexCount));
  out.normals.resize(size_t(vertexCount));
  out.faces.resize(corners);
  out.faceMaterialIds.resize(size_t(faceCount));
  out.uvws.reserve(corners);
  out.channelFaces.resize(corners);
  for (int32_t i = 0; i < faceCount; ++i) {
    const int32_t *corner = meshFaces[i].vertex;
    Kelo::Vector p[3];
    for (int k = 0; k < 3; ++k) {
      const size_t at = size_t(i) * 3 + size_t(k);
      out.faces[at] = corner[k];
      // Each face corner gets its own texture coordinate, so this list simply counts up: face 2
      // has the entries 6, 7 and 8.
      out.channelFaces[at] = int32_t(at);
      const double *source = points + size_t(corner[k]) * 3;
      p[k] = Kelo::Vector{float(source[0]), float(source[1]), float(source[2])};
      // A vertex shared by several faces is written again with the same position.
      out.vertices[size_t(corner[k])] = p[k];
    }
    // The cross product of two edges is not scaled, so its length is twice the triangle's area and
    // larger faces weigh more in a shared normal. Corners (0,0,0), (2,0,0), (0,1,0) give (0, 0,
    // 2).
    const double e1[3] = {double(p[1].x) - p[0].x, double(p[1].y) - p[0].y, double(p[1].z) - p[0].z};
    const double e2[3] = {double(p[2].x) - p[0].x, double(p[2].y) - p[0].y, double(p[2].z) - p[0].z};
    // The face normal goes in as floats, as the renderer's normals are.
    const float n[3] = {float(e1[1] * e2[2] - e1[2] * e2[1]), float(e1[2] * e2[0] - e1[0] * e2[2]),
                        float(e1[0] * e2[1] - e1[1] * e2[0])};
    for (int k = 0; k < 3; ++k) {
      Kelo::Vector &normal = out.normals[size_t(corner[k])];
      normal = Kelo::Vector{normal.x + n[0], normal.y + n[1], normal.z + n[2]};
    }
    const RPCapi::TextureFace &textureFace = textureFaces[i];
    for (int k = 0; k < 3; ++k) {
      const double *uv = uvs + size_t(textureFace.uv[k]) * 2;
      out.uvws.push_back(Kelo::Vector{float(-uv[0]), float(uv[1]), 1.0f});
    }
    // The material number is copied as it stands; the texture export gives texture i the id i,
    // which is what this number selects.
    out.faceMaterialIds[size_t(i)] = textureFace.material;
  }
  for (Kelo::Vector &normal : out.normals) {
    const double length =
        std::sqrt(double(normal.x) * normal.x + double(normal.y) * normal.y + double(normal.z) * normal.z);
    // A vertex that no face uses (or only degenerate ones) keeps a zero normal.
    if (length > 0.0 && std::isfinite(length))
      normal = Kelo::Vector{float(normal.x / length), float(normal.y / length), float(normal.z / length)};
  }
  return true;
}

bool rpcLayerPixels(const uint8_t *data, int32_t byteCount, int32_t width, int32_t height, bool alpha,
                    std::vector<int32_t> &pixels) {
  // Cleared first, so a refused layer leaves an empty list.
  pixels.clear();
  if (width < 0 || height < 0 || byteCount < 0) return false;
  // Counted in 64 bits because the product of two 32-bit sizes may not fit in 32. A 4 x 2 layer
  // needs 24 bytes as colour and 8 as alpha; surplus bytes are ignored.
  const int64_t count = int64_t(width) * int64_t(height);
  const int64_t bytesPerPixel = alpha ? 1 : 3;
  if (count * bytesPerPixel > byteCount || (count > 0 && data == nullptr)) return false;
  pixels.resize(size_t(count));
  for (int64_t k = 0; k < count; ++k) {
    // Reading from the end reverses both rows and columns: in a 2 x 2 layer, word 0 comes from
    // pixel 3 and word 3 from pixel 0.
    const uint8_t *p = data + (count - 1 - k) * bytesPerPixel;
    // An alpha byte 0x80 becomes 0x808080, and colour bytes 0x10, 0x20, 0x30 become 0x102030; the
    // top byte stays zero.
    const uint32_t word =
        alpha ? uint32_t(p[0]) * 0x010101u : (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
    pixels[size_t(k)] = int32_t(word);
  }
  return true;
}

} // namespace KeloPlugin
