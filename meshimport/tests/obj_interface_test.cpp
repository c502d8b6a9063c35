// The OBJ reader on small files written here (the corner forms, fans, materials, smoothing
// groups, flips and previews) and on the OBJ models of Debian's assimp-testmodels, read
// independently by tinyobjloader.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <tiny_obj_loader.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "meshfile/mesh_voxel.h"
#include "meshimport/obj_interface.h"
#include "utils/scratch_folder.h"

namespace {

using KUtils::ErrorChain;
using KUtils::FaceInfo;
using KUtils::HashMap;
using KUtils::IndexTriple;
using KUtils::ObjInterface;

// Owns one scratch directory for the length of a test. The destructor removes it with everything
// in it, so a path returned by write() is good only while the object lives.
class TempDir {
public:
  TempDir() {
    // mkdtemp fills in the pattern in place, so the name has to be a writable string and not a
    // literal.
    std::string name = KUtils::scratchPattern("obj_interface");
    dir = mkdtemp(name.data());
  }
  // The single quotes keep a directory name with blanks in it one argument of the shell.
  ~TempDir() { system(("rm -rf '" + dir + "'").c_str()); }
  std::string write(const std::string &name, const std::string &text) const {
    const std::string path = dir + "/" + name;
    // Binary mode and an explicit length put the bytes down as given, so the cases with CR LF
    // endings reach the reader unchanged. The file is closed before the path is returned, so the
    // reader finds all of it.
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
  }
  std::string dir;
};

using Triples = std::vector<std::vector<int>>;

// Plain int vectors compare with == and are printed by gtest, so a failed expectation shows the
// indices themselves.
Triples asVectors(const std::vector<IndexTriple> &t) {
  Triples out;
  for (const IndexTriple &x : t) out.push_back({x[0], x[1], x[2]});
  return out;
}

// The order here is the one the expected tables are written in: smoothing group, edge bits,
// material. {3, 7, 2} is group 3, all three edges visible, material 2.
Triples asVectors(const std::vector<FaceInfo> &t) {
  Triples out;
  for (const FaceInfo &x : t) out.push_back({x.smoothingGroup, x.edgeVisibility, x.materialId});
  return out;
}

// One text and the arrays that must come out of it. An empty textureFaces, normalFaces or faceInfo
// is an expectation too: the reader must not make that array. Face indices count from 0 here,
// while the text counts from 1.
struct ReadCase {
  const char *label;
  const char *text;
  int flipFlags;
  Triples faces, textureFaces, normalFaces, faceInfo;
};

// Each case reads its text with a fresh reader and a fresh material map and compares all four
// arrays, so a change that repairs one array and disturbs another shows up at once.
TEST(ObjReader, FansCornersMaterialsAndSmoothingGroups) {
  // In an unflipped fan bit 1 is the edge from the first to the second corner, 2 the second to the
  // third and 4 the third back to the first. A quad hides its diagonal: 1 + 2 = 3 for the first
  // triangle and 2 + 4 = 6 for the second. The middle triangle of a pentagon has a hidden edge on
  // both sides and keeps only 2. Face info stays empty when the triangles are whole and neither a
  // group nor a material is set.
  const ReadCase cases[] = {
      {"quad: two triangles, edge bits 3 and 6",
       "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nusemtl a\nf 1 2 3 4\n",
       0,
       {{0, 1, 2}, {0, 2, 3}},
       {},
       {},
       {{0, 3, 0}, {0, 6, 0}}},
      {"pentagon",
       "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 2 0\nusemtl a\nf 1 2 3 4 5\n",
       0,
       {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}},
       {},
       {},
       {{0, 3, 0}, {0, 2, 0}, {0, 6, 0}}},
      {"triangle: bits 7; negative indices",
       "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl a\nf -3 -2 -1\n",
       0,
       {{0, 1, 2}},
       {},
       {},
       {{0, 7, 0}}},
      {"v/t/n, v//n and v/t; a corner without a normal gets normal 0",
       "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvn 0 0 1\nvn 0 1 0\nf 1/2/2 2//1 3/1\n",
       0,
       {{0, 1, 2}},
       {{1, 0, 0}},
       {{1, 0, 0}},
       {}},
      {"blanks around the slashes",
       "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nf 1 / 2 2 / 1 3/ 2\n",
       0,
       {{0, 1, 2}},
       {{1, 0, 1}},
       {},
       {}},
      {"texture vertices after faces: earlier faces use texture 0",
       "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nvt 0 0\nvt 1 1\nf 1/2 2/2 3/1\n",
       0,
       {{0, 1, 2}, {0, 1, 2}},
       {{0, 0, 0}, {1, 1, 0}},
       {},
       {}},
      // (As tinyobjloader and Blender read them: no material, not the first of the map.)
      {"faces before the first usemtl keep their group and get the default material, numbered after the names",
       "v 0 0 0\nv 1 0 0\nv 0 1 0\ns 3\nf 1 2 3\nusemtl b\nf 1 2 3\nusemtl a\nf 1 2 3\nusemtl\nf 1 2 3\n",
       0,
       {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}},
       {},
       {},
       {{3, 7, 2}, {3, 7, 1}, {3, 7, 0}, {3, 7, 2}}},
      {"without materials a polygon's hidden edges and the smoothing groups are kept",
       "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\ns 2\nf 1 2 3 4\ns off\nf 1 2 3\n",
       0,
       {{0, 1, 2}, {0, 2, 3}, {0, 1, 2}},
       {},
       {},
       {{2, 3, 0}, {2, 6, 0}, {0, 7, 0}}},
      {"texture vertices and normals that no corner names make no channel",
       "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\nf 1 2 3\n",
       0,
       {{0, 1, 2}},
       {},
       {},
       {}},
      {"s off, s 0, bare s, s 4, s with another word",
       "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl a\ns 4\nf 1 2 3\ns off\nf 1 2 3\ns 5\ns 0\nf 1 2 3\ns 6\ns\nf 1 2 3\n"
       "s 4\ns on\nf 1 2 3\n",
       0,
       {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}},
       {},
       {},
       {{4, 7, 0}, {0, 7, 0}, {0, 7, 0}, {0, 7, 0}, {4, 7, 0}}},
      {"flipped fan for vertices, textures and normals alike",
       "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\nvn 0 0 -1\nusemtl a\n"
       "f 1/1/1 2/2/2 3/3/1 4/4/2\n",
       4,
       {{0, 2, 1}, {0, 3, 2}},
       {{0, 2, 1}, {0, 3, 2}},
       {{0, 0, 1}, {0, 1, 0}},
       {{0, 3, 0}, {0, 6, 0}}},
      {"a comment ends a face line as it ends a vertex line, also without a blank and after CRLF",
       "v 0 0 0 # a\r\nv 1 0 0\r\nv 0 1 0\r\nvt 0 0 # t\r\nvn 0 0 1 # n\r\nf 1/1/1 2/1/1 3/1/1 # note\r\n"
       "f 3 2 1#tight\r\nf 1 2 3 # 4 5\n",
       0,
       {{0, 1, 2}, {2, 1, 0}, {0, 1, 2}},
       {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
       {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
       {}},
      {"two corners and a bare f add nothing; vp lines and comments are passed over",
       "# c\nv 0 0 0\nvp 1 2 3\nv 1 0 0\n\tv 0 1 0\nf 1 2\nf\nf 1 2 3\ng group\no object\nl 1 2\n",
       0,
       {{0, 1, 2}},
       {},
       {},
       {}},
  };
  // One directory serves all the cases; each writes m.obj again over the one before.
  TempDir dir;
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(c.label);
    ObjInterface obj(nullptr);
    HashMap<const char *, int> map;
    // With "a" known as 0, a new name gets 1. In the case that uses b and then a, the default
    // material therefore comes out as 2, after both names, for the faces before the first usemtl
    // and for those after a bare one.
    map.insert("a", 0);
    // The path is a temporary string that lives until init has returned, so the pointer into it
    // must not be kept for later.
    const ErrorChain e = obj.init(dir.write("m.obj", c.text).c_str(), 1.0f, 0, c.flipFlags, 1, &map, 100, 0, 0);
    ASSERT_FALSE(e.isError()) << e.getText().ptr();
    EXPECT_EQ(asVectors(obj.getFaces()), c.faces);
    EXPECT_EQ(asVectors(obj.getTextureFaces()), c.textureFaces);
    EXPECT_EQ(asVectors(obj.getNormalFaces()), c.normalFaces);
    EXPECT_EQ(asVectors(obj.getFaceInfo()), c.faceInfo);
    // The flag has to agree with the array, because callers may ask only for the flag.
    EXPECT_EQ(obj.hasFaceInfo(), !c.faceInfo.empty());
  }
}

