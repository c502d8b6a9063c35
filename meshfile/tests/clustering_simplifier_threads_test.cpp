// The clustering simplifier's vertex choice runs on the thread pool: the workers share
// the mesh and the cell map read-only and write disjoint entries. Runs under
// ThreadSanitizer with the threads label; the result must not depend on the scheduling.

#include <gtest/gtest.h>

#include <cstring>

#include "meshfile/clustering_simplifier.h"
#include "meshfile/tests/simplifier_test_meshes.h"

using namespace KUtils;

TEST(ClusteringSimplifierThreads, SameResultEveryRun) {
  SimplifierMesh first;
  testmesh::sphere(first, 60, 90);
  ClusteringSimplifier(&first).simplify(800);
  ASSERT_GT(first.faces.count(), 0);
  for (int run = 0; run < 3; ++run) {
    SimplifierMesh m;
    testmesh::sphere(m, 60, 90);
    ClusteringSimplifier(&m).simplify(800);
    ASSERT_EQ(m.vertices.count(), first.vertices.count());
    ASSERT_EQ(m.faces.count(), first.faces.count());
    EXPECT_EQ(memcmp(m.vertices.data(), first.vertices.data(), sizeof(Vector) * size_t(m.vertices.count())), 0);
    EXPECT_EQ(
        memcmp(m.vertexNormals.data(), first.vertexNormals.data(), sizeof(Vector) * size_t(m.vertexNormals.count())),
        0);
    for (int k = 0; k < m.faces.count(); ++k)
      EXPECT_EQ(memcmp(m.faces[k].corners, first.faces[k].corners, sizeof(int32_t) * 3), 0);
  }
}
