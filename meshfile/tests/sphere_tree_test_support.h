#pragma once

// Random scenes of spheres, points and disks with random rays, and a brute-force nearest
// hit written from the geometry (quadratic roots, plane distances) in double precision,
// for the sphere tree's tests.

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "meshfile/sphere_tree.h"

namespace spheretest {

using KUtils::ParticleSample;
using KUtils::SphereTreeRay;
using KUtils::Vector;

struct Scene {
  std::vector<std::unique_ptr<ParticleSample>> systems;
  std::vector<int> baseIndices;
  std::vector<SphereTreeRay> rays;
};

inline std::unique_ptr<ParticleSample> makeSystem(int kind, int n, std::mt19937 &rng, float spread, float rmin,
                                                  float rmax) {
  std::uniform_real_distribution<float> pos(-spread, spread), rad(rmin, rmax), unit(-1.0f, 1.0f);
  auto s = std::make_unique<ParticleSample>();
  s->primitiveKind = kind;
  s->centres.allocate(n);
  s->radii.allocate(n);
  if (kind == KUtils::SPHERE_KIND_DISK) s->normals.allocate(n);
  for (int i = 0; i < n; ++i) {
    s->centres.data[i] = Vector(pos(rng), pos(rng), pos(rng));
    s->radii.data[i] = rad(rng);
    if (kind == KUtils::SPHERE_KIND_DISK) {
      Vector v;
      float l = 0.0f;
      do {
        v = Vector(unit(rng), unit(rng), unit(rng));
        l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
      } while (l < 0.1f || l > 1.0f);
      s->normals.data[i] = Vector(v.x / l, v.y / l, v.z / l);
    }
  }
  return s;
}

inline SphereTreeRay makeRay(const double o[3], const float d[3], int own = -1) {
  SphereTreeRay r{};
  for (int a = 0; a < 3; ++a) {
    r.origin[a] = o[a];
    r.direction[a] = d[a];
  }
  r.tmin = 0.0f;
  r.tmax = 1e30f;
  r.index = own;
  r.hit = 0;
  return r;
}

// Rays from a box around the scene towards random points inside it, with random lengths
// of the direction.
inline std::vector<SphereTreeRay> randomRays(int n, std::mt19937 &rng, float spread) {
  std::uniform_real_distribution<float> outer(-2.0f * spread, 2.0f * spread), inner(-spread, spread),
      scale(0.25f, 4.0f);
  std::vector<SphereTreeRay> rays;
  for (int i = 0; i < n; ++i) {
    const double o[3] = {outer(rng), outer(rng), outer(rng)};
    float d[3] = {float(inner(rng) - o[0]), float(inner(rng) - o[1]), float(inner(rng) - o[2])};
    const float l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / scale(rng);
    for (float &c : d) c /= l;
    rays.push_back(makeRay(o, d));
  }
  return rays;
}

struct Hit {
  int system = -1;
  int element = -1;
  double t = 0.0;
};

// Nearest hit in the open interval (tmin, tmax); a ray never hits its own point or disk
// and hits only the far side of its own sphere (own = system's element + base index).
inline Hit bruteForce(const Scene &scene, const SphereTreeRay &ray, bool singleSystem) {
  Hit best;
  double bestT = ray.tmax;
  const double *o = ray.origin;
  const double d[3] = {ray.direction[0], ray.direction[1], ray.direction[2]};
  for (size_t s = 0; s < scene.systems.size(); ++s) {
    const ParticleSample &p = *scene.systems[s];
    for (int e = 0; e < p.centres.size; ++e) {
      const Vector &cv = p.centres.data[e];
      const double r = p.radii.data[e];
      if (!std::isfinite(r) || r < 1e-15 || !std::isfinite(cv.x) || !std::isfinite(cv.y) || !std::isfinite(cv.z))
        continue;
      const bool own = ray.index >= 0 && e + (singleSystem ? 0 : scene.baseIndices[s]) == ray.index;
      const double oc[3] = {o[0] - cv.x, o[1] - cv.y, o[2] - cv.z};
      double t = -1.0;
      if (p.primitiveKind == KUtils::SPHERE_KIND_SPHERE) {
        // |o + t d - c|^2 = r^2
        const double A = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        const double B = 2.0 * (oc[0] * d[0] + oc[1] * d[1] + oc[2] * d[2]);
        const double C = oc[0] * oc[0] + oc[1] * oc[1] + oc[2] * oc[2] - r * r;
        const double disc = B * B - 4.0 * A * C;
        if (disc < 0.0) continue;
        const double t0 = (-B - std::sqrt(disc)) / (2.0 * A), t1 = (-B + std::sqrt(disc)) / (2.0 * A);
        if (own) {
          if (B > 0.0) // moving away from the centre
            continue;
          t = t1;
        } else {
          t = t0 > ray.tmin ? t0 : t1;
        }
      } else {
        if (own) continue;
        double n[3];
        if (p.primitiveKind == KUtils::SPHERE_KIND_POINT) {
          n[0] = d[0], n[1] = d[1], n[2] = d[2];
        } else {
          const Vector &nv = p.normals.data[e];
          n[0] = nv.x, n[1] = nv.y, n[2] = nv.z;
          if (std::fabs(d[0] * n[0] + d[1] * n[1] + d[2] * n[2]) < 1e-6) continue;
        }
        t = -(oc[0] * n[0] + oc[1] * n[1] + oc[2] * n[2]) / (d[0] * n[0] + d[1] * n[1] + d[2] * n[2]);
        const double q[3] = {oc[0] + t * d[0], oc[1] + t * d[1], oc[2] + t * d[2]};
        if (q[0] * q[0] + q[1] * q[1] + q[2] * q[2] > r * r) continue;
      }
      if (t > ray.tmin && t < bestT) {
        bestT = t;
        best = Hit{int(s), e, t};
      }
    }
  }
  return best;
}

// The primitive mixes the random-ray tests run over: each kind alone and all three together.
struct KindMix {
  const char *name;
  std::vector<int> kinds;
};

inline std::vector<KindMix> kindMixes() {
  return {{"spheres", {KUtils::SPHERE_KIND_SPHERE}},
          {"points", {KUtils::SPHERE_KIND_POINT}},
          {"disks", {KUtils::SPHERE_KIND_DISK}},
          {"mixed", {KUtils::SPHERE_KIND_SPHERE, KUtils::SPHERE_KIND_POINT, KUtils::SPHERE_KIND_DISK}}};
}

// One random system of n primitives per kind, put in the scene and added to the tree with
// user value firstUserValue + its place. Element indices run on from 0 across the systems;
// with loneUnbased a single system goes in without a base index (-1). False when the tree
// refuses a system.
inline bool addRandomSystems(Scene &scene, KUtils::SDSphereTree &tree, const std::vector<int> &kinds, int n,
                             std::mt19937 &rng, float spread, float rmin, float rmax, int64_t firstUserValue,
                             bool loneUnbased) {
  bool added = true;
  int base = 0;
  for (size_t k = 0; k < kinds.size(); ++k) {
    scene.systems.push_back(makeSystem(kinds[k], n, rng, spread, rmin, rmax));
    const int b = loneUnbased && kinds.size() == 1 ? -1 : base;
    scene.baseIndices.push_back(b);
    base += n;
    added = tree.addSystem(firstUserValue + int64_t(k), b, scene.systems.back().get()) == 1 && added;
  }
  return added;
}

// Runs every ray through the tree in packets of the largest size it takes.
inline void shoot(const KUtils::SDSphereTree &tree, std::vector<SphereTreeRay> &rays, int indexBase = 0) {
  constexpr int kPacket = KUtils::SDSphereTree::kMaxPacket;
  int active[kPacket];
  for (size_t first = 0; first < rays.size(); first += kPacket) {
    const int n = int(std::min<size_t>(kPacket, rays.size() - first));
    for (int i = 0; i < n; ++i) active[i] = i;
    tree.intersectPacket(&rays[first], active, n, indexBase);
  }
}

} // namespace spheretest
