#include "meshimport/obj_interface.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "meshfile/blob_channel.h"
#include "meshfile/mesh_sets_data.h"
#include "meshfile/simplifier_mesh.h"
#include "meshimport/file_format_interface.h"
#include "meshimport/text_line_reader.h"
#include "utils/file_access.h"
#include "utils/file_stream.h"
#include "utils/file_replacement.h"

namespace KUtils {

namespace {

const char *const kInitContext = "KUtils::ObjInterface::init";
// The material of a face read before any "usemtl" line, until the default one is numbered.
constexpr int kNoMaterial = -1;
constexpr int kReadBufferSize = 10485760;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Elements the mesh cannot hold: points, lines and free-form curves and surfaces. Each kind the
// file has is named once in a warning, so that a file of faces and lines does not come out as
// if it had held faces alone.
const char *const kLeftOutKinds[] = {"p", "l", "curv", "curv2", "surf"};
const char *const kLeftOutWhat[] = {"points", "lines", "curves", "curves on surfaces", "surfaces"};
constexpr int kLeftOutKindCount = int(sizeof(kLeftOutKinds) / sizeof(kLeftOutKinds[0]));

int leftOutKind(const char *p) {
  // Face lines come by the million: one look at the first letter passes them by.
  if (*p != 'p' && *p != 'l' && *p != 'c' && *p != 's') return -1;
  for (int k = 0; k < kLeftOutKindCount; ++k) {
    const size_t n = strlen(kLeftOutKinds[k]);
    if (!strncmp(p, kLeftOutKinds[k], n) && (isBlank(p[n]) || !p[n])) return k;
  }
  return -1;
}

// One number as scanf's " %f" takes it: white space, an optional sign, then decimal,
// hexadecimal, infinity or NaN. The fast path covers the decimal forms.
bool readFloat(const char *&p, const char *end, float &out) {
  while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
  const char *s = p;
  if (s < end && *s == '+' && s + 1 < end && (isdigit(static_cast<unsigned char>(s[1])) || s[1] == '.')) ++s;
  const std::from_chars_result r = std::from_chars(s, end, out);
  if (r.ec == std::errc() && (r.ptr == end || (*r.ptr != 'x' && *r.ptr != 'X'))) {
    p = r.ptr;
    return true;
  }
  // Out of range, hexadecimal or not a number at all: as the C library reads it.
  char *stop = nullptr;
  out = strtof(p, &stop);
  if (stop == p) return false;
  p = stop;
  return true;
}

int readFloats(const char *p, const char *end, float *out, int n) {
  int got = 0;
  while (got < n && readFloat(p, end, out[got])) ++got;
  return got;
}

} // namespace

ObjInterface::ObjInterface(ProgressCallback *progressCallback) : progress(progressCallback) {}

ObjInterface::~ObjInterface() {
  for (MeshVoxel &v : voxels) v.freeOwnedMem();
  freePreview();
}

void ObjInterface::freePreview() {
  delete[] previewVertices;
  delete[] previewFaceIndices;
  previewVertices = nullptr;
  previewFaceIndices = nullptr;
  previewVertexCount = previewFaceCount = 0;
}

int ObjInterface::parseFaceCorners(const char *p, std::vector<int32_t> &vertexIndices,
                                   std::vector<int32_t> *textureIndices, std::vector<int32_t> *normalIndices,
                                   int vertexCount, int normalCount, int textureCount, bool *namedTexture,
                                   bool *namedNormal) {
  auto blanks = [&p] {
    while (isBlank(*p)) ++p;
  };
  // An optional minus and decimal digits; no digits give 0. Long digit runs saturate, so
  // that they land outside every count rather than wrapping into it.
  auto number = [&p] {
    const bool negative = *p == '-';
    if (negative) ++p;
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      if (v < (int64_t(1) << 40)) v = v * 10 + (*p - '0');
      ++p;
    }
    return negative ? -v : v;
  };
  // 1-based from the front, negative from the back of what was read so far; -1 when the
  // number names nothing that exists.
  auto resolve = [](int64_t v, int count) -> int32_t {
    const int64_t index = v < 0 ? count + v : v - 1;
    return index >= 0 && index < count ? int32_t(index) : -1;
  };

