// Writing and reading a voxelised mesh of about two million triangles as a .klmesh file,
// and the cost of compressing its channels next to plain zlib compress2 of the same
// bytes at the same level.

#include <benchmark/benchmark.h>

#include "bench/peer_ratios.h"
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "meshfile/def_mesh_file.h"
#include "meshfile/mesh_interface.h"
#include "utils/file_stream.h"
#include "utils/mem_stream.h"
#include "utils/scratch_folder.h"

using namespace KUtils;

namespace {

constexpr int kGrid = 1000;       // quads per side: 2 000 000 triangles
constexpr int kVoxelsPerSide = 4; // 16 voxels of 125 000 triangles

// A heightfield cut into square voxels; each voxel owns its vertices, triangles, face
// records and one map channel, as a splitter would hand them to the writer.
class GridSource : public MeshInterface {
public:
  GridSource() {
    const int cell = kGrid / kVoxelsPerSide;
    uint32_t noise = 12345;
    for (int vy = 0; vy < kVoxelsPerSide; ++vy)
      for (int vx = 0; vx < kVoxelsPerSide; ++vx) {
        auto voxel = std::make_unique<MeshVoxel>();
        const int n = cell + 1;
        const uint32_t nv = uint32_t(n * n), nf = uint32_t(2 * cell * cell);
        MeshChannel *p = voxel->addChannel();
        p->init(12, nv, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, true);
        MeshChannel *uv = voxel->addChannel();
        uv->init(12, nv, CH_MAP_CHANNEL, CH_FACES, CHANNEL_PER_VERTEX, true);
        float *pos = p->as<float>(), *tex = uv->as<float>();
        Box box(0);
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const float gx = float(vx * cell + x), gy = float(vy * cell + y);
            const float h = 0.05f * float(noise >> 16) / 65536.0f;
            float *v = pos + 3 * (y * n + x);
            v[0] = gx;
            v[1] = gy;
            v[2] = h;
            box += Vector(v[0], v[1], v[2]);
            float *t = tex + 3 * (y * n + x);
            t[0] = gx / kGrid;
            t[1] = gy / kGrid;
            t[2] = 0.0f;
          }
        MeshChannel *f = voxel->addChannel();
        f->init(12, nf, CH_FACES, 0, CHANNEL_INDEX, true);
        MeshChannel *info = voxel->addChannel();
        info->init(12, nf, CH_FACE_INFO, 0, CHANNEL_FACE_INFO, true);
        int32_t *idx = f->as<int32_t>(), *fi = info->as<int32_t>();
        for (int y = 0; y < cell; ++y)
          for (int x = 0; x < cell; ++x) {
            const int a = y * n + x, b = a + 1, c = a + n, d = c + 1;
            const int32_t tri[6] = {a, b, d, a, d, c};
            for (int k = 0; k < 6; ++k) *idx++ = tri[k];
            const int32_t rec[6] = {0, 3, (x / 50) % 7, 0, 6, (x / 50) % 7};
            for (int k = 0; k < 6; ++k) *fi++ = rec[k];
          }
        boxes.push_back(box);
        voxels.push_back(std::move(voxel));
      }
  }

  int getNumVoxels() override { return int(voxels.size()); }
  Box getVoxelBBox(int i) override { return boxes[size_t(i)]; }
  uint32_t getVoxelFlags(int) override { return VOXEL_MESH; }
  MeshVoxel *getVoxel(int i, uint64_t *) override { return voxels[size_t(i)].get(); }
  void releaseVoxel(MeshVoxel *, uint64_t *) override {}

  int64_t channelBytes() const {
    int64_t total = 0;
    for (const auto &v : voxels)
      for (int i = 0; i < v->numChannels; ++i) total += v->channels[i].byteSize();
    return total;
  }

  std::vector<std::unique_ptr<MeshVoxel>> voxels;
  std::vector<Box> boxes;
};

GridSource &source() {
  static GridSource grid;
  return grid;
}

// The files of the run live in one scratch folder, removed with them at exit.
const KUtils::ScratchFolder &scratch() {
  static const KUtils::ScratchFolder folder("kelo-klmesh-bench");
  if (folder.path().empty()) abort();
  return folder;
}

std::string scratchName() {
  static int made = 0;
  return scratch().file("mesh" + std::to_string(++made) + ".klmesh");
}

// The file that the reading benchmarks read, written once.
const std::string &benchFile() {
  static const std::string name = [] {
    std::string path = scratchName();
    if (source().saveToFile(path.c_str()) != 1) abort();
    return path;
  }();
  return name;
}

void setCounters(benchmark::State &state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * source().channelBytes());
  state.counters["triangles"] = double(2LL * kGrid * kGrid);
}

// The whole file: payloads with their compression, tables, header patch and close.
void BM_WriteFile(benchmark::State &state) {
  const std::string name = scratchName();
  for (auto _ : state)
    if (source().saveToFile(name.c_str()) != 1) state.SkipWithError("save failed");
  unlink(name.c_str());
  setCounters(state);
}
BENCHMARK(BM_WriteFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Open, load every voxel (inflate, sums, index checks) and release it.
void BM_ReadFile(benchmark::State &state) {
  const std::string &name = benchFile();
  for (auto _ : state) {
    DefMeshFile file;
    if (!file.readFile(name.c_str())) {
      state.SkipWithError("open failed");
      break;
    }
    for (int i = 0; i < file.getNumVoxels(); ++i) {
      MeshVoxel *v = file.getVoxel(i, nullptr);
      if (!v) {
        state.SkipWithError("load failed");
        break;
      }
      benchmark::DoNotOptimize(v->getVertices());
      file.releaseVoxel(v, nullptr);
    }
  }
  setCounters(state);
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The voxel payload writer into memory: compression dominates.
void BM_PayloadsToMemory(benchmark::State &state) {
  PMemStream stream(1 << 24);
  for (auto _ : state) {
    stream.reset(false);
    for (auto &v : source().voxels)
      if (v->writeToStream(&stream) != 1) state.SkipWithError("write failed");
  }
  setCounters(state);
}
BENCHMARK(BM_PayloadsToMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: zlib compress2 at the writer's level over exactly the same channel bytes.
void BM_PlainCompress2(benchmark::State &state) {
  std::vector<unsigned char> out;
  for (auto _ : state) {
    for (auto &v : source().voxels)
      for (int i = 0; i < v->numChannels; ++i) {
        const MeshChannel &c = v->channels[i];
        uLongf n = compressBound(uLong(c.byteSize()));
        out.resize(n);
        if (compress2(out.data(), &n, static_cast<const Bytef *>(c.data), uLong(c.byteSize()), Z_DEFAULT_COMPRESSION) !=
            Z_OK)
          state.SkipWithError("compress2 failed");
        benchmark::DoNotOptimize(out.data());
      }
  }
  setCounters(state);
}
BENCHMARK(BM_PlainCompress2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

KELO_BENCHMARK_MAIN_WITH_PEERS({"BM_PayloadsToMemory", "BM_PlainCompress2",
                                "zlib compress2 of the same bytes at the same level, one thread"})
