// The conversion of RPC content items into mesh arrays and bitmap pixels, over vendor objects
// made here: shared unit normals, UVWs with u negated, and every way vendor data can point
// outside its arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>

#include "platform/rpc/rpc_vector_objects.h"
#include "plugin/rpc_item_conversion.h"
#include "plugin/rpc_plugin_sample.h"

namespace {

using KeloPlugin::RpcMeshArrays;

// A square of two triangles in the z = 0 plane and a third triangle standing up along its
// first edge, so vertices 0 and 1 are shared by faces of two orientations.
struct Item {
  Item() {
    mesh.points = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0.5, 0, 1};
    mesh.faceList = {{{0, 1, 2}, {}}, {{0, 2, 3}, {}}, {{1, 0, 4}, {}}};
    textureMesh.uvList = {0.25, 0.5, 1, 0, 1, 1, 0, 1};
    textureMesh.faceList = {{{0, 1, 2}, 0}, {{0, 2, 3}, 1}, {{3, 2, 1}, 7}};
  }
  RPCstandin::VectorMesh mesh;
  RPCstandin::VectorTextureMesh textureMesh;
};

TEST(RpcItemConversion, MeshArraysFollowTheTextureMeshFaces) {
  Item item;
  RpcMeshArrays out;
  ASSERT_TRUE(KeloPlugin::convertRpcMesh(item.mesh, item.textureMesh, out));
  EXPECT_EQ(out.faces, (std::vector<int32_t>{0, 1, 2, 0, 2, 3, 1, 0, 4}));
  EXPECT_EQ(out.channelFaces, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(out.faceMaterialIds, (std::vector<int32_t>{0, 1, 7}));
  ASSERT_EQ(out.uvws.size(), 9u);
  EXPECT_EQ(out.uvws[0], (Kelo::Vector{-0.25f, 0.5f, 1.0f}));
  EXPECT_EQ(out.uvws[8], (Kelo::Vector{-1.0f, 0.0f, 1.0f}));
  ASSERT_EQ(out.vertices.size(), 5u);
  EXPECT_EQ(out.vertices[4], (Kelo::Vector{0.5f, 0.0f, 1.0f}));

  // Vertex 3 lies only in the square: +z. Vertex 0 sums the cross products of both square
  // triangles (0, 0, 1) with the standing triangle's (0, 1, 0) and is normalised after.
  EXPECT_EQ(out.normals[3], (Kelo::Vector{0, 0, 1}));
  const float s = float(1.0 / std::sqrt(5.0));
  EXPECT_NEAR(out.normals[0].x, 0.0f, 1e-6f);
  EXPECT_NEAR(out.normals[0].y, s, 1e-6f);
  EXPECT_NEAR(out.normals[0].z, 2 * s, 1e-6f);
  for (const Kelo::Vector &n : out.normals) EXPECT_NEAR(std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z), 1.0f, 1e-6f);
}

TEST(RpcItemConversion, UnusedVerticesStayZero) {
  Item item;
  item.mesh.points.insert(item.mesh.points.end(), {9, 9, 9});
  RpcMeshArrays out;
  ASSERT_TRUE(KeloPlugin::convertRpcMesh(item.mesh, item.textureMesh, out));
  EXPECT_EQ(out.vertices[5], (Kelo::Vector{}));
  EXPECT_EQ(out.normals[5], (Kelo::Vector{}));
}

TEST(RpcItemConversion, IndicesOutsideTheirArraysFail) {
  struct Case {
    const char *what;
    void (*spoil)(Item &);
  } cases[] = {
      {"vertex index at the count", [](Item &i) { i.mesh.faceList[2].vertex[2] = 5; }},
      {"negative vertex index", [](Item &i) { i.mesh.faceList[0].vertex[0] = -1; }},
      {"UV index at the count", [](Item &i) { i.textureMesh.faceList[1].uv[1] = 4; }},
      {"negative UV index", [](Item &i) { i.textureMesh.faceList[2].uv[0] = -3; }},
      {"fewer mesh faces than texture faces", [](Item &i) { i.mesh.faceList.pop_back(); }},
      {"no vertices", [](Item &i) { i.mesh.points.clear(); }},
  };
  for (const Case &c : cases) {
    Item item;
    c.spoil(item);
    RpcMeshArrays out;
    EXPECT_FALSE(KeloPlugin::convertRpcMesh(item.mesh, item.textureMesh, out)) << c.what;
  }
  // More mesh faces than texture faces: the extra ones are not exported.
  Item item;
  item.mesh.faceList.push_back({{4, 3, 2}, {}});
  RpcMeshArrays out;
  ASSERT_TRUE(KeloPlugin::convertRpcMesh(item.mesh, item.textureMesh, out));
  EXPECT_EQ(out.faces.size(), 9u);
}

TEST(RpcItemConversion, LayerPixelsLastPixelFirst) {
  const uint8_t colour[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<int32_t> pixels;
  ASSERT_TRUE(KeloPlugin::rpcLayerPixels(colour, 12, 2, 2, false, pixels));
  EXPECT_EQ(pixels, (std::vector<int32_t>{0x0a0b0c, 0x070809, 0x040506, 0x010203}));
  const uint8_t alpha[] = {0x10, 0xff, 0x80};
  ASSERT_TRUE(KeloPlugin::rpcLayerPixels(alpha, 3, 3, 1, true, pixels));
  EXPECT_EQ(pixels, (std::vector<int32_t>{0x808080, 0xffffff, 0x101010}));
  // Extra bytes are not pixels of the layer.
  ASSERT_TRUE(KeloPlugin::rpcLayerPixels(colour, 12, 1, 3, false, pixels));
  EXPECT_EQ(pixels, (std::vector<int32_t>{0x070809, 0x040506, 0x010203}));
}

TEST(RpcItemConversion, LayersShorterThanTheirSizeFail) {
  const uint8_t bytes[12] = {};
  std::vector<int32_t> pixels;
  EXPECT_FALSE(KeloPlugin::rpcLayerPixels(bytes, 11, 2, 2, false, pixels));
  EXPECT_FALSE(KeloPlugin::rpcLayerPixels(bytes, 3, 2, 2, true, pixels));
  EXPECT_FALSE(KeloPlugin::rpcLayerPixels(bytes, 12, -2, -2, false, pixels));
  EXPECT_FALSE(KeloPlugin::rpcLayerPixels(bytes, 12, 65536, 65536, true, pixels));
  EXPECT_FALSE(KeloPlugin::rpcLayerPixels(nullptr, 12, 2, 2, false, pixels));
  EXPECT_TRUE(pixels.empty());
}

// A content item owns its vendor objects: copies would delete them twice.
static_assert(!std::is_copy_constructible_v<ArchVisionPluginSample::RenderableObject>);
static_assert(!std::is_copy_assignable_v<ArchVisionPluginSample::RenderableObject>);

} // namespace
