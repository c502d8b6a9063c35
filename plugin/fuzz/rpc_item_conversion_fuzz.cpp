// Converts RPC content items whose mesh, texture mesh and layers the fuzzer chooses: counts,
// indices and layer sizes may disagree with the arrays they describe, which are allocated at
// their exact sizes so that any read past them is caught. A successful conversion must give
// arrays of the announced sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/rpc/rpc_vector_objects.h"
#include "plugin/rpc_item_conversion.h"

namespace {

class Input {
public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  template <typename T> T take() {
    T value{};
    const size_t n = std::min(sizeof(T), size_ - at_);
    std::memcpy(&value, data_ + at_, n);
    at_ += n;
    return value;
  }
  bool empty() const { return at_ >= size_; }

private:
  const uint8_t *data_;
  size_t size_, at_ = 0;
};

// Indices mostly near the counts, so both sides of every check are reached.
int32_t index(Input &in) {
  const int8_t small = in.take<int8_t>();
  return small == -128 ? in.take<int32_t>() : small;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  RPCstandin::VectorMesh mesh;
  RPCstandin::VectorTextureMesh textureMesh;
  const size_t vertexCount = in.take<uint8_t>() % 32, meshFaces = in.take<uint8_t>() % 32,
               uvCount = in.take<uint8_t>() % 32, textureFaces = in.take<uint8_t>() % 32;
  for (size_t i = 0; i < vertexCount * 3; ++i) mesh.points.push_back(in.take<int16_t>() / 64.0);
  for (size_t i = 0; i < meshFaces; ++i) mesh.faceList.push_back({{index(in), index(in), index(in)}, {0, 0, 0}});
  for (size_t i = 0; i < uvCount * 2; ++i) textureMesh.uvList.push_back(in.take<int16_t>() / 1024.0);
  for (size_t i = 0; i < textureFaces; ++i)
    textureMesh.faceList.push_back({{index(in), index(in), index(in)}, in.take<int32_t>()});
  mesh.points.shrink_to_fit();
  mesh.faceList.shrink_to_fit();
  textureMesh.uvList.shrink_to_fit();
  textureMesh.faceList.shrink_to_fit();

  KeloPlugin::RpcMeshArrays out;
  if (KeloPlugin::convertRpcMesh(mesh, textureMesh, out)) {
    const size_t corners = textureFaces * 3;
    if (out.vertices.size() != vertexCount || out.normals.size() != vertexCount || out.faces.size() != corners ||
        out.uvws.size() != corners || out.channelFaces.size() != corners || out.faceMaterialIds.size() != textureFaces)
      abort();
  }

  // A layer of fuzzer-chosen size over the rest of the input, copied to an exact buffer.
  const int32_t width = in.take<int8_t>(), height = in.take<int8_t>();
  const bool alpha = (in.take<uint8_t>() & 1) != 0;
  std::vector<uint8_t> rest;
  while (!in.empty()) rest.push_back(in.take<uint8_t>());
  std::unique_ptr<uint8_t[]> layer(new uint8_t[rest.size()]);
  std::memcpy(layer.get(), rest.data(), rest.size());
  std::vector<int32_t> pixels;
  if (KeloPlugin::rpcLayerPixels(layer.get(), int32_t(rest.size()), width, height, alpha, pixels) &&
      pixels.size() != size_t(width) * size_t(height))
    abort();
  return 0;
}
