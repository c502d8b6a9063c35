// The PLY reader as a mesh source: face blocks, the preview, flips, colours, the ascii
// tokenizer and the header rules.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "meshfile/mesh_channel.h"
#include "meshfile/face_info.h"
#include "meshimport/ply_interface.h"
#include "utils/buf_stream.h"

using namespace KUtils;

namespace {

// A file with the given bytes, removed by the destructor. The reader fetches faces on demand, so
// the tests declare the file before the reader: the reader is then destroyed first.
class PlyFile {
public:
  explicit PlyFile(const std::string &content) {
    // An unset TMPDIR and an empty one both lead to /tmp.
    const char *tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelo-ply-XXXXXX";
    // mkstemp replaces the X characters in place and opens the new file, so the path can be taken
    // only after the call.
    const int fd = mkstemp(name.data());
    path = name;
    // The stream takes over the descriptor, and fclose closes both.
    FILE *f = fdopen(fd, "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  ~PlyFile() { remove(path.c_str()); }
  std::string path;
};

// Builds a whole ascii file. The counts are given apart from the rows and are not checked against
// them. The rows are joined as they stand: if the last vertex row has no line end, faceRows has to
// begin with one.
std::string asciiMesh(const std::string &vertexProps, const std::string &vertexRows, int vertices,
                      const std::string &faceRows, int faces) {
  return "ply\nformat ascii 1.0\nelement vertex " + std::to_string(vertices) + "\n" + vertexProps + "element face " +
         std::to_string(faces) + "\nproperty list uchar int vertex_indices\nend_header\n" + vertexRows + faceRows;
}

// Each line ends with a line feed, so more properties, such as colours, can be appended before the
// element of the faces.
const std::string kXYZ = "property float x\nproperty float y\nproperty float z\n";

// Fits only channels of three floats per element, such as vertices and colours. The copy stays
// usable after the voxel has been released.
std::vector<float> floatsOf(const MeshChannel *c) {
  return std::vector<float>(c->as<float>(), c->as<float>() + 3 * c->numElements);
}
// The same for triples of ints, that is for faces.
std::vector<int> intsOf(const MeshChannel *c) {
  return std::vector<int>(c->as<int>(), c->as<int>() + 3 * c->numElements);
}

} // namespace

// Five faces in blocks of two make blocks of 2, 2 and 1, followed by the preview: four voxels,
// with the preview at index 3. The blocks can be read only forwards.
TEST(PlyInterface, FacesAreReadBlockByBlockAndThePreviewLast) {
  std::string faces;
  for (int f = 0; f < 5; ++f) faces += "3 0 1 2\n";
  PlyFile file(asciiMesh(kXYZ, "0 0 0\n1 0 0\n0 1 0\n", 3, faces, 5));
  PlyInterface ply(nullptr);
  // The block size is set before init, in time for the number of voxels that is asked for
  // afterwards.
  ply.setFacesPerVoxel(2);
  ASSERT_EQ(ply.init(file.path.c_str(), 1.0f, 3, 0), 0);
  ply.setExporterInfo("Exporter build date: x;Exporter command line: y ");
  ASSERT_EQ(ply.getNumVoxels(), 4);
  EXPECT_EQ(ply.getVoxelFlags(3), VOXEL_PREVIEW);
  EXPECT_EQ(ply.getVoxelFlags(0), VOXEL_MESH);
  // The preview is gathered from the faces as they pass, so it has to be asked for after the mesh
  // blocks.
  EXPECT_EQ(ply.getVoxel(3, nullptr), nullptr); // no face read yet

  // Asking for block 1 first reads block 0 on the way.
  MeshVoxel *v = ply.getVoxel(1, nullptr);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->getNumFaces(), 2);
  EXPECT_EQ(v->getChannel(CH_VERTICES)->numElements, 3u);
  ply.releaseVoxel(v, nullptr);
  // A block that has been passed gives null and leaves an error in the reader; it is not read a
  // second time.
  EXPECT_EQ(ply.getVoxel(0, nullptr), nullptr); // gone past
  EXPECT_TRUE(ply.getError().isError());
}

// The limits cover no preview, a true sample, exactly all faces and more than there are.
TEST(PlyInterface, PreviewIsAnEvenSampleWithItsOwnVertices) {
  std::string faces;
  for (int f = 0; f < 10; ++f)
    faces += "3 " + std::to_string(f) + " " + std::to_string(f + 1) + " " + std::to_string(f + 2) + "\n";
  std::string vertices;
  // Face f uses vertices f to f + 2, so the last face, 9, needs vertex 11, and twelve vertices are
  // written.
  for (int i = 0; i < 12; ++i) vertices += std::to_string(i) + " 0 0\n";
  for (int limit : {0, 4, 10, 50}) {
    SCOPED_TRACE(limit);
    PlyFile file(asciiMesh(kXYZ, vertices, 12, faces, 10));
    PlyInterface ply(nullptr);
    ASSERT_EQ(ply.init(file.path.c_str(), 1.0f, limit, 0), 0);
    ply.setExporterInfo("info");
    // All ten faces fit into block 0 at the default block size, so reading it once completes the
    // sample.
    MeshVoxel *mesh = ply.getVoxel(0, nullptr);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->getNumFaces(), 10);
    ply.releaseVoxel(mesh, nullptr);
    MeshVoxel *preview = ply.getVoxel(ply.getNumVoxels() - 1, nullptr);
    // With a limit of 0 no face was sampled, and the last index gives null.
    if (limit == 0) {
      EXPECT_EQ(preview, nullptr);
      continue;
    }
    ASSERT_NE(preview, nullptr);
    // A limit of 50 cannot give more than the ten faces there are.
    const int n = std::min(limit, 10);
    EXPECT_EQ(preview->getNumFaces(), n);
    // Each sampled face brings its own three vertices, even where neighbours share them in the
    // mesh: a limit of 4 gives 12.
    EXPECT_EQ(preview->getChannel(CH_VERTICES)->numElements, uint32_t(3 * n));
    EXPECT_NE(preview->getChannel(CH_MESH_SETS), nullptr);
    // The text given to setExporterInfo after init travels with the preview.
    EXPECT_STREQ(preview->getChannel(CH_CONVERTER_TEXT)->as<char>(), "info");
    ply.releaseVoxel(preview, nullptr);
  }
}

