// The geometry and the map channels are refined as items of one parallel loop; whatever
// the number of workers, the refined channels are the same.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "subdivision_test_support.h"
#include "utils/thread_manager.h"

using namespace KUtils;
using namespace subdivtest;
using klmeshtest::addChannel;

namespace {

// A bumpy 12 x 12 grid with velocities, a crease, and five map channels (one cut).
void buildMesh(MeshVoxel &v) {
  const int n = 12;
  std::vector<Point> pts = gridPoints(n);
  for (size_t i = 0; i < pts.size(); ++i) pts[i][2] = float((i * 7919) % 13) * 0.05f;
  const std::vector<Polygon> quads = gridQuads(n);
  addMesh(v, pts, quads);
  std::vector<Point> velocities;
  for (const Point &p : pts) velocities.push_back({p[1], -p[0], 0.5f});
  addChannel(v, CH_VELOCITIES, CH_FACES, CHANNEL_PER_VERTEX, 12, uint32_t(pts.size()), velocities.data());
  const std::vector<int32_t> crease = {14, 15, 15, 16};
  const std::vector<float> weights = {2.0f, 3.0f};
  addChannel(v, CH_CREASE_EDGES, 0, 0, 4, 4, crease.data());
  addChannel(v, CH_CREASE_VALUES, 0, 0, 4, 2, weights.data());
  for (int m = 0; m < 5; ++m) {
    std::vector<Point> uv;
    for (const Point &p : pts) uv.push_back({p[0] * 0.1f + float(m), p[1] * 0.1f, 0});
    addChannel(v, uint16_t(CH_MAP_CHANNEL + m), CH_FACES, CHANNEL_PER_VERTEX, 12, uint32_t(uv.size()), uv.data());
  }
}

std::string refinedBytes(const MeshVoxel &v) {
  std::string out;
  for (int id : {0, 1, 6, 7, 1000, 1001, 1002, 1003, 1004}) {
    const MeshChannel *c = v.getChannel(id);
    out += std::to_string(id) + ":";
    if (c && c->data) out.append(static_cast<const char *>(c->data), size_t(c->byteSize()));
  }
  return out;
}

TEST(SubdivisionThreads, MapChannelsRefinedOnThePool) {
  MeshVoxel serial, pooled;
  buildMesh(serial);
  buildMesh(pooled);
  SubdivisionParams p = params(2);
  ThreadManager *one = newThreadManager();
  ASSERT_EQ(serial.subdivide(p, one), 1);
  ASSERT_EQ(pooled.subdivide(p, nullptr), 1);
  deleteThreadManager(one);
  EXPECT_EQ(refinedBytes(serial), refinedBytes(pooled));
  EXPECT_EQ(pooled.getChannel(CH_MAP_CHANNEL + 4)->numElements, pooled.getChannel(CH_VERTICES)->numElements + 1);
}

// Run in a child process with KELO_SUBDIV_DUMP set: writes the refined channels there.
TEST(SubdivisionThreads, Child) {
  const char *dump = getenv("KELO_SUBDIV_DUMP");
  if (!dump) GTEST_SKIP() << "runs as a child of WorkerCountDoesNotChangeTheResult";
  MeshVoxel v;
  buildMesh(v);
  ASSERT_EQ(v.subdivide(params(2), nullptr), 1);
  FILE *f = fopen(dump, "wb");
  ASSERT_NE(f, nullptr);
  const std::string bytes = refinedBytes(v);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// The worker count is fixed at program start, so each count runs in its own process.
TEST(SubdivisionThreads, WorkerCountDoesNotChangeTheResult) {
  klmeshtest::ScratchDir dir;
  std::vector<std::string> results;
  for (const char *count : {"1", "2", "8"}) {
    const std::string out = dir.file(std::string("threads-") + count);
    const std::string cmd = std::string("KELO_NUM_THREADS=") + count + " KELO_SUBDIV_DUMP='" + out + "' /proc/" +
                            std::to_string(getpid()) + "/exe --gtest_filter=SubdivisionThreads.Child > /dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << count;
    const std::vector<unsigned char> bytes = klmeshtest::readBytes(out);
    ASSERT_FALSE(bytes.empty()) << count;
    results.emplace_back(bytes.begin(), bytes.end());
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
  MeshVoxel here;
  buildMesh(here);
  ASSERT_EQ(here.subdivide(params(2), nullptr), 1);
  EXPECT_EQ(refinedBytes(here), results[0]);
}

} // namespace