  int corners = 0;
  blanks();
  // A comment may end the line, as after any other statement.
  while (*p && *p != '#') {
    int64_t v = 0;
    if (*p == '/') {
      ++p;
      blanks();
      if (*p != '/') v = number();
    } else {
      v = number();
    }
    blanks();
    const int32_t vertex = resolve(v, vertexCount);
    if (vertex < 0) return -1;
    vertexIndices.push_back(vertex);

    bool hasTexture = false;
    int64_t t = 0;
    if (*p == '/') {
      ++p;
      blanks();
      if (*p != '/') {
        t = number();
        hasTexture = true;
        blanks();
      }
    }
    // An index names a value read before the face, also where the file has none yet.
    int32_t texture = 0;
    if (hasTexture && t != 0 && (texture = resolve(t, textureCount)) < 0) return -1;
    if (hasTexture && t != 0 && namedTexture) *namedTexture = true;
    if (textureIndices) textureIndices->push_back(texture);

    bool hasNormal = false;
    int64_t m = 0;
    if (*p == '/') {
      ++p;
      blanks();
      if (*p != '/') {
        m = number();
        hasNormal = true;
        blanks();
      }
    }
    int32_t normal = 0;
    if (hasNormal && m != 0 && (normal = resolve(m, normalCount)) < 0) return -1;
    if (hasNormal && m != 0 && namedNormal) *namedNormal = true;
    if (normalIndices) normalIndices->push_back(normal);
    ++corners;
  }
  return corners;
}

ErrorChain ObjInterface::init(const char *fileName, float scale, int smoothNormals, int flipFlags, int mapChannelNumber,
                              HashMap<const char *, int> *materialMap, int previewFaces, int axisFlip,
                              int previewType) {
  PFileStream file;
  const int opened = fileName ? file.open(fileName, GENERIC_READ, FILE_SHARE_READ, KFILE_OPEN_EXISTING) : ENOENT;
  if (opened != 0)
    return ErrorChain(kInitContext, 1, "Cannot open file \"%s\": %s", fileName ? fileName : "",
                      fileOpenErrorText(opened).c_str());
  hasUVW = hasNormals = hasMaterialIDs = 0;
  colours.clear();
  voxelError.clear();
  inputName = CharString(fileName);
  mapChannel = mapChannelNumber;
  previewFaceLimit = previewFaces > 0 ? previewFaces : 0;
  if (progress) {
    progress->setTask("Reading .obj file");
    progress->setTotal(int(file.size() / 10000));
    progress->beginProgress();
  }

  HashMap<const char *, int> ownMap;
  HashMap<const char *, int> &map = materialMap ? *materialMap : ownMap;
  ErrorChain result;
  try {
    TextLineReader lines(&file, kReadBufferSize);
    result = readLines(lines, scale, flipFlags, axisFlip, map);
  } catch (const std::bad_alloc &) {
    result = ErrorChain(kInitContext, -4, "Out of memory while reading \"%s\"", fileName);
  }
  file.close();
  if (progress) progress->endProgress();
  if (result.isError()) return result;

  try {
    validateLists();
    voxels.clear();
    voxels.resize(2);
    meshBox.init();
    for (const Vector &p : points) meshBox += p;
    if (smoothNormals) computeNormals();
    buildPreview(previewType);
  } catch (const std::bad_alloc &) {
    return ErrorChain(kInitContext, -4, "Out of memory while preparing \"%s\"", fileName);
  }

  if (progress) {
    progress->indent();
    progress->info("Number of faces: %u\n", unsigned(faces.size()));
    progress->info("Number of vertices: %u\n", unsigned(points.size()));
    progress->info("Number of texture vertices: %u\n", unsigned(uvw.size()));
    progress->info("Number of vertex normals: %u\n", unsigned(normals.size()));
    if (!colours.empty()) progress->info("Number of vertex colours: %u\n", unsigned(colours.size()));
    progress->unindent();
  }
  return ErrorChain();
}

