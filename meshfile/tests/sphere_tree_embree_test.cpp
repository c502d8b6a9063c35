// The sphere tree against a second implementation of the same ray queries: Embree's
// sphere, ray-facing disc and oriented disc point geometries, on the same random scenes.

#include <embree3/rtcore.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "meshfile/sphere_tree.h"
#include "meshfile/tests/sphere_tree_test_support.h"

using namespace KUtils;
using namespace spheretest;

namespace {

RTCGeometryType embreeType(int kind) {
  switch (kind) {
  case SPHERE_KIND_SPHERE: return RTC_GEOMETRY_TYPE_SPHERE_POINT;
  case SPHERE_KIND_POINT: return RTC_GEOMETRY_TYPE_DISC_POINT;
  default: return RTC_GEOMETRY_TYPE_ORIENTED_DISC_POINT;
  }
}

struct EmbreeScene {
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;

  explicit EmbreeScene(const Scene &s) {
    device = rtcNewDevice("threads=1");
    scene = rtcNewScene(device);
    for (const auto &sys : s.systems) {
      RTCGeometry g = rtcNewGeometry(device, embreeType(sys->primitiveKind));
      const int n = sys->centres.size;
      float *v =
          static_cast<float *>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT4, 16, size_t(n)));
      for (int i = 0; i < n; ++i) {
        v[4 * i] = sys->centres.data[i].x;
        v[4 * i + 1] = sys->centres.data[i].y;
        v[4 * i + 2] = sys->centres.data[i].z;
        v[4 * i + 3] = sys->radii.data[i];
      }
      if (sys->primitiveKind == SPHERE_KIND_DISK) {
        float *nrm = static_cast<float *>(
            rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_NORMAL, 0, RTC_FORMAT_FLOAT3, 12, size_t(n)));
        memcpy(nrm, sys->normals.data, 12 * size_t(n));
      }
      rtcCommitGeometry(g);
      rtcAttachGeometry(scene, g);
      rtcReleaseGeometry(g);
    }
    rtcCommitScene(scene);
  }
  ~EmbreeScene() {
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
  }

  // Nearest hit: geometry (system), primitive and distance; system -1 for none.
  Hit intersect(const SphereTreeRay &r) const {
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    RTCRayHit rh{};
    rh.ray.org_x = float(r.origin[0]);
    rh.ray.org_y = float(r.origin[1]);
    rh.ray.org_z = float(r.origin[2]);
    rh.ray.dir_x = r.direction[0];
    rh.ray.dir_y = r.direction[1];
    rh.ray.dir_z = r.direction[2];
    rh.ray.tnear = r.tmin;
    rh.ray.tfar = r.tmax;
    rh.ray.mask = ~0u;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &context, &rh);
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) return Hit{};
    return Hit{int(rh.hit.geomID), int(rh.hit.primID), double(rh.ray.tfar)};
  }
};

} // namespace

// Nearest hits of random rays over spheres, ray-facing points and oriented disks agree
// with Embree's. Both work in float, so a ray that grazes an edge may be decided apart;
// such rays must stay rare, and every ray that both hit has one distance.
TEST(SphereTreeEmbree, NearestHitsAgreeWithEmbree) {
  for (const KindMix &c : kindMixes()) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(31);
    Scene scene;
    SDSphereTree tree;
    ASSERT_TRUE(addRandomSystems(scene, tree, c.kinds, 10000, rng, 20.0f, 0.05f, 0.5f, 0, false));
    tree.buildTree(nullptr, nullptr);
    EmbreeScene embree(scene);
    std::vector<SphereTreeRay> rays = randomRays(5000, rng, 20.0f);
    std::vector<SphereTreeRay> ours = rays;
    shoot(tree, ours);
    int both = 0, apart = 0;
    for (size_t i = 0; i < rays.size(); ++i) {
      const Hit theirs = embree.intersect(rays[i]);
      const bool weHit = ours[i].hit != 0, theyHit = theirs.system >= 0;
      if (weHit != theyHit) {
        ++apart;
        continue;
      }
      if (!weHit) continue;
      ++both;
      const double t = ours[i].t;
      if (ours[i].userValue == theirs.system && ours[i].element == theirs.element)
        EXPECT_NEAR(t, theirs.t, 1e-3 * std::max(1.0, t)) << "ray " << i;
      else if (std::fabs(t - theirs.t) > 1e-3 * std::max(1.0, t))
        ++apart; // another primitive, decided by an edge further in front
    }
    EXPECT_GT(both, 1000);
    EXPECT_LE(apart, int(rays.size()) / 500) << apart << " rays decided apart";
  }
}