// Names already in the map keep their numbers; others are numbered on from there by first use, not
// by alphabet. A name used again gets the number it had.
TEST(ObjReader, MaterialMapKeepsMtlIdsAndAddsNewNamesInOrderOfUse) {
  TempDir dir;
  ObjInterface obj(nullptr);
  HashMap<const char *, int> map;
  map.insert("blue", 0);
  map.insert("red", 1);
  const std::string path =
      dir.write("m.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\nusemtl zeta\nf 1 2 3\nusemtl alpha\nf 1 2 3\n"
                         "usemtl zeta\nf 1 2 3\nusemtl blue\nf 1 2 3\n");
  ASSERT_FALSE(obj.init(path.c_str(), 1.0f, 0, 0, 1, &map, 100, 0, 0).isError());
  std::vector<int> ids;
  for (const FaceInfo &f : obj.getFaceInfo()) ids.push_back(f.materialId);
  // red is 1 from the map, zeta becomes 2 and alpha 3, the second zeta is 2 again and blue is 0.
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 2, 0}));
  // The list of names covers the two given ones as well, so a material id can index it directly.
  ASSERT_EQ(obj.getMaterialNames().count(), 4);
  EXPECT_STREQ(obj.getMaterialNames()[2].ptr(), "zeta");
  EXPECT_STREQ(obj.getMaterialNames()[3].ptr(), "alpha");
  // init writes the new names into the caller's map, which grows from 2 to 4 entries.
  EXPECT_EQ(map.count(), 4);
  // This literal is not the pointer that init inserted, so the lookup has to compare the text of
  // the key.
  EXPECT_EQ(map.find("alpha").value(), 3);
}