ErrorChain ObjInterface::readLines(TextLineReader &lines, float scale, int flipFlags, int axisFlip,
                                   HashMap<const char *, int> &materialMap) {
  // Names the map holds keep their ids; new ones follow in order of first use.
  int nextId = materialMap.count();
  materialNames.setCount(0);
  materialNames.setCount(nextId);
  for (auto it = materialMap.begin(); it != materialMap.end(); ++it)
    if (it.value() >= 0 && it.value() < nextId) materialNames[it.value()] = CharString(it.key());
  auto materialId = [&](const std::string &name) {
    auto it = materialMap.find(name.c_str());
    if (it != materialMap.end()) return it.value();
    materialMap.insert(name.c_str(), nextId);
    materialNames.appendGrowing(CharString(name.c_str()));
    return nextId++;
  };
  // Faces before the first "usemtl" (and after one without a name) have the default
  // material, as every reader of the format gives them: not the first of the .mtl file.
  int material = kNoMaterial;
  int smoothingGroup = 0;
  int64_t lineNumber = 0;
  bool coloursMissing = false;
  // Texture vertices and normals that no face corner names belong to no face: the mesh has
  // no texture coordinates or normals then (the corners would all take the first one).
  bool facesNameTextures = false, facesNameNormals = false;
  std::vector<int32_t> cornerV, cornerT, cornerN;
  int64_t leftOut[kLeftOutKindCount] = {}, leftOutFirstLine[kLeftOutKindCount] = {};
  lines.setJoinContinuedLines(true);

  while (lines.next()) {
    lineNumber = lines.lineNumber();
    if (progress && lines.lineCount() % 10000 == 0) progress->setProgress(int(lines.consumed() / 10000));
    const char *p = lines.text();
    const char *end = p + lines.length();
    while (isBlank(*p)) ++p;
    if (!*p || *p == '#') continue;

    if (p[0] == 'v' && (isBlank(p[1]) || !p[1])) {
      // "v x y z", with a colour after the position where the exporter wrote one.
      float xyz[6];
      const int n = readFloats(p + 1, end, xyz, 6);
      if (n < 3) return ErrorChain(kInitContext, 2, "Error in vertex definition at line %lld", (long long)lineNumber);
      points.push_back(flipAxes(Vector(xyz[0], xyz[1], xyz[2]), axisFlip) * scale);
      if (n == 6) {
        if (colours.size() + 1 < points.size()) coloursMissing = true;
        colours.resize(points.size() - 1, Vector(0.0f, 0.0f, 0.0f));
        colours.emplace_back(xyz[3], xyz[4], xyz[5]);
      } else if (!colours.empty()) {
        coloursMissing = true;
      }
    } else if (p[0] == 'v' && p[1] == 't') {
      if (!hasUVW) {
        // Faces read before the first texture vertex use texture vertex 0.
        uvwFaces.resize(faces.size(), IndexTriple{{0, 0, 0}});
        hasUVW = 1;
      }
      // v and w may be left out (they are 0), u may not.
      float uv[3] = {0.0f, 0.0f, 0.0f};
      if (readFloats(p + 2, end, uv, 3) < 1)
        return ErrorChain(kInitContext, 2, "Error in texture vertex definition at line %lld", (long long)lineNumber);
      uvw.emplace_back(uv[0], uv[1], uv[2]);
    } else if (p[0] == 'v' && p[1] == 'n') {
      if (!hasNormals) {
        normalFaces.resize(faces.size(), IndexTriple{{0, 0, 0}});
        hasNormals = 1;
      }
      float xyz[3];
      if (readFloats(p + 2, end, xyz, 3) < 3)
        return ErrorChain(kInitContext, 2, "Error in normal definition at line %lld", (long long)lineNumber);
      Vector n = flipAxes(Vector(xyz[0], xyz[1], xyz[2]), axisFlip);
      if (flipFlags & FLIP_VERTEX_NORMALS) n = n * -1.0f;
      normals.push_back(n);
    } else if (p[0] == 'v') {
      // Parameter-space vertices ("vp") and other v-words are no vertices: read as one,
      // they would shift every later vertex index.
      continue;
    } else if (!strncmp(p, "usemtl", 6) && (isBlank(p[6]) || !p[6])) {
      // The name is the rest of the line ("usemtl Red Paint"); an exporter's empty
      // material slot ("usemtl" alone) is the default material.
      const std::string name = textAfterKeyword(p);
      hasMaterialIDs = 1;
      material = name.empty() ? kNoMaterial : materialId(name);
    } else if (const int kind = leftOutKind(p); kind >= 0) {
      if (!leftOut[kind]++) leftOutFirstLine[kind] = lineNumber;
    } else if (p[0] == 's') {
      const char *q = p + 1;
      while (*q && isspace(static_cast<unsigned char>(*q))) ++q;
      char *stop = nullptr;
      const long group = strtol(q, &stop, 10);
      if (stop != q)
        smoothingGroup = int(group < INT32_MIN ? INT32_MIN : group > INT32_MAX ? INT32_MAX : group);
      else if (!*q || !strncmp(q, "off", 3))
        smoothingGroup = 0;
    } else if (p[0] == 'f' && (isBlank(p[1]) || !p[1])) {
      if (points.empty())
        return ErrorChain(kInitContext, 2, "No vertices defined for face at line %lld", (long long)lineNumber);
      cornerV.clear();
      cornerT.clear();
      cornerN.clear();
      const int n = parseFaceCorners(p + 1, cornerV, hasUVW ? &cornerT : nullptr, hasNormals ? &cornerN : nullptr,
                                     int(points.size()), int(normals.size()), int(uvw.size()), &facesNameTextures,
                                     &facesNameNormals);
      if (n < 0) return ErrorChain(kInitContext, 2, "Error in face definition at line %lld", (long long)lineNumber);
      if (n < 3) {
        // A face without area ("f" alone, or one or two corners) adds nothing: it is passed
        // over, and the run says where.
        if (progress) progress->warning("Line %lld: a face of %d corners is passed over\n", (long long)lineNumber, n);
        continue;
      }
      const bool flip = (flipFlags & FLIP_FACE_NORMALS) != 0;
      for (int j = 1; j + 1 < n; ++j) {
        const int a = 0, b = flip ? j + 1 : j, c = flip ? j : j + 1;
        faces.push_back(IndexTriple{{cornerV[size_t(a)], cornerV[size_t(b)], cornerV[size_t(c)]}});
        if (hasUVW) uvwFaces.push_back(IndexTriple{{cornerT[size_t(a)], cornerT[size_t(b)], cornerT[size_t(c)]}});
        if (hasNormals)
          normalFaces.push_back(IndexTriple{{cornerN[size_t(a)], cornerN[size_t(b)], cornerN[size_t(c)]}});
        // The bits follow the fan as the file has it: only the polygon's own edges show.
        const int bits = (j == 1 ? 3 : 2) | (j == n - 2 ? 6 : 2);
        faceInfo.push_back(FaceInfo{smoothingGroup, bits, material});
      }
    }
  }
  if (progress)
    for (int k = 0; k < kLeftOutKindCount; ++k)
      if (leftOut[k])
        progress->warning("%lld %s (\"%s\", the first at line %lld) left out: only faces are converted\n",
                          (long long)leftOut[k], kLeftOutWhat[k], kLeftOutKinds[k], (long long)leftOutFirstLine[k]);
  // A file without one triangle (an empty file, a material file, a point cloud, lines, text
  // of another kind or another encoding) is no mesh: converting it would write an empty
  // mesh as if the file had been read.
  if (faces.empty())
    return ErrorChain(kInitContext, 2,
                      "The file holds no faces (%u vertices, no face of three corners): only meshes are converted",
                      unsigned(points.size()));
  if (hasUVW && !facesNameTextures) {
    std::vector<IndexTriple>().swap(uvwFaces);
    std::vector<Vector>().swap(uvw);
    hasUVW = 0;
  }
  if (hasNormals && !facesNameNormals) {
    std::vector<IndexTriple>().swap(normalFaces);
    std::vector<Vector>().swap(normals);
    hasNormals = 0;
  }
  if (!colours.empty()) {
    colours.resize(points.size(), Vector(0.0f, 0.0f, 0.0f));
    if (coloursMissing && progress) progress->warning("Vertices without a colour are black\n");
    if (vertexColourMapChannel(hasUVW != 0, mapChannel) < 0) {
      if (progress) progress->warning("The vertex colours are left out: no map channel follows %d\n", mapChannel);
      std::vector<Vector>().swap(colours);
    }
  }
  // With materials every triangle says which; without, the records are kept where they say
  // more than a triangle alone does (the hidden edges of a polygon, a smoothing group).
  if (hasMaterialIDs) {
    int defaultId = -1;
    for (FaceInfo &f : faceInfo)
      if (f.materialId == kNoMaterial) {
        if (defaultId < 0) defaultId = materialId(kDefaultShaderName);
        f.materialId = defaultId;
      }
  } else {
    bool telling = false;
    for (FaceInfo &f : faceInfo) {
      f.materialId = 0;
      telling = telling || f.smoothingGroup != 0 || f.edgeVisibility != EDGE_ALL;
    }
    if (!telling) std::vector<FaceInfo>().swap(faceInfo);
  }
  return ErrorChain();
}