// The coordinates 1 2 3 differ, so each exchange can be told apart. Mode 1 swaps y and z, mode 2
// gives (x, z, -y) and mode 3 swaps x and z. Mode 2 is a rotation; modes 1 and 3 mirror the mesh.
TEST(PlyInterface, AxisFlips) {
  const struct {
    int mode;
    std::vector<float> want;
  } cases[] = {{0, {1, 2, 3}}, {1, {1, 3, 2}}, {2, {1, 3, -2}}, {3, {3, 2, 1}}};
  for (const auto &c : cases) {
    PlyFile file(asciiMesh(kXYZ, "1 2 3\n0 0 0\n0 0 0\n", 3, "3 0 1 2\n", 1));
    PlyInterface ply(nullptr);
    ASSERT_EQ(ply.init(file.path.c_str(), 1.0f, 10, c.mode), 0);
    // Vertices are already there after init, before any block has been asked for.
    const Vector v = ply.getVertices()[0];
    EXPECT_EQ(std::vector<float>({v.x, v.y, v.z}), c.want) << c.mode;
  }
}

// Byte colours are divided by 255, so 128 becomes about 0.502, while float colours are taken as
// they are. In the last case diffuse_red gives 255 / 255 = 1 in spite of the plain red of 10, and
// the missing green and blue read as 0.
TEST(PlyInterface, ColoursOfAnyTypeBecomeAMapChannel) {
  const struct {
    std::string props, row;
    std::vector<float> want;
  } cases[] = {
      {"property uchar red\nproperty uchar green\nproperty uchar blue\n", "255 128 0", {1.0f, 128.0f / 255.0f, 0.0f}},
      {"property float red\nproperty float green\nproperty float blue\n", "0.5 1 0.25", {0.5f, 1.0f, 0.25f}},
      // The diffuse names win over the plain ones.
      {"property uchar red\nproperty uchar diffuse_red\n", "10 255", {1.0f, 0.0f, 0.0f}},
  };
  for (const auto &c : cases) {
    // All three vertices have the same colour, so comparing the first triple is enough.
    PlyFile file(asciiMesh(kXYZ + c.props, "0 0 0 " + c.row + "\n1 0 0 " + c.row + "\n0 1 0 " + c.row + "\n", 3,
                           "3 0 1 2\n", 1));
    PlyInterface ply(nullptr);
    ASSERT_EQ(ply.init(file.path.c_str(), 1.0f, 10, 0), 0);
    MeshVoxel *v = ply.getVoxel(0, nullptr);
    ASSERT_NE(v, nullptr);
    const MeshChannel *colours = v->getChannel(CH_MAP_CHANNEL);
    ASSERT_NE(colours, nullptr) << c.props;
    EXPECT_EQ(colours->depId, CH_FACES);
    const std::vector<float> got = floatsOf(colours);
    EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 3), c.want) << c.props;
    ply.releaseVoxel(v, nullptr);
  }
}

