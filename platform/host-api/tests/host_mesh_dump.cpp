// Builds one face in the host stand-in from a description on standard input and prints what the
// host's C calls give for it, for the Python oracle of the triangulation.
//
// Input:  "outer N" and N lines "x y z", then any number of "hole M" blocks of M lines.
// Output: "vertices N" and N lines "x y z"; "triangles T" and T lines "a b c" (zero-based);
//         "loops L", then per loop "loop K" and K lines "x0 y0 z0 x1 y1 z1" (start and end of
//         each edge use). "failed" alone when the face or its mesh cannot be made.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/host-api/host_c_api.h"
#include "platform/host-api/host_test_builder.h"
#include "utils/console.h"
#include "utils/process_start.h"
#include "utils/program_options.h"

namespace {

bool readPoints(size_t n, std::vector<SUPoint3D> &out) {
  for (size_t i = 0; i < n; ++i) {
    SUPoint3D p;
    if (!(std::cin >> p.x >> p.y >> p.z)) return false;
    out.push_back(p);
  }
  return true;
}

void printLoop(SULoopRef loop) {
  size_t n = 0;
  SULoopGetNumVertices(loop, &n);
  std::vector<SUEdgeUseRef> uses(n);
  SULoopGetEdgeUses(loop, n, uses.data(), &n);
  std::printf("loop %zu\n", n);
  for (size_t k = 0; k < n; ++k) {
    SUVertexRef a{nullptr}, b{nullptr};
    SUPoint3D pa, pb;
    SUEdgeUseGetStartVertex(uses[k], &a);
    SUEdgeUseGetEndVertex(uses[k], &b);
    SUVertexGetPosition(a, &pa);
    SUVertexGetPosition(b, &pb);
    std::printf("%.17g %.17g %.17g %.17g %.17g %.17g\n", pa.x, pa.y, pa.z, pb.x, pb.y, pb.z);
  }
}

void printUsage(FILE *out) { std::fputs("Usage: host_mesh_dump < FACE (the description on standard input)\n", out); }

} // namespace

int main(int argc, char **argv) {
  KUtils::startProcess();
  // It takes no argument: one is a request (--help, --version) or a mistake, never a face.
  KUtils::CommandLineTable table;
  table.program = "host_mesh_dump";
  table.usage = printUsage;
  table.refusedStatus = 2;
  const KUtils::CommandLineResult line = KUtils::parseCommandLine(table, argc, argv);
  if (line.answered) return KUtils::finishStandardOutput(line.status);
  if (!line.run) return line.status;
  std::vector<SUPoint3D> outer, holePoints;
  std::vector<size_t> holeSizes;
  std::string word;
  size_t n;
  while (std::cin >> word >> n) {
    if (word == "outer" && outer.empty()) {
      if (!readPoints(n, outer)) return 2;
    } else if (word == "hole") {
      if (!readPoints(n, holePoints)) return 2;
      holeSizes.push_back(n);
    } else {
      return 2;
    }
  }
  SUModelRef model = KeloHostTest_ModelCreate();
  SUEntitiesRef entities{nullptr};
  SUModelGetEntities(model, &entities);
  SUFaceRef face = KeloHostTest_EntitiesAddFace(entities, outer.data(), outer.size(), holeSizes.size(),
                                                holeSizes.data(), holePoints.data());
  SUUVHelperRef uv{nullptr};
  SUMeshHelperRef mesh{nullptr};
  if (!face.ptr || SUFaceGetUVHelper(face, true, true, SUTextureWriterRef{nullptr}, &uv) != SU_ERROR_NONE ||
      SUMeshHelperCreateWithUVHelper(&mesh, face, uv) != SU_ERROR_NONE) {
    std::printf("failed\n");
    return 0;
  }
  size_t nv = 0, nt = 0;
  SUMeshHelperGetNumVertices(mesh, &nv);
  SUMeshHelperGetNumTriangles(mesh, &nt);
  std::vector<SUPoint3D> vertices(nv);
  std::vector<size_t> indices(3 * nt);
  SUMeshHelperGetVertices(mesh, nv, vertices.data(), &nv);
  SUMeshHelperGetVertexIndices(mesh, 3 * nt, indices.data(), &n);
  std::printf("vertices %zu\n", nv);
  for (const SUPoint3D &p : vertices) std::printf("%.17g %.17g %.17g\n", p.x, p.y, p.z);
  std::printf("triangles %zu\n", n / 3);
  for (size_t t = 0; t + 2 < n; t += 3) std::printf("%zu %zu %zu\n", indices[t], indices[t + 1], indices[t + 2]);
  SUMeshHelperRelease(&mesh);
  SUUVHelperRelease(&uv);

  size_t holes = 0;
  SUFaceGetNumInnerLoops(face, &holes);
  std::vector<SULoopRef> inner(holes);
  SUFaceGetInnerLoops(face, holes, inner.data(), &holes);
  SULoopRef outerLoop{nullptr};
  SUFaceGetOuterLoop(face, &outerLoop);
  std::printf("loops %zu\n", holes + 1);
  printLoop(outerLoop);
  for (SULoopRef l : inner) printLoop(l);
  KeloHostTest_ModelRelease(model);
  return 0;
}
