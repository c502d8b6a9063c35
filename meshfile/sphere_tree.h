#pragma once

// A binary space-partitioning tree over round primitives given by a centre and a radius:
// spheres, points that always face the ray (discs turned towards it) and oriented disks.
// The primitives stay in the particle systems that were registered; the tree keeps only
// references to them. Split planes are chosen by a surface-area cost, primitives that
// straddle a plane are cut into tighter boxes on both sides, and large subtrees are built
// on idle threads of the thread manager.

#include <atomic>
#include <cstdint>
#include <vector>

#include "meshfile/box.h"
#include "meshfile/voxel_samples.h"
#include "utils/locks.h"
#include "utils/thread_failure.h"

namespace KUtils {

class ProgressCallback;
class ThreadManager;
class Event;

// What every acceleration tree offers its owner.
class GeomTreeBase {
public:
  virtual ~GeomTreeBase() = default;
  virtual void clear() = 0;
  virtual int64_t getMemUsage() = 0;
  virtual void build(ProgressCallback *progress, ThreadManager *threads) = 0;
};

// Primitive kinds of a particle system.
enum SphereKind { SPHERE_KIND_SPHERE = 0, SPHERE_KIND_POINT = 1, SPHERE_KIND_DISK = 2 };

// One registered particle system; the arrays are the system's own.
struct SDSphereSource {
  const ParticleSample *system;
  int64_t userValue; // handed back with every hit on the system
  int32_t baseIndex; // added to element indices to make global primitive indices; -1 none
  const Vector *centres;
  const float *radii;
  const Vector *normals; // disks only
};
static_assert(sizeof(SDSphereSource) == 48, "one system entry");

// A primitive that the build accepted.
struct SDSphereRef {
  int32_t element;
  uint16_t system;
};
static_assert(sizeof(SDSphereRef) == 8, "one reference");

// A build item: a box around (a part of) a referenced primitive.
struct SDSphere {
  int32_t ref;
  float min[3];
  float max[3];
  float radius;
};
static_assert(sizeof(SDSphere) == 32, "one build item");

// 12 bytes: an inner node holds the split position and the address of its two children
// (below, above) with the axis in the two low bits; a leaf holds its reference count and
// the address of its reference indices with the low bits 3.
#pragma pack(push, 4)
struct SDSphereTreeNode {
  union {
    float split;
    int32_t count;
  };
  uint64_t link;

  bool isLeaf() const { return (link & 3) == 3; }
  int axis() const { return int(link & 3); }
  SDSphereTreeNode *children() const { return reinterpret_cast<SDSphereTreeNode *>(link & ~uint64_t(3)); }
  const int32_t *refs() const { return reinterpret_cast<const int32_t *>(link & ~uint64_t(3)); }
};
#pragma pack(pop)
static_assert(sizeof(SDSphereTreeNode) == 12, "nodes are 12 bytes");

// A ray of a query and, after it, its nearest hit. The interval is open; `index` names the
// primitive the ray starts on (counted from the caller's index base), which it never hits
// again except for the far side of its own sphere; -1 for none.
struct SphereTreeRay {
  double origin[3];
  float direction[3];
  float tmin;
  float tmax;
  int32_t index;
  // Results: hit 0 none, 1 a sphere or disk, 2 a point facing the ray. A ray that already
  // holds a hit only accepts nearer ones.
  int32_t hit;
  float t;
  int32_t primitive; // global primitive index
  int32_t element;   // index within its system
  int64_t userValue;
  float normal[3];
};

// The ray of a single primitive test, with the interval that the test shortens.
struct SpherePrimitiveRay {
  double origin[3];
  float direction[3];
  double tmin, tmax;
  int32_t own; // the ray's own primitive (element + base index), -1 none
  // Hit: distance (also in tmax), reference, normal.
  double t;
  int32_t ref;
  float normal[3];
};

// Block pool that hands out runs of consecutive items, each run inside one block, under
// a lock of its own (build threads share it).
template <typename T> class RunPool {
public:
  explicit RunPool(int perBlock) : perBlock_(perBlock) {}
  RunPool(const RunPool &) = delete;
  RunPool &operator=(const RunPool &) = delete;
  ~RunPool() { freeAll(); }

  T *take(int n);
  void freeAll();
  int count() const { return count_; }
  int64_t bytes() const { return bytes_; }

private:
  struct Block {
    T *items;
    int capacity;
    int used;
  };
  CriticalSection lock_;
  std::vector<Block> blocks_;
  int perBlock_;
  int count_ = 0;
  int64_t bytes_ = 0;
};

class SDSphereBuildThread;

class SDSphereTree : public GeomTreeBase {
public:
  static constexpr int kNodesPerBlock = 20000;
  static constexpr int kRefsPerBlock = 20000;
  static constexpr int kItemsPerBlock = 20000;
  // Subtrees with more items than this go to an idle build thread.
  static constexpr int kThreadItems = 1500;
  static constexpr int kMaxPacket = 64;

