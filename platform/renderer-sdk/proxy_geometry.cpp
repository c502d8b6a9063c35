/*
 * Turns proxy files into flat triangle lists and mesh plugins into one proxy file. Reading walks
 * the voxels whose flags match the wanted kind and appends them to one ProxyGeometry, shifting
 * indices as it goes. Writing takes two passes: the first copies the lists of the plugins out of
 * the scene, totals them and settles which optional lists the result can have; the second fills
 * buffers of exactly those sizes, using running bases per list. The merged mesh then has its
 * indices checked before it goes to the file writer.
 */
#include "platform/renderer-sdk/proxy_geometry.h"

#include <algorithm>
#include <climits>
#include <map>

#include "meshfile/def_mesh_file.h"
#include "meshfile/face_info.h"
#include "meshfile/mesh_channel.h"
#include "meshfile/static_mesh_source.h"
#include "meshfile/subdivide_mesh_to_file.h"
#include "platform/renderer-sdk/plugin_scene.h"

namespace KeloStandin {

namespace {

// Appends one voxel's triangles, renumbered after the vertices already there, and their
// material IDs (0 without face records). False when an index lies outside the voxel's
// vertices or the totals leave int32.
bool appendVoxel(const KUtils::MeshVoxel &voxel, ProxyGeometry &out, bool &anyMaterials) {
  const KUtils::MeshChannel *v = voxel.getChannel(KUtils::CH_VERTICES);
  const KUtils::MeshChannel *f = voxel.getChannel(KUtils::CH_FACES);
  // A voxel of no triangles (the preview of hair or particles, an instance that names its
  // source, the preview of a frame where an archive holds nothing yet) is read and adds none.
  if ((!v || v->numElements == 0) && (!f || f->numElements == 0)) {
    // An empty voxel still counts, so a preview without triangles is told apart from a file that
    // has no preview.
    ++out.voxels;
    return true;
  }
  // 12 bytes are three 4-byte floats for a vertex or three 4-byte indices for a triangle; the
  // typed reads below rely on that layout.
  if (!v || !f || !v->data || !f->data || v->elementSize != 12 || f->elementSize != 12) return false;
  // Taken before the insert, so it is the number of vertices from earlier voxels: with 8 already
  // there, index 2 of this voxel becomes 10. The int32 test on the new total is what makes the
  // narrowing cast below lossless.
  const int64_t base = int64_t(out.vertices.size() / 3);
  if (base + int64_t(v->numElements) > INT32_MAX) return false;
  const float *p = v->as<float>();
  out.vertices.insert(out.vertices.end(), p, p + 3 * size_t(v->numElements));
  const int32_t *t = f->as<int32_t>();
  for (size_t i = 0; i < 3 * size_t(f->numElements); ++i) {
    // The negative test has to come first, as the unsigned cast would otherwise turn -1 into a
    // huge number. On failure out keeps what was appended so far, so callers must go by the
    // result.
    if (t[i] < 0 || uint32_t(t[i]) >= v->numElements) return false;
    out.faces.push_back(int32_t(base + t[i]));
  }
  const KUtils::MeshChannel *info = voxel.getChannel(KUtils::CH_FACE_INFO);
  const bool hasMaterials =
      info && info->data && info->elementSize == sizeof(KUtils::FaceInfo) && info->numElements == f->numElements;
  // Zeros are added even for voxels without face records, which keeps materialIds in step with the
  // triangles if a later voxel does have them. The caller drops the list when no voxel had any.
  for (uint32_t i = 0; i < f->numElements; ++i)
    out.materialIds.push_back(hasMaterials ? info->as<KUtils::FaceInfo>()[i].materialId : 0);
  anyMaterials = anyMaterials || hasMaterials;
  ++out.voxels;
  return true;
}

// Starts from an empty result, so nothing of an earlier read survives a failure. The wanted
// argument is a flag mask tested against each voxel's flags.
bool readVoxels(const char *path, uint32_t wanted, ProxyGeometry &out) {
  out = ProxyGeometry();
  if (!path) return false;
  KUtils::DefMeshFile file;
  if (!file.readFile(path)) return false;
  file.setCurrentFrame(0.0f);
  bool ok = true;
  bool anyMaterials = false;
  for (int i = 0; ok && i < file.getNumVoxels(); ++i) {
    if (!(file.getVoxelFlags(i) & wanted)) continue;
    KUtils::MeshVoxel *voxel = file.getVoxel(i, nullptr);
    if (!voxel) return false;
    // The channels are copied into out before the voxel is released, and the release happens
    // whether or not the copy succeeded; the loop condition then ends the walk on failure.
    ok = appendVoxel(*voxel, out, anyMaterials);
    file.releaseVoxel(voxel, nullptr);
    // One preview is enough: further voxels flagged as preview are not merged in.
    if (wanted == KUtils::VOXEL_PREVIEW) break;
  }
  if (!anyMaterials) out.materialIds.clear();
  return ok;
}

} // namespace

bool readProxyPreview(const char *path, ProxyGeometry &out) {
  // The voxel count, not the triangle count, decides whether there was a preview.
  return readVoxels(path, KUtils::VOXEL_PREVIEW, out) && out.voxels > 0;
}

bool readProxyMeshes(const char *path, ProxyGeometry &out) { return readVoxels(path, KUtils::VOXEL_MESH, out); }

namespace {

// One map channel of a mesh plugin: its UVWs (three floats each) and its faces.
struct MeshMapChannel {
  // Both pointers lead into the channels value of the same MeshLists, so that value must stay
  // unchanged for as long as the maps are used.
  const std::vector<float> *uvws = nullptr;
  const std::vector<int32_t> *faces = nullptr;
};

// The lists of one "GeomStaticMesh" plugin, as the scene holds them; a list that is not
// of its type counts as empty.
struct MeshLists {
  PropertyValue vertices, faces, normals, faceNormals, materialIds, channels;
  std::map<int32_t, MeshMapChannel> maps;