TEST(PlyInterface, AsciiValuesMaySpanLinesAndCarryComments) {
  PlyFile plain(asciiMesh(kXYZ, "0 0 0\n1 0 0\n0 1 0\n0 0 1\n", 4, "4 0 1 2 3\n", 1));
  // The values run on across the rows: the first row already holds the x of the second vertex.
  // Both comment forms stand between values, and the file ends right after the last index without
  // a line end.
  PlyFile odd(asciiMesh(kXYZ, "0 0 /* a */ 0 1\n 0 0 // to the end\n0 1 0 0\n0\n1", 4, "\n4 0 1\n2 3", 1));
  std::vector<float> want;
  std::vector<int> wantFaces;
  // The loop goes over pointers, because a copied PlyFile would remove the file when the copy is
  // destroyed.
  for (PlyFile *f : {&plain, &odd}) {
    PlyInterface ply(nullptr);
    ASSERT_EQ(ply.init(f->path.c_str(), 1.0f, 10, 0), 0);
    MeshVoxel *v = ply.getVoxel(0, nullptr);
    ASSERT_NE(v, nullptr) << ply.getError().getText().ptr();
    // The plain file comes first and sets the values that the odd one has to match.
    if (want.empty()) {
      want = floatsOf(v->getChannel(CH_VERTICES));
      wantFaces = intsOf(v->getChannel(CH_FACES));
    }
    EXPECT_EQ(floatsOf(v->getChannel(CH_VERTICES)), want);
    EXPECT_EQ(intsOf(v->getChannel(CH_FACES)), wantFaces);
    ply.releaseVoxel(v, nullptr);
  }
  // The quad is fanned; only the polygon's own edges stay visible.
  EXPECT_EQ(wantFaces, std::vector<int>({0, 1, 2, 0, 2, 3}));
}

// The triangle keeps all its edges. The pentagon becomes three triangles that show only its
// outline, so the inner one keeps just its middle edge. Together that is 1 + 3 = 4 faces from two
// polygons.
TEST(PlyInterface, PolygonsCarryTheirEdgeVisibility) {
  PlyFile file(asciiMesh(kXYZ, "0 0 0\n1 0 0\n1 1 0\n0 1 0\n-1 1 0\n", 5, "3 0 1 2\n5 0 1 2 3 4\n", 2));
  PlyInterface ply(nullptr);
  ASSERT_EQ(ply.init(file.path.c_str(), 1.0f, 10, 0), 0);
  MeshVoxel *v = ply.getVoxel(0, nullptr);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->getNumFaces(), 4);
  const MeshChannel *info = v->getChannel(CH_FACE_INFO);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->numElements, 4u);
  std::vector<int> bits;
  // The face info has one entry for each triangle after the fanning, not for each polygon.
  for (int t = 0; t < 4; ++t) bits.push_back(info->as<FaceInfo>()[t].edgeVisibility);
  EXPECT_EQ(bits, std::vector<int>({EDGE_ALL, EDGE_01 | EDGE_12, EDGE_12, EDGE_12 | EDGE_20}));
  ply.releaseVoxel(v, nullptr);
}