  SDSphereTree();
  ~SDSphereTree() override;
  SDSphereTree(const SDSphereTree &) = delete;
  SDSphereTree &operator=(const SDSphereTree &) = delete;

  void clear() override;
  int64_t getMemUsage() override;
  void build(ProgressCallback *progress, ThreadManager *threads) override { buildTree(progress, threads); }
  virtual void buildTree(ProgressCallback *progress, ThreadManager *threads);

  // 1 when registered; 0 for a null system or one without centres or radii.
  int addSystem(int64_t userValue, int baseIndex, const ParticleSample *system);

  // Tests one referenced primitive; 1 on a hit inside the open interval, which then ends
  // at the hit.
  int intersectPrimitive(int ref, SpherePrimitiveRay &ray) const;
  // Nearest hits of the listed rays (indices into rays, at most 64 of them); 1 when any
  // ray hit. The rays' own primitive is their index minus indexBase.
  int intersectPacket(SphereTreeRay *rays, const int *active, int count, int indexBase) const;

  // Query tolerances set by every build, for query code of the caller.
  float lowerTolerance = 0.0f, upperTolerance = 0.0f;
  float leafGrowth = 2.0f;
  float smallestNodeSize = 0.0f;
  int32_t maxDepth = 60;
  int32_t useThreads = 1;
  // Copies of straddling items that a build may make, per primitive: bounds the build's
  // work over items that overlap everything.
  static constexpr int kCopiesPerItem = 4;

  const Box &getBounds() const { return bounds; }
  const SDSphereTreeNode *getRoot() const { return root; }
  int getNumReferences() const { return numRefs; }
  int getNumSystems() const { return int(sources.size()); }
  int getMaxLeafLevel() const { return maxLeafLevel.load(); }
  int getNumLeaves() const { return numLeaves.load(); }
  int getNumNodes() const { return nodePool.count(); }
  int getNumLeafReferences() const { return leafPool.count(); }
  const SDSphereRef &getReference(int ref) const { return refs[size_t(ref)]; }

private:
  friend class SDSphereBuildThread;

  // Builds the subtree of node over the items stack[begin, begin + n); the region
  // stack[begin, begin + room) belongs to this call.
  void buildSubtree(SDSphereTreeNode *node, const Box &box, std::vector<SDSphere> &stack, size_t begin, int n,
                    size_t room, int level, int depth, ProgressCallback *progress);
  void makeLeaf(SDSphereTreeNode *node, const SDSphere *items, int n, int level);
  // Cuts a straddling item at x on axis; false for a side that comes out empty.
  void splitItem(const SDSphere &item, int axis, float x, SDSphere &below, SDSphere &above, bool &hasBelow,
                 bool &hasAbove) const;
  SDSphereBuildThread *claimThread();
  void threadDone(SDSphereBuildThread *thread);
  void printStatistics(ProgressCallback *progress);
  int intersectRay(SphereTreeRay &ray, int indexBase) const;

  Box bounds{0};
  SDSphereTreeNode *root = nullptr;
  int32_t numRefs = 0;
  int32_t numRefsAllocated = 0;
  std::vector<SDSphereRef> refs;
  RunPool<SDSphereTreeNode> nodePool{kNodesPerBlock};
  RunPool<int32_t> leafPool{kRefsPerBlock};
  std::atomic<int32_t> maxLeafLevel{0}, numLeaves{0}, levelSum{0};
  // Copies of straddling items that the build may still make.
  std::atomic<int64_t> copiesLeft{0};
  CriticalSection threadLock;
  int32_t runningThreads = 0;
  // What ended a build thread's subtree (out of memory): thrown again by buildTree once
  // every thread is done, as the single-threaded build would throw it.
  ThreadFailure buildFailure;
  std::vector<SDSphereBuildThread *> threads;
  Event *done = nullptr;
  ThreadManager *threadManager = nullptr;
  std::vector<SDSphereSource> sources;
  int32_t singleSystem = 0;
};

} // namespace KUtils