void ObjInterface::validateLists() {
  if (hasUVW && uvwFaces.size() != faces.size()) {
    if (progress) progress->warning("Invalid UVW data !");
    std::vector<IndexTriple>().swap(uvwFaces);
    std::vector<Vector>().swap(uvw);
    hasUVW = 0;
  }
  if (hasNormals && normalFaces.size() != faces.size()) {
    if (progress) progress->warning("Invalid normals data !");
    std::vector<IndexTriple>().swap(normalFaces);
    std::vector<Vector>().swap(normals);
    hasNormals = 0;
  }
  if (!faceInfo.empty() && faceInfo.size() != faces.size()) {
    if (progress) progress->warning("Invalid material data !");
    std::vector<FaceInfo>().swap(faceInfo);
    hasMaterialIDs = 0;
  }
}

void ObjInterface::computeNormals() {
  hasNormals = 1;
  if (progress) {
    progress->setTask("Calculating vertex normals");
    progress->beginProgress();
  }
  normals.assign(points.size(), Vector(0.0f, 0.0f, 0.0f));
  normalFaces = faces;
  for (const IndexTriple &t : faces) {
    const Vector &p0 = points[size_t(t[0])];
    const Vector e1 = points[size_t(t[1])] - p0;
    const Vector e2 = points[size_t(t[2])] - p0;
    const Vector n(float(double(e1.y) * e2.z - double(e1.z) * e2.y), float(double(e1.z) * e2.x - double(e1.x) * e2.z),
                   float(double(e1.x) * e2.y - double(e1.y) * e2.x));
    for (int c = 0; c < 3; ++c) normals[size_t(t[c])] += n;
  }
  // A vertex that no triangle uses keeps (0, 0, 0) rather than a NaN normal.
  for (Vector &n : normals) {
    const float length2 = n.x * n.x + n.y * n.y + n.z * n.z;
    if (length2 > 0.0f) n = n * (1.0f / sqrtf(length2));
  }
  if (progress) progress->endProgress();
}