  size_t vertexCount() const { return vertices.numbers.size() / 3; }
  size_t triangleCount() const { return faces.integers.size() / 3; }
  // Normals are usable only with one normal index per face corner, hence the comparison with the
  // length of the face list.
  bool hasNormals() const { return !normals.numbers.empty() && faceNormals.integers.size() == faces.integers.size(); }
  bool hasMaterials() const { return materialIds.integers.size() == triangleCount(); }
};

void readList(const PluginScene &scene, const PluginRecord &mesh, const char *name, int32_t code, PropertyValue &out) {
  // Resetting on a wrong type lets the later code read numbers, integers or items without looking
  // at the code again: they are simply empty.
  if (!scene.value(mesh, name, out) || out.code != code) out = PropertyValue();
}

// "map_channels": lists of the channel number, its UVWs and its faces. Channels with a
// face list of another length than the mesh's, or a number outside 0..999, are left out.
void readMapChannels(MeshLists &mesh) {
  for (const PropertyValue &entry : mesh.channels.items) {
    if (entry.code != KELO_SDK_TYPE_LIST || entry.items.size() < 3) continue;
    const PropertyValue &number = entry.items[0];
    const PropertyValue &uvws = entry.items[1];
    const PropertyValue &faces = entry.items[2];
    // A number that is neither int nor float becomes -1 and fails the range test below.
    const double n = number.code == KELO_SDK_TYPE_INT     ? double(number.integer)
                     : number.code == KELO_SDK_TYPE_FLOAT ? double(number.numbers[0])
                                                          : -1.0;
    // Phrased as a negated range so that NaN, for which both comparisons are false, is rejected
    // too. The equal face list length is what later lets the faces of a channel be copied into a
    // buffer sized from the mesh's triangles.
    if (!(n >= 0.0 && n <= 999.0) || uvws.code != KELO_SDK_TYPE_VECTOR_LIST || faces.code != KELO_SDK_TYPE_INT_LIST ||
        faces.integers.size() != mesh.faces.integers.size())
      continue;
    // A fractional number is truncated, so 2.7 is stored as channel 2, and a later entry with the
    // same number replaces the earlier one.
    mesh.maps[int32_t(n)] = MeshMapChannel{&uvws.numbers, &faces.integers};
  }
}

KUtils::Vector vectorAt(const std::vector<float> &numbers, size_t i) {
  return KUtils::Vector(numbers[3 * i], numbers[3 * i + 1], numbers[3 * i + 2]);
}

// Appends indices moved by base; false when one leaves int32 (the index check of the
// whole mesh catches those that point outside their list).
bool appendIndices(const std::vector<int32_t> &from, int64_t base, int32_t *to) {
  // The sum is formed in 64 bits, so the range test sees the true value before narrowing. The
  // target must have room for from.size() indices.
  for (size_t i = 0; i < from.size(); ++i) {
    const int64_t index = int64_t(from[i]) + base;
    if (index < INT32_MIN || index > INT32_MAX) return false;
    to[i] = int32_t(index);
  }
  return true;
}

bool fail(std::string &error, const char *message) {
  error = message;
  return false;
}

} // namespace

bool writeProxyFile(const PluginScene &scene, const int64_t *ids, int32_t count, const KeloSDKTransform *transforms,
                    const KeloSDKProxyCreateParams &params, std::string &error) {
  if (count < 1 || !ids || !params.fileName) return fail(error, "no meshes or no file name");
  // One entry per id, in the caller's order; an id given twice is read and written twice, each
  // time with the transform at its own position.
  std::vector<MeshLists> meshes(static_cast<size_t>(count));
  int64_t vertices = 0, triangles = 0, normals = 0;
  bool allNormals = true, anyMaterials = false;
  for (int32_t i = 0; i < count; ++i) {
    const PluginRecord *plugin = scene.find(ids[i]);
    if (!plugin || plugin->pluginClass->name != "GeomStaticMesh") return fail(error, "proxy source is not a mesh");
    MeshLists &mesh = meshes[size_t(i)];
    readList(scene, *plugin, "vertices", KELO_SDK_TYPE_VECTOR_LIST, mesh.vertices);
    readList(scene, *plugin, "faces", KELO_SDK_TYPE_INT_LIST, mesh.faces);
    readList(scene, *plugin, "normals", KELO_SDK_TYPE_VECTOR_LIST, mesh.normals);
    readList(scene, *plugin, "faceNormals", KELO_SDK_TYPE_INT_LIST, mesh.faceNormals);
    readList(scene, *plugin, "face_mtlIDs", KELO_SDK_TYPE_INT_LIST, mesh.materialIds);
    readList(scene, *plugin, "map_channels", KELO_SDK_TYPE_LIST, mesh.channels);
    readMapChannels(mesh);
    // The buffers below are sized by whole triangles; a face list with a partial one would
    // be copied past them.
    if (mesh.faces.integers.size() % 3 != 0) return fail(error, "a face list is not made of triangles");
    vertices += int64_t(mesh.vertexCount());
    triangles += int64_t(mesh.triangleCount());
    normals += int64_t(mesh.normals.numbers.size() / 3);
    // Meshes without triangles neither need nor spoil the lists of the others.
    if (mesh.triangleCount() > 0) {
      allNormals = allNormals && mesh.hasNormals();
      anyMaterials = anyMaterials || (mesh.hasMaterials() && !mesh.materialIds.integers.empty());
    }
  }
  // Buffer sizes are passed as int, and the index lists hold three entries per triangle:
  // 800,000,000 triangles would fit int32, but their 2,400,000,000 indices do not.
  if (vertices > INT32_MAX || normals > INT32_MAX || 3 * triangles > INT32_MAX)
    return fail(error, "the meshes are too large for one proxy");

  // The map channels that every mesh with triangles has.
  std::vector<int32_t> channelNumbers;
  // The first mesh with triangles supplies the candidates and later ones can only strike numbers
  // out: channels 1, 2, 3 followed by 2, 3, 5 leave 2 and 3. The flag, rather than an empty list,
  // marks the start, so a first mesh without channels leaves none for the whole proxy.
  bool first = true;
  for (const MeshLists &mesh : meshes) {
    if (mesh.triangleCount() == 0) continue;
    std::vector<int32_t> numbers;
    for (const auto &entry : mesh.maps)
      if (first || std::find(channelNumbers.begin(), channelNumbers.end(), entry.first) != channelNumbers.end())
        numbers.push_back(entry.first);
    channelNumbers = std::move(numbers);
    first = false;
  }

  KUtils::StaticMeshData data;
  data.vertices.allocate(int(vertices));
  data.faces.allocate(int(3 * triangles));
  // Normals are written for the whole proxy or not at all: one mesh with triangles but no usable
  // normals turns them off for the others as well.
  if (allNormals) {
    data.normals.allocate(int(normals));
    data.faceNormals.allocate(int(3 * triangles));
  }
  if (anyMaterials) data.materialIDs.allocate(int(triangles));
  // Must precede the vertex loop, which grows the box by each transformed vertex.
  data.box.init();
  int64_t vertexBase = 0, normalBase = 0, triangleBase = 0;
  for (size_t i = 0; i < meshes.size(); ++i) {
    const MeshLists &mesh = meshes[i];
    KUtils::Matrix m = KUtils::Matrix::identity();
    KUtils::Vector offset(0, 0, 0);
    if (transforms) {
      const KeloSDKTransform &t = transforms[i];
      for (int c = 0; c < 3; ++c) m.c[c] = KUtils::Vector(t.m.v[c].x, t.m.v[c].y, t.m.v[c].z);
      offset = KUtils::Vector(t.offset.x, t.offset.y, t.offset.z);
    }
    for (size_t v = 0; v < mesh.vertexCount(); ++v) {
      const KUtils::Vector p =
          transforms ? m * vectorAt(mesh.vertices.numbers, v) + offset : vectorAt(mesh.vertices.numbers, v);
      data.vertices[int(vertexBase + int64_t(v))] = p;
      data.box += p;
    }
    // The offset is three indices per triangle already written. Earlier meshes passed the
    // whole-triangle check, so their indices end exactly there.
    if (!appendIndices(mesh.faces.integers, vertexBase, data.faces.data + 3 * triangleBase))
      return fail(error, "a face index is out of range");
    if (allNormals) {
      // Normals go through a matrix derived from m because m itself would tilt them off the
      // surface under uneven scaling. They are directions, so the offset is left out, and they are
      // brought back to unit length; without transforms they are copied as they stand.
      const KUtils::Matrix n = KUtils::normalMatrix(m);
      const size_t count = mesh.normals.numbers.size() / 3;
      for (size_t k = 0; k < count; ++k) {
        const KUtils::Vector v = vectorAt(mesh.normals.numbers, k);
        data.normals[int(normalBase + int64_t(k))] = transforms ? KUtils::normalised(n * v) : v;
      }
      // A mesh without triangles may carry normal indices of any number, since the first pass did
      // not check it, so they are not copied. Its normals still are, because the total that sized
      // the buffer counts them.
      if (mesh.triangleCount() > 0 &&
          !appendIndices(mesh.faceNormals.integers, normalBase, data.faceNormals.data + 3 * triangleBase))
        return fail(error, "a normal index is out of range");
      normalBase += int64_t(count);
    }
    // Once one mesh has usable material IDs the list covers all triangles, with 0 for meshes whose
    // own list does not match their triangle count.
    if (anyMaterials)
      for (size_t t = 0; t < mesh.triangleCount(); ++t)
        data.materialIDs[int(triangleBase + int64_t(t))] = mesh.hasMaterials() ? mesh.materialIds.integers[t] : 0;
    vertexBase += int64_t(mesh.vertexCount());
    triangleBase += int64_t(mesh.triangleCount());
  }
  // Lookups with at() cannot miss, because a listed number is present in every mesh that has
  // triangles; meshes without triangles have to be skipped, as they may lack it.
  for (int32_t number : channelNumbers) {
    KUtils::StaticMapChannel channel;
    channel.number = number;
    int64_t uvws = 0;
    for (const MeshLists &mesh : meshes)
      if (mesh.triangleCount() > 0) uvws += int64_t(mesh.maps.at(number).uvws->size() / 3);
    if (uvws > INT32_MAX) return fail(error, "the meshes are too large for one proxy");
    channel.vertices.allocate(int(uvws));
    channel.faces.allocate(int(3 * triangles));
    int64_t uvwBase = 0, faceBase = 0;
    for (const MeshLists &mesh : meshes) {
      if (mesh.triangleCount() == 0) continue;
      const MeshMapChannel &map = mesh.maps.at(number);
      const size_t n = map.uvws->size() / 3;
      for (size_t k = 0; k < n; ++k) channel.vertices[int(uvwBase + int64_t(k))] = vectorAt(*map.uvws, k);
      // UVW indices are shifted by the UVWs already copied, not by vertexBase, since a channel can
      // have more or fewer UVWs than the mesh has vertices.
      if (!appendIndices(*map.faces, uvwBase, channel.faces.data + faceBase))
        return fail(error, "a map channel index is out of range");
      uvwBase += int64_t(n);
      faceBase += int64_t(map.faces->size());
    }
    data.mapChannels.push_back(channel);
  }
  // Zero or a negative number leaves the default limit of StaticMeshData in force.
  if (params.previewFaces > 0) data.previewLimit = params.previewFaces;

  KUtils::StaticMeshSource source(data);
  // Checked on the merged mesh before the writer is called, so a bad index is reported without
  // starting on the file.
  KUtils::ErrorChain result = source.checkIndices("createProxyFile", 0.0);
  if (!result.isError()) {
    KUtils::SubdivideParams split(params.facesPerVoxel > 0 ? params.facesPerVoxel : 10000, 64000, 64000);
    // The library writes on the caller's thread, as one call of the caller.
    split.numThreads = 1;
    result = KUtils::subdivideMeshToFile(&source, params.fileName, split, nullptr, 0, 0, 0.0f);
  }
  if (result.isError()) {
    // The string is held in a named variable because error is copied from its pointer; a null
    // pointer falls back to a fixed message.
    const KUtils::CharString text = result.getText();
    error = text.ptr() ? text.ptr() : "the proxy file could not be written";
    return false;
  }
  return true;
}

} // namespace KeloStandin
