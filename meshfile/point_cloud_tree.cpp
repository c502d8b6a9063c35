/*
 * Answers rays against the disks of one point-cloud level. Acquiring the tree copies the level's
 * disk records into a particle system and builds a sphere tree over it, under the voxel's lock.
 * The ray methods then raise each ray's near limit, let the tree find the nearest element, and
 * turn the hit point into polar coordinates on that disk. They read the record array again for
 * each hit, so the channel data must stay in place for as long as the tree is in use.
 */
#include "meshfile/point_cloud_tree.h"

#include <cmath>
#include <cstring>

#include "meshfile/mesh_voxel.h"
#include "meshfile/mesh_voxel_private.h"

namespace KUtils {

namespace {

// The first 32 bytes of a disk: what a level channel stores per disk.
struct DiskRecord {
  Vector normal;
  Vector position;
  float radius;
  int32_t face;
};
static_assert(sizeof(DiskRecord) == 32, "a disk record of a level channel");

const DiskRecord *diskAt(const PointCloudTree &tree, int index) {
  return static_cast<const DiskRecord *>(tree.disks) + index;
}

// All disks of a level share one radius: a ray leaving a disk starts its search that far
// away (in units of its direction), so the disks around its origin do not catch it.
float nearLimit(const PointCloudTree &tree, const SphereTreeRay &ray) {
  // Disk 0 speaks for the whole level. The result is a ray parameter, not a length: radius 0.5
  // with a direction of length 2 gives 0.25. An empty level or a zero direction gives 0, which
  // avoids dividing by zero.
  const float radius = tree.numDisks > 0 ? diskAt(tree, 0)->radius : 0.0f;
  const double length =
      std::sqrt(double(ray.direction[0]) * ray.direction[0] + double(ray.direction[1]) * ray.direction[1] +
                double(ray.direction[2]) * ray.direction[2]);
  return length > 0.0 ? float(radius / length) : 0.0f;
}

void hitPoint(const SphereTreeRay &ray, double point[3]) {
  for (int a = 0; a < 3; ++a) point[a] = ray.origin[a] + double(ray.t) * ray.direction[a];
}

} // namespace

// The angle lies between -pi and pi, counted around the normal from a reference direction in the
// disk's plane. For normal (0,0,1) the reference is (-1,0,0), and a point one unit along +y from
// the centre gets angle -pi/2 and distance 1.
void diskPolarCoordinates(const Vector &position, const Vector &normal, const double point[3], float &angle,
                          float &distance, float &side) {
  const double d[3] = {point[0] - position.x, point[1] - position.y, point[2] - position.z};
  const double g = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  // This is the normal crossed with the y axis, hence perpendicular to the normal. It is not unit
  // length, but both arguments of atan2 below carry the same factor, so the length cancels out.
  double a[3] = {-normal.z, 0.0, normal.x};
  side = 1.0f;
  // With a normal along y that cross product vanishes and would leave no direction to measure
  // from, so the x axis takes over and side tells the caller so.
  if (std::sqrt(double(normal.x) * normal.x + double(normal.z) * normal.z) < 1e-10) {
    a[0] = 1.0;
    a[2] = 0.0;
    side = -1.0f;
  }
  distance = float(g);
  if (!(g > 0.0)) {
    // The centre itself has no direction.
    angle = 0.0f;
    return;
  }
  const double c[3] = {a[1] * d[2] - a[2] * d[1], a[2] * d[0] - a[0] * d[2], a[0] * d[1] - a[1] * d[0]};
  const double cl = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
  double phi = std::atan2(cl / g, (a[0] * d[0] + a[1] * d[1] + a[2] * d[2]) / g);
  // The length of the cross product has no sign, so atan2 alone covers only 0 to pi. Comparing the
  // cross product with the normal tells which way round the point lies.
  if (c[0] * normal.x + c[1] * normal.y + c[2] * normal.z < 0.0) phi = -phi;
  angle = float(phi);
}

PointCloudState::~PointCloudState() { delete tree; }

// Replaces any earlier tree. Null disks or a count of zero or less still produce a tree, an empty
// one, so that callers testing the pointer see it as built.
int PointCloudState::buildSphereTree(int diskCount, const void *disks, ThreadManager *threads, int64_t userValue) {
  delete tree;
  tree = new PointCloudTree;
  const int n = disks && diskCount > 0 ? diskCount : 0;
  tree->numDisks = n;
  // Only the pointer is kept here. The state does not own the records and never frees them.
  tree->disks = disks;
  ParticleSample &system = tree->system;
  system.primitiveKind = SPHERE_KIND_DISK;
  if (n > 0) {
    system.centres.allocate(n);
    system.radii.allocate(n);
    system.normals.allocate(n);
    const DiskRecord *records = static_cast<const DiskRecord *>(disks);
    // Element i of the system is record i; the ray methods rely on this when they use a hit's
    // element as an index into the records.
    for (int i = 0; i < n; ++i) {
      system.centres.data[i] = records[i].position;
      system.radii.data[i] = records[i].radius;
      system.normals.data[i] = records[i].normal;
    }
  }
  tree->tree.addSystem(userValue, -1, &system);
  tree->tree.buildTree(nullptr, threads);
  return 1;
}

int64_t PointCloudState::releaseSphereTree() {
  if (!tree) return 0;
  // The size has to be read before clear, as it is the amount reported back as released.
  const int64_t bytes = tree->tree.getMemUsage();
  tree->tree.clear();
  delete tree;
  tree = nullptr;
  return bytes;
}

// Each call on a voxel with point-cloud state counts one more geometry user, whether or not the
// tree exists already. Only the call that builds the tree returns its size; later ones return 0,
// so summing the results counts the memory once.
int64_t MeshVoxel::acquirePointCloudTree(ThreadManager *threads) {
  if (!pointCloudState) return 0;
  priv->lock.lock();
  ++geometryUsers;
  int64_t bytes = 0;
  if (!pointCloudState->tree) {
    const MeshChannel *level = getChannel(CH_POINT_CLOUD_DISKS + chosenLevel);
    // Records of another size are not disks this code can read.
    const bool usable = level && level->data && level->elementSize == sizeof(DiskRecord);
    pointCloudState->buildSphereTree(usable ? int(level->numElements) : 0, usable ? level->data : nullptr, threads,
                                     userValue);
    bytes = pointCloudState->tree->tree.getMemUsage();
  }
  priv->lock.unlock();
  return bytes;
}

int MeshVoxel::intersectPointCloudRay(void *rayRecord, int primitiveIndex) {
  if (!rayRecord || !pointCloudState || !pointCloudState->tree) return 0;
  const PointCloudTree &tree = *pointCloudState->tree;
  PointCloudRay &r = *static_cast<PointCloudRay *>(rayRecord);
  // The renderer's own near limit stays when it lies further out.
  r.ray.tmin = std::max(r.ray.tmin, nearLimit(tree, r.ray));
  // A single ray goes through the packet search as a packet of one, with index 0 as its active
  // list.
  const int active = 0;
  if (!tree.tree.intersectPacket(&r.ray, &active, 1, 0)) return 0;
  const DiskRecord *disk = diskAt(tree, r.ray.element);
  double point[3];
  hitPoint(r.ray, point);
  r.disk = r.ray.element;
  diskPolarCoordinates(disk->position, disk->normal, point, r.angle, r.distance, r.side);
  // The index is narrowed to 32 bits before the shift, so a negative one cannot spread into the
  // top 16 bits. Index 3 flips the bits 0x30000 of the address.
  r.primitiveId = reinterpret_cast<uint64_t>(disk) ^ (uint64_t(uint32_t(primitiveIndex)) << 16);
  return 1;
}

void MeshVoxel::intersectPointCloudRays(void *packetRecord, void *hitRecord, const void *activeMask) {
  if (!packetRecord || !pointCloudState || !pointCloudState->tree) return;
  const PointCloudTree &tree = *pointCloudState->tree;
  PointCloudRayPacket &packet = *static_cast<PointCloudRayPacket *>(packetRecord);
  // Without a mask all rays of the packet take part.
  const uint64_t mask = activeMask ? *static_cast<const uint64_t *>(activeMask) : ~uint64_t(0);
  const int count = std::min<int>(packet.count, SDSphereTree::kMaxPacket);
  int active[SDSphereTree::kMaxPacket];
  int n = 0;
  for (int i = 0; i < count; ++i)
    if (mask >> i & 1) {
      packet.rays[i].tmin = std::max(packet.rays[i].tmin, nearLimit(tree, packet.rays[i]));
      active[n++] = i;
    }
  const int any = tree.tree.intersectPacket(packet.rays, active, n, 0);
  PointCloudHits *hits = static_cast<PointCloudHits *>(hitRecord);
  // The search leaves its results in the packet's own rays, so a caller that wants no details can
  // still read them there.
  if (!hits || hits->noDetails || !any) return;
  for (int k = 0; k < n; ++k) {
    const SphereTreeRay &ray = packet.rays[active[k]];
    if (!ray.hit) continue;
    const DiskRecord *disk = diskAt(tree, ray.element);
    double point[3];
    hitPoint(ray, point);
    // Results go to the ray's own slot, not to its place in the active list: with mask 101 in
    // binary, the second active ray writes slot 2. Slots of rays that miss or are masked out keep
    // their old contents.
    const int i = active[k];
    hits->disk[i] = ray.element;
    diskPolarCoordinates(disk->position, disk->normal, point, hits->angle[i], hits->distance[i], hits->side[i]);
  }
}

} // namespace KUtils