void ObjInterface::buildPreview(int previewType) {
  if (progress) {
    progress->setTask("Generating preview");
    progress->beginProgress();
  }
  freePreview();
  const int F = int(faces.size());
  auto sampleFaces = [&] {
    const int P = previewFaceLimit;
    // Room for what can be taken, not for the whole budget.
    const int room = std::min(P, F);
    previewVertices = new Vector[size_t(3) * size_t(room > 0 ? room : 1)];
    previewFaceIndices = new IndexTriple[size_t(room > 0 ? room : 1)];
    int taken = 0;
    for (int i = 0; i < F && taken < room; ++i) {
      if (!isEvenlySelected(i, P, F)) continue;
      for (int c = 0; c < 3; ++c) {
        previewVertices[3 * taken + c] = points[size_t(faces[size_t(i)][c])];
        previewFaceIndices[taken][c] = 3 * taken + c;
      }
      ++taken;
    }
    previewFaceCount = taken;
    previewVertexCount = 3 * taken;
  };
  if (previewType == PREVIEW_FACE_SAMPLING) {
    sampleFaces();
  } else {
    SimplifierMesh mesh;
    mesh.reserve(int(points.size()), F);
    for (const Vector &v : points) mesh.addVertex(v);
    for (const IndexTriple &t : faces) mesh.addFace(t[0], t[1], t[2], 0);
    const bool simplified = simplifyMesh(mesh, previewType, previewFaceLimit);
    if (simplified && !mesh.getArrays(previewVertices, previewFaceIndices, previewVertexCount, previewFaceCount, true))
      throw std::bad_alloc();
    // A mesh of faces without area (all corners on a line) collapses to nothing; the
    // preview then samples faces as the other preview types keep them.
    if (simplified && previewFaceCount == 0 && F > 0) {
      freePreview();
      sampleFaces();
    }
  }
  if (progress) {
    progress->endProgress();
    progress->info("Preview has %i vertices, %i faces", previewVertexCount, previewFaceCount);
  }
}

uint32_t ObjInterface::getVoxelFlags(int index) { return index == int(voxels.size()) - 1 ? VOXEL_PREVIEW : VOXEL_MESH; }