// The property w has a type the reader does not know and must take up no bytes. If it did, each
// row would be longer than 12 bytes and the values after it would shift.
TEST(PlyInterface, BinaryPropertiesOfUnknownTypeReadNothing) {
  std::string data = "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\n"
                     "property fancy w\nproperty float y\nproperty float z\nelement face 1\n"
                     "property list uchar int vertex_indices\nend_header\n";
  const float v[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  data.append(reinterpret_cast<const char *>(v), sizeof(v));
  // The list is a count of one byte and three little-endian ints of four bytes each: 1 + 12 = 13
  // bytes for the face 0 1 2.
  const unsigned char face[13] = {3, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  data.append(reinterpret_cast<const char *>(face), sizeof(face));
  PlyFile file(data);
  PlyInterface ply(nullptr);
  ASSERT_EQ(ply.init(file.path.c_str(), 1.0f, 10, 0), 0) << ply.getError().getText().ptr();
  // The z of the third vertex is the ninth float, so it is 9 only if no row was shifted.
  EXPECT_EQ(ply.getVertices()[2].z, 9.0f);
  MeshVoxel *m = ply.getVoxel(0, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->getNumFaces(), 1);
  ply.releaseVoxel(m, nullptr);
}

// The format line has to follow the first line directly, with version 1.0, and the first word is
// compared with its case. Unknown lines and a property before any element are passed over, CR LF
// is accepted, and a header without its end is refused.
TEST(PlyInterface, HeaderRules) {
  const std::string body = "element vertex 3\n" + kXYZ +
                           "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
                           "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n";
  const struct {
    std::string text;
    int result;
  } cases[] = {
      {"ply\nformat ascii 1.0\n" + body, 0},
      {"ply\nformat ascii 1.0\ncomment c\nobj_info o\nsomething else\n" + body, 0},
      {"ply\ncomment first\nformat ascii 1.0\n" + body, 2},
      {"ply\nformat ascii 1.0\nproperty float w\n" + body, 0},
      {"ply\nformat ascii 1.1\n" + body, 2},
      {"ply\r\nformat ascii 1.0\r\n" + body, 0},
      {"PLY\nformat ascii 1.0\n" + body, 2},
      {"ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n", 2},
  };
  for (const auto &c : cases) {
    PlyFile file(c.text);
    PlyInterface ply(nullptr);
    EXPECT_EQ(ply.init(file.path.c_str(), 1.0f, 10, 0), c.result) << c.text;
    // The return code and the stored error must agree, since callers may look at either.
    EXPECT_EQ(ply.getError().isError(), c.result != 0);
  }
  PlyInterface missing(nullptr);
  // A file that cannot be opened gives 1, apart from the 2 of a bad header.
  EXPECT_EQ(missing.init("/nonexistent/x.ply", 1.0f, 10, 0), 1);
}

// Both readers get the same bytes and settings and have to give the same vertices and faces in
// every voxel, the preview included.
TEST(PlyInterface, ReadsFromAStreamInMemoryAsFromAFile) {
  std::string faces;
  for (int f = 0; f < 5; ++f) faces += "4 0 1 2 3\n";
  const std::string content = asciiMesh(kXYZ, "0 0 0\n1 0 0\n0 1 0\n1 1 0\n", 4, faces, 5);
  PlyFile file(content);
  PlyInterface fromFile(nullptr), fromMemory(nullptr);
  fromFile.setFacesPerVoxel(2);
  fromMemory.setFacesPerVoxel(2);
  PBufStream memory;
  memory.setBuffer(const_cast<char *>(content.data()), int(content.size()));
  ASSERT_EQ(fromFile.init(file.path.c_str(), 1.0f, 3, 2), 0);
  ASSERT_EQ(fromMemory.initFromStream(&memory, int64_t(content.size()), 1.0f, 3, 2), 0);
  ASSERT_EQ(fromMemory.getNumVoxels(), fromFile.getNumVoxels());
  // The two readers go through the voxels in step from 0 upwards, the only order in which all
  // blocks and the preview can be had.
  for (int i = 0; i < fromFile.getNumVoxels(); ++i) {
    MeshVoxel *a = fromFile.getVoxel(i, nullptr);
    MeshVoxel *b = fromMemory.getVoxel(i, nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(floatsOf(a->getChannel(CH_VERTICES)), floatsOf(b->getChannel(CH_VERTICES)));
    EXPECT_EQ(intsOf(a->getChannel(CH_FACES)), intsOf(b->getChannel(CH_FACES)));
    fromFile.releaseVoxel(a, nullptr);
    fromMemory.releaseVoxel(b, nullptr);
  }
  // A stream cut short fails as a short file does, and so does a size beyond it.
  for (int64_t size : {int64_t(content.size() - 12), int64_t(content.size() + 100)}) {
    PBufStream cut;
    // A face row is 10 bytes, so taking off 12 removes the last row and the end of the one before.
    // The first size matches what is left; the second promises 112 bytes more than there are.
    cut.setBuffer(const_cast<char *>(content.data()), int(content.size() - 12));
    PlyInterface shortRead(nullptr);
    shortRead.setFacesPerVoxel(2);
    // The shortage may show in init or only when the faces are read, so both are allowed, but one
    // of them has to report it.
    if (shortRead.initFromStream(&cut, size, 1.0f, 3, 0) == PlyInterface::PLY_OK) {
      // The preview at the end is left out, as only the mesh blocks read from the stream.
      for (int i = 0; i < shortRead.getNumVoxels() - 1; ++i)
        shortRead.releaseVoxel(shortRead.getVoxel(i, nullptr), nullptr);
      EXPECT_TRUE(shortRead.getReadError().isError()) << size;
    } else {
      EXPECT_TRUE(shortRead.getError().isError()) << size;
    }
  }
}
