/*
 * Writes values as runs of 32-bit words: a type code, for lists a count, then the content. The
 * append functions copy their data to the end of the caller's vector, and lists nest by appending
 * their parts in turn. The functions ending in At store only an address, so the data must outlive
 * the use of the returned value.
 */
#include "plugin/mesh_value_words.h"

#include <cstring>

#include "sdk/sdk_abi.h"

namespace KeloPlugin {

static_assert(sizeof(Float3) == 12, "a vector is three floats, as the renderer reads them");

namespace {

// Appends count 32-bit words taken from data as they lie in memory.
void appendWords(std::vector<int32_t> &words, const void *data, size_t count) {
  const size_t at = words.size();
  words.resize(at + count);
  // The bits are copied, not converted, so a float keeps its exact pattern. An empty table may
  // have a null data pointer, which memcpy must not be given.
  if (count > 0) std::memcpy(words.data() + at, data, count * 4);
}

AddressValue listAt(int32_t code, const void *data, size_t count) {
  AddressValue value;
  value.words[0] = code;
  value.words[1] = static_cast<int32_t>(count);
  const uint64_t address = reinterpret_cast<uintptr_t>(data);
  std::memcpy(&value.words[2], &address, 8);
  return value;
}

} // namespace

void appendIntList(std::vector<int32_t> &words, const int32_t *data, size_t count) {
  words.reserve(words.size() + 2 + count);
  words.push_back(KELO_SDK_TYPE_INT_LIST);
  words.push_back(static_cast<int32_t>(count));
  words.insert(words.end(), data, data + count);
}

void appendVectorList(std::vector<int32_t> &words, const Float3 *data, size_t count) {
  words.reserve(words.size() + 2 + 3 * count);
  words.push_back(KELO_SDK_TYPE_VECTOR_LIST);
  // The count is in vectors, not floats: two vectors give a count of 2 followed by six words.
  words.push_back(static_cast<int32_t>(count));
  appendWords(words, data, 3 * count);
}

void appendMapChannel(std::vector<int32_t> &words, int32_t number, const VectorArray &uvws, const int32_t *faces,
                      size_t faceCount) {
  // The 8 stands for four heads of two words: the outer list, the number and the two inner lists.
  words.reserve(words.size() + 8 + 3 * uvws.size() + faceCount);
  words.push_back(KELO_SDK_TYPE_LIST);
  words.push_back(3);
  appendInt(words, number);
  appendVectorList(words, uvws.data(), uvws.size());
  appendIntList(words, faces, faceCount);
}

std::vector<int32_t> mapChannelWords(const MeshTableSet &mesh) {
  // Both channels carry the same triangle indices, so uvs1 and uvs2 must be indexed alike.
  std::vector<int32_t> words = {KELO_SDK_TYPE_LIST, 2};
  appendMapChannel(words, 1, *mesh.uvs1, mesh.triangles->data(), mesh.triangles->size());
  appendMapChannel(words, 2, *mesh.uvs2, mesh.triangles->data(), mesh.triangles->size());
  return words;
}

void appendInt(std::vector<int32_t> &words, int32_t value) {
  words.push_back(KELO_SDK_TYPE_INT);
  words.push_back(value);
}

void appendFloat(std::vector<int32_t> &words, float value) {
  words.push_back(KELO_SDK_TYPE_FLOAT);
  appendWords(words, &value, 1);
}

AddressValue intListAt(const int32_t *data, size_t count) {
  return listAt(KELO_SDK_TYPE_INT_LIST_ADDRESS, data, count);
}

AddressValue vectorListAt(const Float3 *data, size_t count) {
  return listAt(KELO_SDK_TYPE_VECTOR_LIST_ADDRESS, data, count);
}

AddressValue textAt(const char *text) {
  // The address follows the code word directly, so it is not aligned to 8 bytes.
  AddressValue value;
  value.words[0] = KELO_SDK_TYPE_TEXT_ADDRESS;
  const uint64_t address = reinterpret_cast<uintptr_t>(text);
  std::memcpy(&value.words[1], &address, 8);
  return value;
}

} // namespace KeloPlugin
