// One preview simplification of a mesh file, by our simplifiers or by meshoptimizer's, for
// bench/preview_bench.sh, which runs each method in a process of its own (so that its
// peak memory is its own) and measures the distances in Python.
//
//   preview_peers <method> <in.mesh> <out.mesh> <target faces>
//   method: clustering | edge_collapse | combined | meshopt_sloppy | meshopt_simplify
//   mesh file: int32 vertex count, int32 face count, float32 x y z per vertex, int32 triples.
// Prints the wall time of the simplification alone, in seconds.

#include <meshoptimizer.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "meshfile/simplifier_mesh.h"

namespace {

struct Mesh {
  std::vector<float> vertices;
  std::vector<unsigned> indices;
};

bool readMesh(const char *path, Mesh &m) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  int32_t counts[2];
  bool ok = fread(counts, 4, 2, f) == 2 && counts[0] >= 0 && counts[1] >= 0;
  if (ok) {
    m.vertices.resize(size_t(counts[0]) * 3);
    m.indices.resize(size_t(counts[1]) * 3);
    ok = fread(m.vertices.data(), 4, m.vertices.size(), f) == m.vertices.size() &&
         fread(m.indices.data(), 4, m.indices.size(), f) == m.indices.size();
  }
  fclose(f);
  return ok;
}

bool writeMesh(const char *path, const Mesh &m) {
  FILE *f = fopen(path, "wb");
  if (!f) return false;
  const int32_t counts[2] = {int32_t(m.vertices.size() / 3), int32_t(m.indices.size() / 3)};
  bool ok = fwrite(counts, 4, 2, f) == 2 && fwrite(m.vertices.data(), 4, m.vertices.size(), f) == m.vertices.size() &&
            fwrite(m.indices.data(), 4, m.indices.size(), f) == m.indices.size();
  return fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: preview_peers <method> <in.mesh> <out.mesh> <target faces>\n");
    return 2;
  }
  const std::string method = argv[1];
  const int target = atoi(argv[4]);
  Mesh in;
  if (!readMesh(argv[2], in)) {
    fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  Mesh out;
  const auto start = std::chrono::steady_clock::now();
  if (method.rfind("meshopt_", 0) == 0) {
    std::vector<unsigned> result(in.indices.size());
    const size_t vertexCount = in.vertices.size() / 3;
    size_t n;
    if (method == "meshopt_sloppy")
      n = meshopt_simplifySloppy(result.data(), in.indices.data(), in.indices.size(), in.vertices.data(), vertexCount,
                                 12, size_t(target) * 3, 1.0f, nullptr);
    else
      n = meshopt_simplify(result.data(), in.indices.data(), in.indices.size(), in.vertices.data(), vertexCount, 12,
                           size_t(target) * 3, 1.0f, 0, nullptr);
    result.resize(n);
    out.vertices = in.vertices;
    out.indices = result;
  } else {
    const int type = method == "clustering"      ? KUtils::PREVIEW_CLUSTERING
                     : method == "edge_collapse" ? KUtils::PREVIEW_EDGE_COLLAPSE
                                                 : KUtils::PREVIEW_COMBINED;
    KUtils::SimplifierMesh mesh;
    mesh.reserve(int(in.vertices.size() / 3), int(in.indices.size() / 3));
    for (size_t i = 0; i < in.vertices.size(); i += 3)
      mesh.addVertex(KUtils::Vector(in.vertices[i], in.vertices[i + 1], in.vertices[i + 2]));
    for (size_t i = 0; i < in.indices.size(); i += 3)
      mesh.addFace(int(in.indices[i]), int(in.indices[i + 1]), int(in.indices[i + 2]), 0);
    KUtils::simplifyMesh(mesh, type, target);
    for (int i = 0; i < mesh.vertices.count(); ++i)
      for (int a = 0; a < 3; ++a) out.vertices.push_back(mesh.vertices[i][a]);
    for (int k = 0; k < mesh.faces.count(); ++k)
      for (int c = 0; c < 3; ++c) out.indices.push_back(unsigned(mesh.faces[k].corners[c]));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%.4f\n", seconds);
  return writeMesh(argv[3], out) ? 0 : 1;
}