// A malformed file fails with code 2 and a message that names the line, counted from 1 with
// comment lines included. A file that cannot be opened fails with code 1, so a caller can tell the
// two apart.
TEST(ObjReader, ErrorsNameTheirLine) {
  // Most face cases have a single vertex, which makes the limits easy to see: 1 and -1 both name
  // it, 0 names nothing because indices start at 1, and -2 would lie before the first vertex.
  const struct {
    const char *text;
    const char *message;
  } cases[] = {
      {"v 0 0 0\nv 1 0\n", "Error in vertex definition at line 2"},
      {"v\n", "Error in vertex definition at line 1"},
      {"v 0 0 0\nvn 0 0\n", "Error in normal definition at line 2"},
      {"# f first\nf 1 2 3\n", "No vertices defined for face at line 2"},
      // A continued line is numbered by its first part.
      {"v 0 0 0\nf 1 \\\n  1 \\\n a\n", "Error in face definition at line 2"},
      {"v 0 0 0\nf 1 1 a\n", "Error in face definition at line 2"},
      {"v 0 0 0\nf 1 1 0\n", "Error in face definition at line 2"},
      {"v 0 0 0\nf 1 1 1 1.5\n", "Error in face definition at line 2"},
      {"v 0 0 0\nf 1 1 -\n", "Error in face definition at line 2"},
      {"v 0 0 0\nf 1 1 -2\n", "Error in face definition at line 2"},
      {"v 0 0 0\nvt 0 0\nf 1/1 1/1 1/-2\n", "Error in face definition at line 3"},
      {"v 0 0 0\nvt\n", "Error in texture vertex definition at line 2"},
      {"v 0 0 0\nvt u v\n", "Error in texture vertex definition at line 2"},
      // Texture and normal indices name values read before the face, also where there are none.
      {"v 0 0 0\nf 1/5 1/5 1/5\n", "Error in face definition at line 2"},
      {"v 0 0 0\nf 1//2 1//2 1//2\nvn 0 0 1\nvn 0 0 1\n", "Error in face definition at line 2"},
  };
  TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // These reads pass no material map, so a null map has to be accepted.
    ObjInterface obj(nullptr);
    const ErrorChain e = obj.init(dir.write("m.obj", c.text).c_str(), 1.0f, 0, 0, 1, nullptr, 100, 0, 0);
    ASSERT_TRUE(e.isError());
    EXPECT_EQ(e.getCode(0), 2);
    // The context pins the error to init itself, as the first entry of the chain.
    EXPECT_STREQ(e.first()->context, "KUtils::ObjInterface::init");
    EXPECT_STREQ(e.first()->message, c.message);
  }
  ObjInterface obj(nullptr);
  // The directory exists and the file does not, so only the opening can fail here.
  const ErrorChain e = obj.init((dir.dir + "/missing.obj").c_str(), 1.0f, 0, 0, 1, nullptr, 100, 0, 0);
  EXPECT_EQ(e.getCode(0), 1);
}

