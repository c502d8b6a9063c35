// libFuzzer target: sphere trees built from arbitrary centres, radii and normals (NaN,
// infinities, zero and huge values included) of one to three particle systems, then rays
// with arbitrary origins, directions and intervals. A hit must lie inside its ray's
// interval and name an element of its system.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "meshfile/sphere_tree.h"
#include "meshfile/tests/sphere_tree_test_support.h"
#include "utils/thread_manager.h"

namespace {

struct Reader {
  const uint8_t *data;
  size_t size;
  size_t pos = 0;
  bool more() const { return pos < size; }
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  float real() {
    uint8_t b[4] = {byte(), byte(), byte(), byte()};
    float f;
    memcpy(&f, b, 4);
    return f;
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace KUtils;
  static ThreadManager *manager = newThreadManager();
  Reader in{data, size};
  const uint8_t head = in.byte();
  const int systems = 1 + head % 3;
  std::vector<std::unique_ptr<ParticleSample>> samples;
  SDSphereTree tree;
  tree.maxDepth = 20 + (head >> 2) % 41;
  std::vector<int> counts;
  for (int s = 0; s < systems; ++s) {
    auto p = std::make_unique<ParticleSample>();
    p->primitiveKind = in.byte() % 3;
    // Repeating a primitive many times makes large trees from small inputs.
    const int copies = 1 + in.byte() % 64;
    const int n = in.byte() % 48;
    p->centres.allocate(n * copies);
    p->radii.allocate(n * copies);
    if (p->primitiveKind == SPHERE_KIND_DISK || in.byte() % 2) p->normals.allocate(in.byte() % 2 ? n * copies : n);
    for (int i = 0; i < n; ++i) {
      const Vector c(in.real(), in.real(), in.real());
      const float r = in.real();
      const Vector nv(in.real(), in.real(), in.real());
      for (int k = 0; k < copies; ++k) {
        const int at = i * copies + k;
        p->centres.data[at] = Vector(c.x + float(k), c.y, c.z);
        p->radii.data[at] = r;
        if (at < p->normals.size) p->normals.data[at] = nv;
      }
    }
    counts.push_back(p->centres.size);
    tree.addSystem(s, s * 1000 - (systems == 1), p.get());
    samples.push_back(std::move(p));
  }
  tree.buildTree(nullptr, head & 0x80 ? manager : nullptr);

  std::vector<SphereTreeRay> rays;
  while (in.more() && rays.size() < 256) {
    SphereTreeRay r{};
    for (double &o : r.origin) o = in.real();
    for (float &d : r.direction) d = in.real();
    r.tmin = in.real();
    r.tmax = in.real();
    r.index = int8_t(in.byte());
    rays.push_back(r);
  }
  std::vector<SphereTreeRay> before = rays;
  spheretest::shoot(tree, rays);
  for (size_t i = 0; i < rays.size(); ++i) {
    const SphereTreeRay &r = rays[i];
    if (!r.hit) continue;
    if (r.userValue < 0 || r.userValue >= systems || r.element < 0 || r.element >= counts[size_t(r.userValue)])
      __builtin_trap();
    if (!(r.t >= before[i].tmin) || !(r.t <= before[i].tmax)) __builtin_trap();
  }
  return 0;
}