MeshVoxel *ObjInterface::getVoxel(int index, uint64_t *) {
  const int n = int(voxels.size());
  if (index < 0 || index >= n) return nullptr;
  MeshVoxel *voxel = &voxels[size_t(index)];
  voxel->freeOwnedMem();
  voxel->init();
  voxel->voxelIndex = index;
  try {
    if (index == n - 1) {
      if (!buildPreviewVoxel(voxel)) throw std::bad_alloc();
    } else {
      buildMeshVoxel(voxel);
    }
  } catch (const std::bad_alloc &) {
    if (!voxelError.isError())
      voxelError = ErrorChain(kInitContext, -4, "Out of memory while building voxel %i of \"%s\"", index,
                              inputName.ptr() ? inputName.ptr() : "");
    voxel->freeOwnedMem();
    voxel->init();
    return nullptr;
  }
  return voxel;
}

namespace {

// A channel over an array the reader keeps: the voxel borrows it.
template <typename T>
void lendChannel(MeshVoxel *voxel, uint16_t id, uint16_t dependent, uint32_t flags, const T *data, size_t count) {
  MeshChannel *c = voxel->addChannel();
  if (!c || !c->init(12, uint32_t(count), id, dependent, flags, false)) throw std::bad_alloc();
  c->data = const_cast<T *>(data);
}

} // namespace

bool ObjInterface::buildPreviewVoxel(MeshVoxel *voxel) {
  lendChannel(voxel, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, previewVertices, size_t(previewVertexCount));
  lendChannel(voxel, CH_FACES, 0, CHANNEL_INDEX, previewFaceIndices, size_t(previewFaceCount));
  lendChannel<Vector>(voxel, CH_NORMALS, CH_NORMAL_FACES, CHANNEL_PER_VERTEX, nullptr, 0);
  DefaultMeshSetsData sets;
  if (hasUVW) sets.getUVSetNames().append(CharString("uvmap1"));
  if (!colours.empty()) sets.getColorSetNames().append(CharString(kVertexColourSetName));
  if (hasMaterialIDs && materialNames.count() > 0) {
    for (int i = 0; i < materialNames.count(); ++i)
      sets.addShaderSet(i, materialNames[i].ptr() ? materialNames[i].ptr() : "");
  } else {
    sets.addDefaultShaderSet();
  }
  if (!addBlobChannel(voxel, CH_MESH_SETS, CHANNEL_MESH_SETS, sets)) return false;
  if (!exporterInfo.isEmpty()) voxel->addChannel()->initString(CH_CONVERTER_TEXT, exporterInfo.ptr());
  return true;
}

void ObjInterface::buildMeshVoxel(MeshVoxel *voxel) {
  lendChannel(voxel, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, points.data(), points.size());
  lendChannel(voxel, CH_FACES, 0, CHANNEL_INDEX, faces.data(), faces.size());
  if (hasUVW) {
    lendChannel(voxel, uint16_t(CH_MAP_CHANNEL + mapChannel), uint16_t(CH_MAP_FACES + mapChannel), CHANNEL_PER_VERTEX,
                uvw.data(), uvw.size());
    lendChannel(voxel, uint16_t(CH_MAP_FACES + mapChannel), 0, CHANNEL_INDEX, uvwFaces.data(), uvwFaces.size());
  }
  if (hasNormals) {
    lendChannel(voxel, CH_NORMALS, CH_NORMAL_FACES, CHANNEL_PER_VERTEX, normals.data(), normals.size());
    lendChannel(voxel, CH_NORMAL_FACES, 0, CHANNEL_INDEX, normalFaces.data(), normalFaces.size());
  }
  if (!faceInfo.empty()) lendChannel(voxel, CH_FACE_INFO, 0, CHANNEL_FACE_INFO, faceInfo.data(), faceInfo.size());
  if (!colours.empty()) {
    const int channel = vertexColourMapChannel(hasUVW != 0, mapChannel);
    lendChannel(voxel, uint16_t(CH_MAP_CHANNEL + channel), CH_FACES, CHANNEL_PER_VERTEX, colours.data(),
                colours.size());
  }
}

void ObjInterface::releaseVoxel(MeshVoxel *voxel, uint64_t *) {
  // Everything but the mesh sets and the text belongs to the reader.
  if (voxel) voxel->freeOwnedMem();
}

} // namespace KUtils
