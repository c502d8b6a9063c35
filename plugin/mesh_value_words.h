#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugin/mesh_tables.h"

// The renderer value words of a mesh, written straight from the tables (one copy of each)
// instead of through a tagged value: integer and vector lists, map channels, and the forms
// that hand the renderer the address of the plug-in's own memory for the length of one call.
namespace KeloPlugin {

// 100, count, then the integers.
void appendIntList(std::vector<int32_t> &words, const int32_t *data, size_t count);
// 104, count, then x, y, z of each vector.
void appendVectorList(std::vector<int32_t> &words, const Float3 *data, size_t count);
// 12, 3, then the channel number as an integer (0), the UVWs as a vector list and the face
// indices as an integer list.
void appendMapChannel(std::vector<int32_t> &words, int32_t number, const VectorArray &uvws, const int32_t *faces,
                      size_t faceCount);
// The tables of one mesh as the scripts hand them over, unwrapped from their Ruby objects.
struct MeshTableSet {
  VectorArray *vertices;
  IntArray *triangles;
  VectorArray *normals;
  VectorArray *uvs1;
  VectorArray *uvs2;
  IntArray *slots;
};
// The renderer's "map_channels" of a mesh: 12, 2, then channel 1 from the first UVW table
// and channel 2 from the second, both with the mesh's own triangle list as their faces.
std::vector<int32_t> mapChannelWords(const MeshTableSet &mesh);

// 0, value / 1, the float's bits.
void appendInt(std::vector<int32_t> &words, int32_t value);
void appendFloat(std::vector<int32_t> &words, float value);

// A value that points at memory of the caller: 2000 (integers) or 2004 (vectors), the
// count, and at byte 8 the address; 200 and at byte 4 the address of a NUL-terminated text.
// The memory must stay as it is until the call that receives the words returns.
struct AddressValue {
  int32_t words[4] = {0, 0, 0, 0};
  const int32_t *data() const { return words; }
};
AddressValue intListAt(const int32_t *data, size_t count);
AddressValue vectorListAt(const Float3 *data, size_t count);
AddressValue textAt(const char *text);

} // namespace KeloPlugin