TEST(ObjReader, SmoothNormalsPreviewsAndTheEmptyFile) {
  TempDir dir;
  // Two triangles of a fold and a vertex that no triangle uses.
  const std::string path = dir.write("m.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nv 5 5 5\nf 1 2 3\nf 1 4 2\n");
  ObjInterface obj(nullptr);
  // The third argument, 1, asks for computed normals, as the file has none of its own. The
  // seventh, also 1, limits the preview to one face of the two.
  ASSERT_FALSE(obj.init(path.c_str(), 1.0f, 1, 0, 1, nullptr, 1, 0, 0).isError());
  // There is one normal for each vertex, the unused fifth one included, so vertex indices serve as
  // normal indices.
  ASSERT_EQ(obj.getNormals().size(), 5u);
  // The first triangle faces +z and the second +y. At vertex 0 they have equal areas and equal
  // angles, so the normal is (0, 1, 1) scaled to length one, and y and z are both 1 / sqrt(2),
  // about 0.7071.
  const float h = 1.0f / sqrtf(2.0f);
  EXPECT_NEAR(obj.getNormals()[0].y, h, 1e-6);
  EXPECT_NEAR(obj.getNormals()[0].z, h, 1e-6);
  // No triangle adds to this vertex, so its sum is zero. It must stay zero, since dividing by its
  // length would give NaN.
  EXPECT_EQ(obj.getNormals()[4].x, 0.0f);
  EXPECT_EQ(obj.getNormals()[4].y, 0.0f);
  EXPECT_EQ(obj.getNormals()[4].z, 0.0f);
  // Computed normals are numbered like the vertices, so both channels hold the same triples.
  EXPECT_EQ(asVectors(obj.getNormalFaces()), asVectors(obj.getFaces()));
  EXPECT_EQ(obj.getPreviewFaceCount(), 1);
  // A voxel obtained from the reader is handed back with releaseVoxel once the test is done with
  // it.
  KUtils::MeshVoxel *mesh = obj.getVoxel(0, nullptr);
  ASSERT_NE(mesh, nullptr);
  EXPECT_NE(mesh->getChannel(KUtils::CH_NORMALS), nullptr);
  EXPECT_NE(mesh->getChannel(KUtils::CH_NORMAL_FACES), nullptr);
  obj.releaseVoxel(mesh, nullptr);

  // A preview type that no simplifier takes leaves the preview empty: no fallback.
  ObjInterface unknown(nullptr);
  // The last argument, 7, is the unknown type. It is no error for init, which still reads the
  // mesh.
  ASSERT_FALSE(unknown.init(path.c_str(), 1.0f, 0, 0, 1, nullptr, 100, 0, 7).isError());
  EXPECT_EQ(unknown.getPreviewFaceCount(), 0);

  // A file without a triangle is no mesh: refused, where it once gave an empty mesh.
  ObjInterface empty(nullptr);
  // Normals are asked for here as well, so the refusal also has to hold with that option on.
  const KUtils::ErrorChain refused = empty.init(dir.write("e.obj", "").c_str(), 1.0f, 1, 0, 1, nullptr, 100, 0, 0);
  ASSERT_TRUE(refused.isError());
  EXPECT_NE(std::string(refused.getText().ptr()).find("The file holds no faces"), std::string::npos);
}

