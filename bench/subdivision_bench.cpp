// MeshVoxel::subdivide against OpenSubdiv's Far layer alone (refiner factory, uniform
// refinement, primvar refinement of the positions and the UVs) on the same polygons, at
// level 2: a heightfield of 102 400 quads with one UV channel (Catmull-Clark) and the
// Stanford bunny of libcgal-demo (Loop). The voxel's road adds the polygon rebuild, the
// topology checks, a second refiner for the UVs, normals and the write-back into channels.
// Worker count: KELO_NUM_THREADS (bench/subdivision_bench.sh runs it with one worker).

#include <opensubdiv/far/primvarRefiner.h>
#include <opensubdiv/far/topologyDescriptor.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "meshfile/mesh_voxel.h"
#include "meshfile/subdivision_params.h"
#include "utils/thread_manager.h"

using namespace KUtils;

namespace {

struct Mesh {
  std::vector<float> points; // x, y, z
  std::vector<float> uvs;    // one per point, or empty
  std::vector<std::vector<int>> polygons;
};

Mesh heightfield(int n) {
  Mesh m;
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x) {
      m.points.insert(m.points.end(), {float(x), float(y), 0.1f * float((x * 31 + y * 17) % 7)});
      m.uvs.insert(m.uvs.end(), {float(x) / float(n), float(y) / float(n), 0.0f});
    }
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const int a = y * (n + 1) + x;
      m.polygons.push_back({a, a + 1, a + n + 2, a + n + 1});
    }
  return m;
}

// The bunny as an OFF file inside libcgal-demo's data archive.
Mesh bunny() {
  Mesh m;
  FILE *f = popen("tar xzf /usr/share/doc/libcgal-demo/data.tar.gz -O data/meshes/bunny00.off 2>/dev/null", "r");
  if (!f) return m;
  char tag[8] = {};
  int nv = 0, nf = 0, ne = 0;
  if (fscanf(f, "%7s %d %d %d", tag, &nv, &nf, &ne) == 4 && !strcmp(tag, "OFF") && nv > 0 && nf > 0) {
    m.points.resize(size_t(nv) * 3);
    for (float &x : m.points)
      if (fscanf(f, "%f", &x) != 1) break;
    for (int i = 0; i < nf; ++i) {
      int k = 0, a = 0, b = 0, c = 0;
      if (fscanf(f, "%d %d %d %d", &k, &a, &b, &c) != 4 || k != 3) break;
      m.polygons.push_back({a, b, c});
    }
  }
  pclose(f);
  return m;
}

// The mesh as a voxel stores it: polygons as fans with hidden inner edges.
void fillVoxel(MeshVoxel &v, const Mesh &m) {
  std::vector<int32_t> faces, info;
  for (const auto &p : m.polygons) {
    const int k = int(p.size()) - 2;
    for (int j = 0; j < k; ++j) {
      faces.insert(faces.end(), {p[0], p[size_t(j) + 1], p[size_t(j) + 2]});
      info.insert(info.end(), {0, 2 | (j == 0 ? 1 : 0) | (j == k - 1 ? 4 : 0), 0});
    }
  }
  auto add = [&](uint16_t id, uint16_t dep, uint32_t flags, const void *data, size_t count) {
    MeshChannel *c = v.addChannel();
    c->init(12, uint32_t(count), id, dep, flags, true);
    memcpy(c->data, data, count * 12);
  };
  add(CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, m.points.data(), m.points.size() / 3);
  add(CH_FACES, 0, CHANNEL_INDEX, faces.data(), faces.size() / 3);
  add(CH_FACE_INFO, 0, CHANNEL_FACE_INFO, info.data(), info.size() / 3);
  if (!m.uvs.empty()) add(CH_MAP_CHANNEL, CH_FACES, CHANNEL_PER_VERTEX, m.uvs.data(), m.uvs.size() / 3);
}

struct V {
  float x, y, z;
  void Clear(void * = nullptr) { x = y = z = 0; }
  void AddWithWeight(const V &s, float w) {
    x += w * s.x;
    y += w * s.y;
    z += w * s.z;
  }
};

size_t farAlone(const Mesh &m, int level, int scheme) {
  using namespace OpenSubdiv;
  std::vector<int> perFace, indices;
  for (const auto &p : m.polygons) {
    perFace.push_back(int(p.size()));
    indices.insert(indices.end(), p.begin(), p.end());
  }
  Far::TopologyDescriptor d;
  d.numVertices = int(m.points.size() / 3);
  d.numFaces = int(perFace.size());
  d.numVertsPerFace = perFace.data();
  d.vertIndicesPerFace = indices.data();
  Sdc::Options options;
  options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);
  using Factory = Far::TopologyRefinerFactory<Far::TopologyDescriptor>;
  std::unique_ptr<Far::TopologyRefiner> r(
      Factory::Create(d, Factory::Options(scheme ? Sdc::SCHEME_LOOP : Sdc::SCHEME_CATMARK, options)));
  r->RefineUniform(Far::TopologyRefiner::UniformOptions(level));
  Far::PrimvarRefiner primvars(*r);
  size_t last = 0;
  for (const std::vector<float> *data : {&m.points, &m.uvs}) {
    if (data->empty()) continue;
    std::vector<V> all(size_t(r->GetNumVerticesTotal()));
    memcpy(all.data(), data->data(), data->size() * sizeof(float));
    V *src = all.data();
    for (int l = 1; l <= level; ++l) {
      V *dst = src + r->GetLevel(l - 1).GetNumVertices();
      primvars.Interpolate(l, src, dst);
      src = dst;
    }
    last = size_t(r->GetLevel(level).GetNumVertices());
  }
  return last;
}

template <typename F> double bestSeconds(int runs, F &&f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void compare(const char *name, const Mesh &m, int scheme, ThreadManager *threads) {
  if (m.polygons.empty()) {
    printf("%-28s skipped (input not found)\n", name);
    return;
  }
  SubdivisionParams params;
  params.level = 2;
  params.scheme = scheme;
  size_t keloVertices = 0;
  const double kelo = bestSeconds(5, [&] {
    MeshVoxel v;
    fillVoxel(v, m);
    v.subdivide(params, threads);
    keloVertices = v.getChannel(CH_VERTICES)->numElements;
  });
  // The voxel is filled inside the timed run; fill alone is measured and taken off.
  const double fill = bestSeconds(5, [&] {
    MeshVoxel v;
    fillVoxel(v, m);
  });
  size_t farVertices = 0;
  const double far = bestSeconds(5, [&] { farVertices = farAlone(m, 2, scheme); });
  printf("%-28s %8zu polygons  subdivide %8.1f ms  Far alone %8.1f ms  ratio %.2f  (%zu / %zu vertices)\n", name,
         m.polygons.size(), (kelo - fill) * 1e3, far * 1e3, (kelo - fill) / far, keloVertices, farVertices);
}

} // namespace

int main() {
  ThreadManager *threads = newThreadManager();
  printf("workers: %d (KELO_NUM_THREADS)\n", getDefaultNumThreads());
  compare("heightfield, Catmull-Clark", heightfield(320), 0, threads);
  compare("bunny, Loop", bunny(), 1, threads);
  deleteThreadManager(threads);
  return 0;
}
