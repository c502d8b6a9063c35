// The OBJ and PLY readers against assimp (Debian's libassimp) on the same files: the
// assimp-testmodels that both read, and small files written here in the forms exporters
// write (names with blanks, continued lines, vertex colours, normals and texture
// coordinates per vertex or per face corner). Our triangle fans are joined back into their
// polygons through the hidden inner edges, and every polygon must be assimp's: its corners
// in order with their positions, normals, texture coordinates and colours, and its material.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <assimp/Importer.hpp>
#include <assimp/material.h>
#include <assimp/scene.h>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "meshfile/face_info.h"
#include "meshfile/mesh_channel.h"
#include "meshfile/mesh_sets_data.h"
#include "meshfile/mesh_voxel.h"
#include "meshimport/obj_interface.h"
#include "meshimport/ply_interface.h"
#include "utils/tests/files_test_support.h"

namespace {

using KUtils::MeshChannel;
using KUtils::MeshVoxel;
using KUtils::Vector;

// One corner of a polygon as either reader gives it. An empty optional means that the reader has
// no such value there, which the comparison keeps apart from a value of zero.
struct Corner {
  Vector position;
  std::optional<Vector> normal, uv, colour;
};

// Corners stand in the order of the face, and the comparison does not rotate them: both readers
// must also start at the same corner.
struct Polygon {
  std::string material;
  std::vector<Corner> corners;
};

// --- assimp's reading -------------------------------------------------------------------

std::vector<Polygon> assimpPolygons(const std::string &path) {
  // The importer owns the scene and frees it on return, so everything needed is copied into the
  // polygons.
  Assimp::Importer importer;
  // No post-processing flags: faces keep all their corners instead of being triangulated, and
  // vertices are not joined.
  const aiScene *scene = importer.ReadFile(path, 0);
  EXPECT_NE(scene, nullptr) << importer.GetErrorString();
  std::vector<Polygon> out;
  if (!scene) return out;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh *mesh = scene->mMeshes[m];
    aiString name;
    scene->mMaterials[mesh->mMaterialIndex]->Get(AI_MATKEY_NAME, name);
    // assimp's material of faces that name none is ours "default".
    std::string material = name.C_Str();
    if (material == AI_DEFAULT_MATERIAL_NAME || material.empty()) material = KUtils::kDefaultShaderName;
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace &face = mesh->mFaces[f];
      if (face.mNumIndices < 3) continue; // points and lines are no mesh
      Polygon p{material, {}};
      for (unsigned k = 0; k < face.mNumIndices; ++k) {
        const unsigned i = face.mIndices[k];
        Corner c;
        c.position = Vector(mesh->mVertices[i].x, mesh->mVertices[i].y, mesh->mVertices[i].z);
        if (mesh->HasNormals()) c.normal = Vector(mesh->mNormals[i].x, mesh->mNormals[i].y, mesh->mNormals[i].z);
        if (mesh->HasTextureCoords(0)) {
          const aiVector3D &t = mesh->mTextureCoords[0][i];
          // With two components the third is set to 0, as the comparison looks at all three.
          c.uv = Vector(t.x, t.y, mesh->mNumUVComponents[0] > 2 ? t.z : 0.0f);
        }
        // Alpha is dropped, since our colour channels are read as three floats.
        if (mesh->HasVertexColors(0))
          c.colour = Vector(mesh->mColors[0][i].r, mesh->mColors[0][i].g, mesh->mColors[0][i].b);
        p.corners.push_back(c);
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

// --- ours -------------------------------------------------------------------------------

// The value of channel `id` at corner c of triangle t: through the face channel the value
// channel depends on.
std::optional<Vector> cornerValue(const MeshVoxel &voxel, int id, int t, int c) {
  // A missing value channel is a valid answer, that the mesh has no such attribute. A missing face
  // channel or an index out of range is a broken voxel and fails the test.
  const MeshChannel *values = voxel.getChannel(uint16_t(id));
  if (!values) return std::nullopt;
  const MeshChannel *faces = voxel.getChannel(values->depId);
  EXPECT_NE(faces, nullptr) << "channel " << id;
  if (!faces) return std::nullopt;
  // The face channel holds three indices per triangle: corner 1 of triangle 2 is entry 7.
  const int index = static_cast<const int32_t *>(faces->data)[3 * t + c];
  // The cast turns a negative index into a huge one, so a single comparison rejects both ends.
  EXPECT_LT(uint32_t(index), values->numElements) << "channel " << id;
  if (uint32_t(index) >= values->numElements) return std::nullopt;
  return static_cast<const Vector *>(values->data)[index];
}

// The polygons of a mesh voxel: a run of triangles (0, k, k + 1) from the one that shows
// the polygon's first edge to the one that shows its last. uvChannel and colourChannel are
// the map channels of the sets, -1 for none.
std::vector<Polygon> voxelPolygons(const MeshVoxel &voxel, const std::vector<std::string> &materials, int uvChannel,
                                   int colourChannel) {
  const MeshChannel *faces = voxel.getChannel(KUtils::CH_FACES);
  const MeshChannel *info = voxel.getChannel(KUtils::CH_FACE_INFO);
  std::vector<Polygon> out;
  if (!faces) return out;
  auto corner = [&](int t, int c) {
    Corner out;
    out.position = *cornerValue(voxel, KUtils::CH_VERTICES, t, c);
    out.normal = cornerValue(voxel, KUtils::CH_NORMALS, t, c);
    // A channel number of -1 leaves the optional empty, so the comparison sees that our side has
    // no such attribute.
    if (uvChannel >= 0) out.uv = cornerValue(voxel, KUtils::CH_MAP_CHANNEL + uvChannel, t, c);
    if (colourChannel >= 0) out.colour = cornerValue(voxel, KUtils::CH_MAP_CHANNEL + colourChannel, t, c);
    return out;
  };
  const auto *records = info ? static_cast<const KUtils::FaceInfo *>(info->data) : nullptr;
  for (int t = 0; t < int(faces->numElements); ++t) {
    // Without face records each triangle counts as a polygon of its own, with material 0.
    const int bits = records ? records[t].edgeVisibility : KUtils::EDGE_ALL;
    const int material = records ? records[t].materialId : 0;
    // A visible first edge opens a polygon with all three corners. A quad 0 1 2 3 comes as (0, 1,
    // 2) and (0, 2, 3): the second triangle's first edge is the hidden diagonal, so it adds only
    // its last corner, 3. A polygon of n corners thus takes n - 2 triangles.
    if (bits & KUtils::EDGE_01) {
      // An ID outside the list, negative ones included through the cast, becomes "?", so it shows
      // up as a wrong material name instead of reading past the vector.
      out.push_back(Polygon{size_t(material) < materials.size() ? materials[size_t(material)] : "?", {}});
      for (int c = 0; c < 3; ++c) out.back().corners.push_back(corner(t, c));
    } else {
      // The first triangle of a voxel must open a polygon, as there is nothing before it to
      // continue.
      EXPECT_FALSE(out.empty()) << "triangle " << t << " continues no polygon";
      if (out.empty()) continue;
      out.back().corners.push_back(corner(t, 2));
    }
  }
  return out;
}

// Lists the shader names by set ID, so that a face's materialId can index the result. A missing
// preview, a missing channel or unreadable sets give an empty list, and voxelPolygons then names
// every material "?".
std::vector<std::string> shaderNames(MeshVoxel *preview) {
  KUtils::DefaultMeshSetsData sets;
  const MeshChannel *c = preview ? preview->getChannel(KUtils::CH_MESH_SETS) : nullptr;
  std::vector<std::string> out;
  if (!c || sets.readFromBuffer(static_cast<const char *>(c->data), int(c->byteSize())).isError()) return out;
  const int n = sets.getNumSets(KUtils::MESH_SET_SHADER);
  for (int id = 0; id < n; ++id) {
    // A set without a name still takes its place, or the IDs after it would shift.
    const char *name = sets.getSetName(KUtils::MESH_SET_SHADER, id);
    out.emplace_back(name ? name : "");
  }
  return out;
}

std::vector<Polygon> objPolygons(const std::string &path) {
  KUtils::ObjInterface obj(nullptr);
  const KUtils::ErrorChain e = obj.init(path.c_str(), 1.0f, 0, 0, 1, nullptr, 100, 0, 0);
  EXPECT_FALSE(e.isError()) << e.getText().ptr();
  if (e.isError()) return {};
  // The last voxel is the preview, which carries the mesh sets. The names are copied into strings
  // before it is released.
  MeshVoxel *preview = obj.getVoxel(obj.getNumVoxels() - 1, nullptr);
  const std::vector<std::string> materials = shaderNames(preview);
  obj.releaseVoxel(preview, nullptr);
  MeshVoxel *mesh = obj.getVoxel(0, nullptr);
  const bool colours = !obj.getVertexColours().empty();
  // Texture coordinates are looked up in map channel 1. Colours are in channel 2 beside them and
  // in channel 0 when the file has no textures.
  std::vector<Polygon> out =
      voxelPolygons(*mesh, materials, obj.hasTextures() ? 1 : -1, colours ? (obj.hasTextures() ? 2 : 0) : -1);
  obj.releaseVoxel(mesh, nullptr);
  return out;
}

std::vector<Polygon> plyPolygons(const std::string &path) {
  KUtils::PlyInterface ply(nullptr);
  EXPECT_EQ(ply.init(path.c_str(), 1.0f, 100, 0), 0) << ply.getError().getText().ptr();
  std::vector<Polygon> out;
  // Coordinates given per vertex and per face corner end up in the same map channel, so one flag
  // covers both.
  const bool uvs = ply.getVertexUVs() || ply.hasFaceTexcoords();
  // Takes each voxel but the last. voxelPolygons starts afresh for each, so a polygon's triangles
  // must all lie in one voxel; a fan cut in two would fail its check for a continued polygon.
  for (int v = 0; v + 1 < ply.getNumVoxels(); ++v) {
    MeshVoxel *mesh = ply.getVoxel(v, nullptr);
    EXPECT_NE(mesh, nullptr) << ply.getError().getText().ptr();
    if (!mesh) break;
    // There is one material name, so a face ID other than 0 would show as "?". The channel numbers
    // follow the same rule as in objPolygons.
    std::vector<Polygon> part =
        voxelPolygons(*mesh, {KUtils::kDefaultShaderName}, uvs ? 1 : -1, ply.getVertexColors() ? (uvs ? 2 : 0) : -1);
    out.insert(out.end(), part.begin(), part.end());
    ply.releaseVoxel(mesh, nullptr);
  }
  return out;
}

// --- comparing --------------------------------------------------------------------------

// Polygons in an order that does not depend on how either reader groups them.
void sortPolygons(std::vector<Polygon> &polygons) {
  // Orders by material, then corner count, then positions. Rounding to 1e-4 hides the last-digit
  // differences between the readers: 0.3 and 0.30000001 both give 3000.
  auto key = [](const Polygon &p) {
    std::vector<float> k;
    for (const Corner &c : p.corners)
      for (int i = 0; i < 3; ++i) k.push_back(std::round(c.position[i] * 1e4f));
    return std::make_tuple(p.material, p.corners.size(), k);
  };
  // Stable, so polygons with equal keys stay in the order in which their reader gave them, and
  // pair up if both readers keep the file's order.
  std::stable_sort(polygons.begin(), polygons.end(),
                   [&](const Polygon &a, const Polygon &b) { return key(a) < key(b); });
}

// Both readers parse the decimal text to the nearest float or within an ulp or two of it.
bool near(const Vector &a, const Vector &b, float tolerance) {
  // The tolerance is relative above 1 and absolute below: with 5e-7, a value of 100 may differ by
  // 5e-5, but 0.001 still by 5e-7.
  for (int i = 0; i < 3; ++i)
    if (std::fabs(a[i] - b[i]) > tolerance * std::max(1.0f, std::fabs(b[i]))) return false;
  return true;
}

// assimp gives a value to the corners of a group of faces that has it; one channel of ours
// covers every face, and a corner that names no texture vertex or normal where other faces
// do takes the first one (optional then).
void expectSameValue(const char *what, const std::optional<Vector> &ours, const std::optional<Vector> &theirs,
                     size_t polygon, size_t corner, bool optional = false) {
  // Only a value that we have and assimp lacks is let through. One that assimp has and we lack
  // fails even when optional.
  if (optional && ours && !theirs) return;
  // A failing ASSERT leaves only this helper, not the caller, which is why expectSamePolygons
  // counts failures itself.
  ASSERT_EQ(ours.has_value(), theirs.has_value()) << what << " of polygon " << polygon << " corner " << corner;
  if (!ours) return;
  EXPECT_TRUE(near(*ours, *theirs, 5e-7f))
      << what << " of polygon " << polygon << " corner " << corner << ": (" << (*ours)[0] << ", " << (*ours)[1] << ", "
      << (*ours)[2] << ") against (" << (*theirs)[0] << ", " << (*theirs)[1] << ", " << (*theirs)[2] << ")";
}

// Takes copies, because both lists are sorted before they are compared index by index.
void expectSamePolygons(std::vector<Polygon> ours, std::vector<Polygon> theirs) {
  // Two empty results would otherwise compare as equal, and a model that neither reader reads
  // would pass.
  ASSERT_FALSE(theirs.empty());
  ASSERT_EQ(ours.size(), theirs.size());
  sortPolygons(ours);
  sortPolygons(theirs);
  // The first polygon that differs says enough.
  const int failuresBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  for (size_t p = 0; p < ours.size(); ++p) {
    // Compared with the count at the start, so that failures from reading this model, or from
    // earlier models in the same test, do not end the loop.
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > failuresBefore) return;
    ASSERT_EQ(ours[p].material, theirs[p].material) << "polygon " << p;
    // Checked before the corners, as the loop below indexes both lists by our count.
    ASSERT_EQ(ours[p].corners.size(), theirs[p].corners.size()) << "polygon " << p;
    for (size_t c = 0; c < ours[p].corners.size(); ++c) {
      const Corner &a = ours[p].corners[c], &b = theirs[p].corners[c];
      ASSERT_TRUE(near(a.position, b.position, 5e-7f)) << "polygon " << p << " corner " << c;
      expectSameValue("normal", a.normal, b.normal, p, c, true);
      expectSameValue("texture coordinate", a.uv, b.uv, p, c, true);
      // Colours are not optional: both readers must have them at a corner, or neither.
      expectSameValue("colour", a.colour, b.colour, p, c);
    }
  }
}

// A scratch folder with a file written into it.
class TempDir : public files_test::TempDir {
public:
  // Returns the full path, which goes to both readers as it is.
  std::string write(const std::string &name, const std::string &text) const {
    files_test::writeFile(*this / name, text);
    return *this / name;
  }
};

const char *const kModels = "/usr/share/assimp/models/";

// One known file stands for the whole package; without it the model tests are skipped, not failed.
bool haveModels() { return access((std::string(kModels) + "OBJ/box.obj").c_str(), R_OK) == 0; }

TEST(AssimpPeer, ObjModelsReadAsAssimpReadsThem) {
  if (!haveModels()) GTEST_SKIP() << "assimp-testmodels is not installed";
  for (const char *name :
       {"OBJ/box.obj", "OBJ/box_longline.obj", "OBJ/box_without_lineending.obj", "OBJ/spider.obj", "OBJ/WusonOBJ.obj",
        "OBJ/multiple_spaces.obj", "OBJ/regr01.obj", "OBJ/concave_polygon.obj", "OBJ/cube_usemtl.obj",
        "OBJ/space_in_material_name.obj", "OBJ/box_mat_with_spaces.obj", "OBJ/cube_with_vertexcolors.obj",
        "OBJ/cube_with_vertexcolors_uni.obj", "OBJ/regr_3429812.obj", "OBJ/cube_mtllib_after_g.obj",
        "OBJ/empty_mat.obj", "invalid/malformed2.obj"}) {
    // The comparison fails inside helpers that do not know the file, so the trace adds its name to
    // their messages.
    SCOPED_TRACE(name);
    const std::string path = std::string(kModels) + name;
    expectSamePolygons(objPolygons(path), assimpPolygons(path));
  }
}

TEST(AssimpPeer, ObjFormsExportersWrite) {
  TempDir dir;
  // In the continued-line case both faces are quads, 1 2 3 4 and 1 3 4 5; a reader that stopped at
  // the backslash would lose corners. In the last case the bare face line must add no polygon,
  // which leaves one of five corners.
  const struct {
    const char *label, *text;
  } cases[] = {
      {"names with blanks, the blanks around them trimmed",
       "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nusemtl Red Paint \nf 1 2 3 4\nusemtl\tRed Metal\nf 1 3 4\n"},
      {"a line continued with a backslash, also twice",
       "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 2 0\nf 1 2 \\\n 3 4\nf 1 \\\n3 \\\n4 5\n"},
      {"vertex colours after the positions, with normals and texture vertices",
       "v 0 0 0 1 0 0\nv 1 0 0 0 1 0\nv 1 1 0 0 0 1\nv 0 1 0 0.5 0.25 0.125\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
       "vn 0 0 1\nf 1/1/1 2/2/1 3/3/1 4/4/1\n"},
      {"an n-gon without materials, and a bare face line passed over",
       "v 0 0 0\nv 1 0 0\nv 2 1 0\nv 1 2 0\nv 0 1 0\nf\nf 1 2 3 4 5\n"},
  };
  // Written before the loop, because the first case names this file in its mtllib line and it must
  // lie in the same folder.
  dir.write("m.mtl", "newmtl Red Paint\nKd 1 0 0\nnewmtl Red Metal\nKd 0.5 0 0\n");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.write("m.obj", c.text);
    expectSamePolygons(objPolygons(path), assimpPolygons(path));
  }
}

TEST(AssimpPeer, PlyModelsReadAsAssimpReadsThem) {
  if (!haveModels()) GTEST_SKIP() << "assimp-testmodels is not installed";
  // Text and binary forms are both read, with the same comparison for each.
  for (const char *name :
       {"PLY/Wuson.ply", "PLY/cube.ply", "PLY/cube_binary.ply", "PLY/cube_uv.ply", "PLY/float-color.ply"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(kModels) + name;
    expectSamePolygons(plyPolygons(path), assimpPolygons(path));
  }
}

// CGAL's meshes (libcgal-demo's data archive): double coordinates, normals, colours and an
// element after the faces.
TEST(AssimpPeer, CgalMeshesReadAsAssimpReadsThem) {
  const char *archive = "/usr/share/doc/libcgal-demo/data.tar.gz";
  if (access(archive, R_OK) != 0) GTEST_SKIP() << "libcgal-demo is not installed";
  TempDir dir;
  // Unpacks just the two meshes the loop reads. They keep their data/meshes folders inside the
  // scratch folder, and the quotes hold its path together in the shell.
  const std::string untar = std::string("tar xzf ") + archive + " -C '" + dir.path() +
                            "' data/meshes/sphere.ply data/meshes/colored_tetra.ply";
  // A failed unpacking ends the test here, before the readers are given files that do not exist.
  ASSERT_EQ(system(untar.c_str()), 0);
  for (const char *name : {"sphere.ply", "colored_tetra.ply"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / ("data/meshes/" + std::string(name));
    expectSamePolygons(plyPolygons(path), assimpPolygons(path));
  }
}

TEST(AssimpPeer, PlyAttributesExportersWrite) {
  TempDir dir;
  // Ends inside the vertex element, so that a case can add further vertex properties before it
  // opens the face element.
  const std::string header = "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
                             "property float z\n";
  // The corners of a unit square in order, so that 0 1 2 3 is a valid quad.
  const std::string positions[4] = {"0 0 0", "1 0 0", "1 1 0", "0 1 0"};
  // Each vertex line is its position followed by its extra values, which must stand in the order
  // in which the case declares its properties. The face lines come last, as in the header.
  auto body = [&](const std::string extra[4], const std::string &faces) {
    std::string text;
    for (int i = 0; i < 4; ++i) text += positions[i] + " " + extra[i] + "\n";
    return text + faces;
  };
  // Each is of unit length (0.6 and 0.8 square to 0.36 and 0.64), and they differ, so values
  // swapped between corners are noticed.
  const std::string normals[4] = {"0 0 1", "0 0.6 0.8", "0.6 0 0.8", "0 0 -1"};
  const std::string uvs[4] = {"0 0", "1 0", "1 1", "0.25 0.75"};
  // Three colour bytes, then the two coordinates. The last colour has three different components,
  // which shows up a swapped red and blue.
  const std::string coloursAndUVs[4] = {"255 0 0 0 0", "0 255 0 1 0", "0 0 255 1 1", "128 64 32 0.5 0.5"};
  const std::string none[4] = {"", "", "", ""};
  // The last case brings its own header with seven vertices. Its coordinate lists count floats,
  // not corners: 6 for the triangle and 8 for the quad, two per corner.
  const struct {
    const char *label;
    std::string text;
  } cases[] = {
      {"vertex normals", header +
                             "property float nx\nproperty float ny\nproperty float nz\nelement face 1\n"
                             "property list uchar int vertex_indices\nend_header\n" +
                             body(normals, "4 0 1 2 3\n")},
      {"texture coordinates s t",
       header +
           "property float s\nproperty float t\nelement face 2\nproperty list uchar int vertex_indices\n"
           "end_header\n" +
           body(uvs, "3 0 1 2\n3 0 2 3\n")},
      {"texture coordinates u v of double type",
       header +
           "property double u\nproperty double v\nelement face 1\nproperty list uchar int vertex_indices\n"
           "end_header\n" +
           body(uvs, "4 0 1 2 3\n")},
      {"colours beside texture coordinates",
       header +
           "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty float texture_u\n"
           "property float texture_v\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n" +
           body(coloursAndUVs, "4 0 1 2 3\n")},
      // (assimp keeps one coordinate per vertex, the last face's: no vertex is shared here.)
      {"texture coordinates of each face corner",
       "ply\nformat ascii 1.0\nelement vertex 7\nproperty float x\nproperty float y\nproperty float z\n"
       "element face 2\nproperty list uchar int vertex_indices\nproperty list uchar float texcoord\nend_header\n"
       "0 0 0\n1 0 0\n1 1 0\n2 0 0\n3 0 0\n3 1 0\n2 1 0\n"
       "3 0 1 2 6 0 0 1 0 1 1\n4 3 4 5 6 8 0.5 0.5 0.25 0 1 0.75 0 0.125\n"},
  };
  // Every case overwrites the same file name, so the label in the trace is what tells the failures
  // apart.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.write("m.ply", c.text);
    expectSamePolygons(plyPolygons(path), assimpPolygons(path));
  }
}

} // namespace