// tinyobjloader reads the same files; its polygons fanned as ours must give our triangles and
// our texture and normal triples (a corner it gives no index reads as index 0 here).
TEST(ObjReader, AssimpModelsReadAsTinyobjloaderReadsThem) {
  const char *dir = "/usr/share/assimp/models/OBJ/";
  // (box_longline.obj is left to the assimp test: tinyobjloader counts corners in a byte.)
  const char *names[] = {"box.obj",
                         "box_without_lineending.obj",
                         "spider.obj",
                         "WusonOBJ.obj",
                         "number_formats.obj",
                         "multiple_spaces.obj",
                         "regr01.obj",
                         "concave_polygon.obj",
                         "cube_usemtl.obj",
                         "space_in_material_name.obj",
                         "box_mat_with_spaces.obj",
                         "cube_with_vertexcolors.obj",
                         "regr_3429812.obj",
                         "cube_mtllib_after_g.obj"};
  // Each model is read by both libraries, then points, triangles and index triples are compared in
  // file order.
  for (const char *name : names) {
    SCOPED_TRACE(name);
    const std::string path = std::string(dir) + name;
    // GTEST_SKIP leaves the whole test, so the first model that cannot be read also skips those
    // after it.
    if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "assimp-testmodels is not installed";
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    // The last argument turns off the library's own triangulation. Polygons then arrive whole and
    // are fanned below in the same way as ours; a different split of a concave polygon would
    // otherwise look like an error.
    ASSERT_TRUE(tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, path.c_str(), dir, false)) << err;

    ObjInterface obj(nullptr);
    const ErrorChain e = obj.init(path.c_str(), 1.0f, 0, 0, 1, nullptr, 100, 0, 0);
    ASSERT_FALSE(e.isError()) << e.getText().ptr();

    // tinyobjloader keeps flat arrays of floats: three to a vertex or a normal, two to a texture
    // vertex.
    ASSERT_EQ(obj.getPoints().size() * 3, attrib.vertices.size());
    for (size_t i = 0; i < obj.getPoints().size(); ++i)
      for (int c = 0; c < 3; ++c) {
        const float theirs = attrib.vertices[3 * i + size_t(c)];
        // The tolerance is absolute up to 1 and relative above it, as a float has fewer decimals
        // left in large values: at 500 it allows 0.0005.
        ASSERT_NEAR(obj.getPoints()[i][c], theirs, 1e-6 * std::max(1.0f, std::fabs(theirs))) << i;
      }
    // The shapes are joined into one list, because our reader gives a single mesh whatever objects
    // and groups the file has.
    Triples faces, textures, normals;
    for (const tinyobj::shape_t &s : shapes) {
      // Position of the polygon's first corner in the flat index list. After a quad and a triangle
      // it stands at 7.
      size_t at = 0;
      for (unsigned char n : s.mesh.num_face_vertices) {
        // For a quad j runs over 1 and 2 and gives corners 0 1 2 and 0 2 3. With fewer than three
        // corners the loop does not run at all.
        for (int j = 1; j + 1 < n; ++j) {
          const tinyobj::index_t &a = s.mesh.indices[at], &b = s.mesh.indices[at + j], &c = s.mesh.indices[at + j + 1];
          faces.push_back({a.vertex_index, b.vertex_index, c.vertex_index});
          // A missing index is negative there and reads as 0 in ours.
          auto orZero = [](int i) { return i < 0 ? 0 : i; };
          textures.push_back({orZero(a.texcoord_index), orZero(b.texcoord_index), orZero(c.texcoord_index)});
          normals.push_back({orZero(a.normal_index), orZero(b.normal_index), orZero(c.normal_index)});
        }
        // The position moves on also for a polygon that gave no triangle, or each later one would
        // start at the wrong corner.
        at += n;
      }
    }
    EXPECT_EQ(asVectors(obj.getFaces()), faces);
    // (Texture vertices and normals that no face names make no channel of ours.)
    if (obj.hasTextures()) {
      EXPECT_EQ(asVectors(obj.getTextureFaces()), textures);
      EXPECT_EQ(obj.getTextureVertices().size() * 2, attrib.texcoords.size());
    }
    // Without this condition a file whose normals are listed but not used would fail, as its
    // triples here are all zeros and ours are empty.
    if (obj.hasVertexNormals()) {
      EXPECT_EQ(asVectors(obj.getNormalFaces()), normals);
      EXPECT_EQ(obj.getNormals().size() * 3, attrib.normals.size());
    }
  }
}

} // namespace
