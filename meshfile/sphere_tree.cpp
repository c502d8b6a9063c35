/*
 * Builds a binary space partition over the spheres, ray-facing points and disks of several
 * particle systems and finds the nearest hit of a ray in it. addSystem collects the sources,
 * buildTree turns their usable elements into references and boxes, and buildSubtree splits these
 * recursively by surface-area cost, handing large upper halves to idle threads. Nodes and leaf
 * lists live in two pools shared by the build threads, with thread bookkeeping under threadLock.
 * intersectRay then walks the cells front to back and calls intersectPrimitive for the references
 * in a leaf; it needs a finished buildTree, since it starts at root.
 */
#include "meshfile/sphere_tree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "utils/debug_output.h"
#include "utils/event.h"
#include "utils/exception_msg.h"
#include "utils/progress_callback.h"
#include "utils/thread_manager.h"

namespace KUtils {

namespace {

// Levels of the build's own messages.
constexpr int kSetupLevel = 30000;
constexpr int kStatisticsLevel = 20000;

bool aborted(ProgressCallback *progress) { return progress && progress->isAborted(); }

// Raises value to candidate when that is larger. A failed exchange reloads seen, so the loop ends
// either with the candidate stored or with another thread's value that is at least as large.
void atomicMax(std::atomic<int32_t> &value, int32_t candidate) {
  int32_t seen = value.load(std::memory_order_relaxed);
  while (seen < candidate && !value.compare_exchange_weak(seen, candidate, std::memory_order_relaxed)) {
  }
}

// Pushes a bound outwards by 2^(e-13), e the binary exponent of the bound, so that
// primitives touching the bounds stay inside them after float rounding.
float pushOut(float v, float sign) {
  // For v = 100 the exponent is 7, so the bound moves by 2^-6 = 0.015625. For v = 0 frexp gives 0,
  // and the bound still moves by 2^-13.
  int e = 0;
  std::frexp(v, &e);
  return v + sign * std::ldexp(1.0f, e - 13);
}

// The two low bits of link hold the split axis 0..2 of an inner node or 3 for a leaf, and the
// other bits hold a pointer. Here the pointer is null, which count 0 keeps from being read.
void emptyLeaf(SDSphereTreeNode &node) {
  node.count = 0;
  node.link = 3;
}

} // namespace

// Returns n adjacent, unconstructed items that the caller must fill. Only the last block is tried:
// with 10 places left, a run of 20 opens a new block and the 10 stay unused. Items do not move
// when blocks_ grows, so pointers into a run hold until freeAll.
template <typename T> T *RunPool<T>::take(int n) {
  lock_.enter();
  Block *b = blocks_.empty() ? nullptr : &blocks_.back();
  if (!b || b->capacity - b->used < n) {
    // A run longer than a block gets a block of its own size.
    const int capacity = std::max(n, perBlock_);
    T *items = static_cast<T *>(::operator new(sizeof(T) * size_t(capacity), std::nothrow));
    if (!items) {
      lock_.leave();
      throw ExceptionMsg("[_SequenceBlock] Could not allocate memory");
    }
    blocks_.push_back(Block{items, capacity, 0});
    bytes_ += int64_t(sizeof(T)) * capacity + 32;
    b = &blocks_.back();
  }
  T *run = b->items + b->used;
  b->used += n;
  count_ += n;
  lock_.leave();
  return run;
}

// Releases the raw memory without running destructors, which suits the plain node and integer
// types stored here. Pointers to nodes and leaf lists from an earlier take are dead afterwards.
template <typename T> void RunPool<T>::freeAll() {
  lock_.enter();
  for (Block &b : blocks_) ::operator delete(b.items);
  blocks_.clear();
  count_ = 0;
  bytes_ = 0;
  lock_.leave();
}

// The template bodies are visible only in this source file, so the item types in use are
// instantiated here; another type needs its own line.
template class RunPool<SDSphereTreeNode>;
template class RunPool<int32_t>;

// A build thread: builds one subtree from the items in its own stack, then returns to
// the tree's list of idle threads.
class SDSphereBuildThread : public ThreadProcedure {
public:
  int run(void *) override {
    try {
      // An exception must not leave run before threadDone, or the running count would not drop and
      // buildTree would keep waiting. It is stored instead and thrown again by buildTree.
      tree->buildSubtree(node, box, stack, 0, int(stack.size()), stack.size(), level, depth, progress);
    } catch (...) {
      tree->buildFailure.capture();
    }
    // The stack has to be emptied before threadDone: from then on the thread counts as idle, and
    // another one may claim it and fill this stack with new items.
    std::vector<SDSphere>().swap(stack);
    tree->threadDone(this);
    return 0;
  }
  const char *getThreadName() override { return "SphereTreeBuild"; }

  SDSphereTree *tree = nullptr;
  // Changed under threadLock once threads run. The fields below are set by whoever starts the
  // thread, before runAsync.
  int busy = 0;
  ProgressCallback *progress = nullptr;
  std::vector<SDSphere> stack;
  Box box{0};
  SDSphereTreeNode *node = nullptr;
  int level = 0;
  int depth = 0;
};

SDSphereTree::SDSphereTree() = default;

SDSphereTree::~SDSphereTree() { clear(); }

void SDSphereTree::clear() {
  // Swapping with an empty vector returns the memory, whereas clear() would keep the capacity.
  std::vector<SDSphereRef>().swap(refs);
  numRefs = numRefsAllocated = 0;
  nodePool.freeAll();
  leafPool.freeAll();
  root = nullptr;
  sources.clear();
  singleSystem = 0;
  for (SDSphereBuildThread *t : threads) delete t;
  threads.clear();
  bounds.init();
  maxLeafLevel = numLeaves = levelSum = 0;
}

// Counts whole pool blocks and the references allocated, 8 bytes each, even where elements were
// skipped. The temporary build stacks are not included.
int64_t SDSphereTree::getMemUsage() { return nodePool.bytes() + 8 * int64_t(numRefsAllocated) + leafPool.bytes(); }

// Returns 0 and adds nothing when centres or radii are empty. The array addresses are taken now
// and read again by the build and by ray queries, so the arrays must stay in place for as long as
// the tree is used.
int SDSphereTree::addSystem(int64_t userValue, int baseIndex, const ParticleSample *system) {
  if (!system || system->centres.size < 1 || system->radii.size < 1) return 0;
  sources.push_back(
      SDSphereSource{system, userValue, baseIndex, system->centres.data, system->radii.data, system->normals.data});
  return 1;
}

namespace {

// Elements of a system that the tree may read: centres, radii and, for disks, normals
// must all be there.
int usableCount(const SDSphereSource &s) {
  // The shortest array decides: 100 centres, 90 radii and 80 normals give 80 disks, but 90 spheres
  // or points. Disks without normals give 0.
  int n = std::min(s.system->centres.size, s.system->radii.size);
  if (s.system->primitiveKind == SPHERE_KIND_DISK) n = s.normals ? std::min(n, s.system->normals.size) : 0;
  return std::max(n, 0);
}

bool finite(float v) { return std::isfinite(v); }

} // namespace

void SDSphereTree::buildTree(ProgressCallback *progress, ThreadManager *manager) {
  // A lone system with base index -1 reports element numbers relative to the indexBase of the
  // query instead of a base stored with the source.
  singleSystem = sources.size() == 1 && sources[0].baseIndex == -1;

  int64_t total = 0;
  for (const SDSphereSource &s : sources) total += usableCount(s);
  total = std::min<int64_t>(total, std::numeric_limits<int32_t>::max());
  numRefsAllocated = int32_t(total);
  refs.assign(size_t(total), SDSphereRef{0, 0});
  numRefs = 0;
  // A reference stores its system in 16 bits, so sources past the first 65536 are not entered.
  for (size_t si = 0; si < sources.size() && si <= 0xffff; ++si) {
    const SDSphereSource &s = sources[si];
    const int n = usableCount(s);
    for (int e = 0; e < n && numRefs < numRefsAllocated; ++e) {
      const float r = s.radii[e];
      const Vector &c = s.centres[e];
      // Skipped elements leave numRefs below numRefsAllocated. A NaN or infinite value would spoil
      // the bounds and the split costs of the nodes above it.
      if (!finite(r) || r < 1e-15f || !finite(c.x) || !finite(c.y) || !finite(c.z)) continue;
      refs[size_t(numRefs++)] = SDSphereRef{e, uint16_t(si)};
    }
  }

  nodePool.freeAll();
  leafPool.freeAll();
  maxLeafLevel = numLeaves = levelSum = 0;
  // Number of extra copies the whole tree may make of items that straddle a split plane;
  // buildSubtree draws it down from all threads.
  copiesLeft = int64_t(kCopiesPerItem) * numRefs;
  root = nodePool.take(1);
  // The root is a valid empty leaf from the start, so the tree can be walked even when there are
  // no items or the build is aborted before the first split.
  emptyLeaf(*root);
  bounds.init();

  if (numRefs > 0) {
    const bool threaded = useThreads && manager;
    std::vector<SDSphere> privateStack;
    std::vector<SDSphere> *items = &privateStack;
    if (threaded) {
      const int count = std::max(1, getDefaultNumThreads());
      if (progress) progress->log(0, kSetupLevel, "Creating and initializing %i thread(s).\n", count);
      threadManager = manager;
      for (int i = 0; i < count; ++i) {
        auto *t = new SDSphereBuildThread;
        t->tree = this;
        t->progress = progress;
        threads.push_back(t);
      }
      if (progress)
        progress->log(0, kSetupLevel, "Allocating memory for build data of %i spheres (%i bytes, %.1f MB).\n", numRefs,
                      32 * numRefs, 32.0 * numRefs * 9.536743e-7);
      // The first thread is reserved before anything runs, so claimThread cannot hand it out. The
      // items are written straight into its stack, which saves a second copy.
      threads[0]->busy = 1;
      items = &threads[0]->stack;
    }

    if (progress) progress->log(0, kSetupLevel, "Initializing sphere build data.\n");
    items->reserve(size_t(numRefs));
    for (int i = 0; i < numRefs; ++i) {
      const SDSphereSource &s = sources[refs[size_t(i)].system];
      const int e = refs[size_t(i)].element;
      const Vector &c = s.centres[e];
      const float r = s.radii[e];
      // Every kind starts with the full cube of centre plus and minus radius. Disks get their
      // tighter box only when splitItem cuts them.
      SDSphere item{i, {c.x - r, c.y - r, c.z - r}, {c.x + r, c.y + r, c.z + r}, r};
      items->push_back(item);
      bounds += Box(Vector(item.min[0], item.min[1], item.min[2]), Vector(item.max[0], item.max[1], item.max[2]));
      if (aborted(progress)) break;
    }
    for (int a = 0; a < 3; ++a) {
      bounds.pmin[a] = pushOut(bounds.pmin[a], -1.0f);
      bounds.pmax[a] = pushOut(bounds.pmax[a], 1.0f);
    }

    if (threaded) {
      if (progress) progress->log(0, kSetupLevel, "Creating 'done' event.\n");
      Event finished(true);
      done = &finished;
      if (progress) progress->log(0, kSetupLevel, "Starting first thread.\n");
      SDSphereBuildThread *first = threads[0];
      first->node = root;
      first->box = bounds;
      first->level = 1;
      first->depth = 1;
      threadLock.enter();
      // Counted before the start: if the thread counted itself, the loop below could read 0 and
      // leave while the work had not begun.
      ++runningThreads;
      threadLock.leave();
      manager->runAsync(first, nullptr);
      if (progress) progress->log(0, kSetupLevel, "Waiting for thread completion.\n");
      for (;;) {
        // The wait is cut into slices so that the running count can end the loop as well as the
        // event.
        if (finished.wait(100)) break;
        threadLock.enter();
        const int running = runningThreads;
        threadLock.leave();
        if (running <= 0) break;
      }
      if (progress) progress->log(0, kSetupLevel, "Releasing thread resources.\n");
      // The last thread sets the event inside the lock; taking it once more makes sure
      // no thread still touches the event or its pool.
      threadLock.enter();
      done = nullptr;
      for (SDSphereBuildThread *t : threads) std::vector<SDSphere>().swap(t->stack);
      threadLock.leave();
    } else {
      buildSubtree(root, bounds, privateStack, 0, int(privateStack.size()), privateStack.size(), 1, 1, progress);
    }
  }

  lowerTolerance = 1.0f - 1.0f / 4096.0f;
  upperTolerance = 1.0f + 1.0f / 4096.0f;
  if (progress) printStatistics(progress);
  threadLock.enter();
  for (SDSphereBuildThread *t : threads) delete t;
  threads.clear();
  threadManager = nullptr;
  threadLock.leave();
  // Comes last, so that an exception stored by a build thread reaches the caller only after the
  // threads are deleted and threadManager is reset.
  buildFailure.rethrow();
}

// Returns an idle thread marked as busy, or null when there is none, in which case the caller does
// the work itself. The caller must fill the fields, raise runningThreads and start it. The caller
// is a counted build thread, so the count cannot reach 0 in between.
SDSphereBuildThread *SDSphereTree::claimThread() {
  SDSphereBuildThread *claimed = nullptr;
  threadLock.enter();
  if (runningThreads < int(threads.size()))
    for (SDSphereBuildThread *t : threads)
      if (!t->busy) {
        t->busy = 1;
        claimed = t;
        break;
      }
  threadLock.leave();
  return claimed;
}

// The count, the busy flag and the event change under one lock, so the thread that brings the
// count to 0 is the one that reports the end of the build.
void SDSphereTree::threadDone(SDSphereBuildThread *thread) {
  threadLock.enter();
  --runningThreads;
  thread->busy = 0;
  if (runningThreads == 0 && done) done->set();
  threadLock.leave();
}

// Cuts an item at x on one axis and gives each side a box fitted to the primitive, not just the
// halved old box. For a sphere of radius 5 at 0 cut at x = 3, the side with the centre keeps its
// full width up to 3. The cap beyond spans 3..5 on the axis and, with h = sqrt(25 - 9) = 4, only
// -4..4 on the other two.
void SDSphereTree::splitItem(const SDSphere &item, int axis, float x, SDSphere &below, SDSphere &above, bool &hasBelow,
                             bool &hasAbove) const {
  const SDSphereRef &ref = refs[size_t(item.ref)];
  const SDSphereSource &s = sources[ref.system];
  const Vector &c = s.centres[ref.element];
  const float r = s.radii[ref.element];
  const float e = c[axis];
  const float t = x - e;
  below = above = item;
  auto setBox = [&](SDSphere &part, const float lo[3], const float hi[3]) {
    for (int a = 0; a < 3; ++a) {
      part.min[a] = lo[a];
      part.max[a] = hi[a];
    }
  };
  float lo[3], hi[3];
  if (s.system->primitiveKind == SPHERE_KIND_DISK) {
    const Vector &n = s.normals[ref.element];
    // Half extents of a disk with unit normal n are r * sqrt(1 - n_a^2) per axis a: a normal along
    // z gives r, r and 0.
    const float half[3] = {r * std::sqrt(n.y * n.y + n.z * n.z), r * std::sqrt(n.z * n.z + n.x * n.x),
                           r * std::sqrt(n.x * n.x + n.y * n.y)};
    for (int a = 0; a < 3; ++a) {
      lo[a] = c[a] - half[a];
      hi[a] = c[a] + half[a];
    }
    SDSphere &centreSide = t < 0 ? above : below;
    SDSphere &otherSide = t < 0 ? below : above;
    setBox(centreSide, lo, hi);
    if (r > std::fabs(t)) {
      setBox(otherSide, lo, hi);
    } else {
      const float point[3] = {c.x, c.y, c.z};
      // The plane misses the disk, so this side shrinks to the centre. Setting the plane as its
      // limit below turns the interval around on the split axis, and the side is reported as
      // absent.
      setBox(otherSide, point, point);
    }
    below.max[axis] = x;
    above.min[axis] = x;
  } else {
    const float q = r * r - t * t;
    // Rounding can put the plane a little beyond the radius; a radius of 0 for the cut circle then
    // replaces the root of a negative number.
    const float h = q > 0.0f ? std::sqrt(q) : 0.0f;
    for (int a = 0; a < 3; ++a) {
      lo[a] = c[a] - r;
      hi[a] = c[a] + r;
    }
    SDSphere &cap = t < 0 ? below : above;
    SDSphere &full = t < 0 ? above : below;
    setBox(full, lo, hi);
    for (int a = 0; a < 3; ++a) {
      cap.min[a] = c[a] - h;
      cap.max[a] = c[a] + h;
    }
    if (t < 0) {
      cap.min[axis] = e - r;
      cap.max[axis] = x;
      full.min[axis] = x;
    } else {
      cap.min[axis] = x;
      cap.max[axis] = e + r;
      full.max[axis] = x;
    }
  }
  for (SDSphere *part : {&below, &above})
    for (int a = 0; a < 3; ++a) {
      // The fitted box was computed from the whole primitive, so it is clipped to the item's box
      // to keep the cuts made by planes higher up.
      part->min[a] = std::max(part->min[a], item.min[a]);
      part->max[a] = std::min(part->max[a], item.max[a]);
    }
  hasBelow = below.min[axis] <= below.max[axis];
  hasAbove = above.min[axis] <= above.max[axis];
}

// Copies the reference numbers into the leaf pool, so the build stack can be reused at once. The
// two low bits of the address must be 0 to make room for the leaf tag, which the alignment of
// int32_t provides.
void SDSphereTree::makeLeaf(SDSphereTreeNode *node, const SDSphere *items, int n, int level) {
  int32_t *slots = leafPool.take(n);
  for (int i = 0; i < n; ++i) slots[i] = items[i].ref;
  node->count = n;
  node->link = reinterpret_cast<uint64_t>(slots) | 3;
  ++numLeaves;
  levelSum += level;
}

// Builds the node for the n items at stack[begin]. box is the node's cell, and room is the number
// of slots from begin that this call may overwrite. level and depth both start at 1, but level
// does not rise when a plane only cuts off empty space. With no items or after an abort the node
// stays the empty leaf its creator made.
void SDSphereTree::buildSubtree(SDSphereTreeNode *node, const Box &box, std::vector<SDSphere> &stack, size_t begin,
                                int n, size_t room, int level, int depth, ProgressCallback *progress) {
  if (n < 1 || aborted(progress)) return;
  atomicMax(maxLeafLevel, level);

  // Bounds and smallest radius of the items.
  Box itemBounds(0);
  float smallestRadius = std::numeric_limits<float>::max();
  for (int i = 0; i < n; ++i) {
    const SDSphere &it = stack[begin + size_t(i)];
    itemBounds += Box(Vector(it.min[0], it.min[1], it.min[2]), Vector(it.max[0], it.max[1], it.max[2]));
    smallestRadius = std::min(smallestRadius, it.radius);
  }

  // The allowed leaf size grows with the level, and much faster past half the depth.
  const float grown = leafGrowth * float(level);
  // Say leafGrowth is 2 and maxDepth 60: level 29 allows 1 + 58 = 59 items, level 30 allows 1 + 60
  // * 1 = 61, and level 31 already 1 + 62 * 2 = 125.
  const int allowed = grown < float(maxDepth) ? int(1.0f + grown) : int(1.0f + grown * float(level - maxDepth / 2 + 1));
  const Vector diagonal = box.pmax - box.pmin;
  const float diagonalLength = std::sqrt(diagonal.x * diagonal.x + diagonal.y * diagonal.y + diagonal.z * diagonal.z);
  // A cell shorter across than three of its smallest radii gains little from more splits. The
  // depth test lets nodes up to maxDepth split, which bounds the entries a ray has to stack.
  if (itemBounds.isEmpty() || n <= allowed || depth > maxDepth ||
      diagonalLength < std::max(smallestNodeSize, 3.0f * smallestRadius)) {
    makeLeaf(node, &stack[begin], n, level);
    return;
  }

  // Candidate planes and their surface-area costs.
  float bestCost = 1e36f;
  int bestAxis = -1;
  float bestPlane = 0.0f;
  bool bestIsCut = false;
  for (int axis = 0; axis < 3; ++axis) {
    const float lo = itemBounds.pmin[axis], hi = itemBounds.pmax[axis];
    if (hi - lo < 1e-6f) continue;
    const int o1 = (axis + 1) % 3, o2 = (axis + 2) % 3;
    const float p = box.pmax[o1] - box.pmin[o1];
    const float q = box.pmax[o2] - box.pmin[o2];
    // Half the surface of a cell with length s along the axis; the factor of two is left out
    // because costs are only compared with each other.
    auto area = [&](float s) { return s * p + p * q + s * q; };
    // The plane may trim empty space in front of the items. In a cell of 10 x 10 x 10 with items
    // from 4 upwards, the area drops from 300 to 60 + 100 + 60 = 220 per item.
    if (lo > box.pmin[axis]) {
      const float cost = float(n) * area(box.pmax[axis] - lo);
      if (cost < bestCost) {
        bestCost = cost;
        bestAxis = axis;
        bestPlane = lo;
        bestIsCut = true;
      }
    }
    if (hi < box.pmax[axis]) {
      const float cost = float(n) * area(hi - box.pmin[axis]);
      if (cost < bestCost) {
        bestCost = cost;
        bestAxis = axis;
        bestPlane = hi;
        bestIsCut = true;
      }
    }
    // Two planes per axis are tried as real splits: the middle of the item bounds and the item
    // face nearest to it, which may avoid cutting that item.
    const float centre = 0.5f * (lo + hi);
    float closest = lo;
    float closestDistance = std::numeric_limits<float>::infinity();
    for (int i = 0; i < n; ++i) {
      const SDSphere &it = stack[begin + size_t(i)];
      for (float v : {it.min[axis], it.max[axis]})
        if (std::fabs(v - centre) < closestDistance) {
          closestDistance = std::fabs(v - centre);
          closest = v;
        }
    }
    for (float c : {centre, closest}) {
      int countBelow = 0, countAbove = 0;
      for (int i = 0; i < n; ++i) {
        const SDSphere &it = stack[begin + size_t(i)];
        // These comparisons must agree with the partition below, otherwise the cost would be
        // computed for a different distribution than the one made. A straddling item counts on
        // both sides.
        if (c >= it.max[axis]) {
          ++countBelow;
        } else if (c <= it.min[axis]) {
          ++countAbove;
        } else {
          ++countBelow;
          ++countAbove;
        }
      }
      const float cost = float(countBelow) * area(c - box.pmin[axis]) + float(countAbove) * area(box.pmax[axis] - c);
      // Equality is accepted, so on a tie a real split beats an earlier trim, and the item face
      // beats the middle.
      if (cost <= bestCost) {
        bestCost = cost;
        bestAxis = axis;
        bestPlane = c;
        bestIsCut = false;
      }
    }
  }
  // No plane was chosen: the items are too thin on all three axes, or no cost came in under the
  // starting limit.
  if (bestAxis < 0) {
    makeLeaf(node, &stack[begin], n, level);
    return;
  }

  const int axis = bestAxis;
  const float plane = bestPlane;
  // Straddling items are copied to both sides. Over large overlapping items the copies
  // grow without end (every split copies nearly all of them); a budget for the whole
  // tree bounds them, and a node that would overdraw it stays a leaf, which answers the
  // same rays.
  if (!bestIsCut) {
    int64_t straddling = 0;
    for (int i = 0; i < n; ++i) {
      const SDSphere &it = stack[begin + size_t(i)];
      straddling += plane < it.max[axis] && plane > it.min[axis];
    }
    // fetch_sub returns the budget before the subtraction: with 5 left and 8 straddling, 5 < 8
    // makes a leaf and leaves -3. The amount is not put back, so later splits that need copies
    // become leaves too, while splits without copies go on.
    if (straddling > 0 && copiesLeft.fetch_sub(straddling) < straddling) {
      makeLeaf(node, &stack[begin], n, level);
      return;
    }
  }
  // The children are adjacent, below first and above second, so one pointer serves both. They are
  // made empty leaves before the node links to them, because a side without items is not filled in
  // later.
  SDSphereTreeNode *children = nodePool.take(2);
  emptyLeaf(children[0]);
  emptyLeaf(children[1]);
  node->split = plane;
  node->link = reinterpret_cast<uint64_t>(children) | uint64_t(axis);
  Box boxBelow = box, boxAbove = box;
  boxBelow.pmax[axis] = plane;
  boxAbove.pmin[axis] = plane;
  const int childLevel = bestIsCut ? level : level + 1;

  SDSphereBuildThread *helper = nullptr;
  // A helper is sought only for large nodes. Its own stack then receives the upper items directly,
  // so the two threads share no item storage.
  if (threadManager && n > kThreadItems) helper = claimThread();
  std::vector<SDSphere> &upper = helper ? helper->stack : stack;

  // Partition in place: items below are compacted to the front, items above pushed onto
  // the upper stack, straddling items cut in two.
  const size_t upperStart = upper.size();
  int countBelow = 0;
  for (int i = 0; i < n; ++i) {
    // Taken by value, because a push onto the same stack may move its memory and the slot may be
    // overwritten. At most one item is written to the front for each one read, so countBelow does
    // not overtake i.
    const SDSphere it = stack[begin + size_t(i)];
    if (plane >= it.max[axis]) {
      stack[begin + size_t(countBelow++)] = it;
    } else if (plane <= it.min[axis]) {
      upper.push_back(it);
    } else {
      SDSphere below, above;
      bool hasBelow = false, hasAbove = false;
      splitItem(it, axis, plane, below, above, hasBelow, hasAbove);
      if (hasBelow) stack[begin + size_t(countBelow++)] = below;
      if (hasAbove) upper.push_back(above);
    }
    if (aborted(progress)) break;
  }
  const int countAbove = int(upper.size() - upperStart);

  if (helper) {
    helper->node = &children[1];
    helper->box = boxAbove;
    helper->level = childLevel;
    helper->depth = depth + 1;
    threadLock.enter();
    // Raised before the start, as in buildTree. This thread is still counted itself, so the total
    // stays above 0 until both halves are done.
    ++runningThreads;
    threadLock.leave();
    threadManager->runAsync(helper, nullptr);
    // The lower half continues on this thread and nothing waits for the helper here; buildTree
    // waits for the running count as a whole.
    buildSubtree(&children[0], boxBelow, stack, begin, countBelow, room, childLevel, depth + 1, progress);
    return;
  }

  // The lower half must be finished first, since its items occupy the region that the upper ones
  // move into. With 100 slots from 0, 60 items below and 55 above, the upper ones wait at
  // 100..154, then move to 0..54, and the stack shrinks to 100 again.
  buildSubtree(&children[0], boxBelow, stack, begin, countBelow, room, childLevel, depth + 1, progress);
  if (size_t(countAbove) <= room) {
    // The upper items go back into this call's own region, so the stack does not grow
    // with the depth.
    std::memmove(&stack[begin], &stack[upperStart], sizeof(SDSphere) * size_t(countAbove));
    stack.resize(upperStart);
    buildSubtree(&children[1], boxAbove, stack, begin, countAbove, room, childLevel, depth + 1, progress);
  } else {
    buildSubtree(&children[1], boxAbove, stack, upperStart, countAbove, size_t(countAbove), childLevel, depth + 1,
                 progress);
    stack.resize(upperStart);
  }
}

void SDSphereTree::printStatistics(ProgressCallback *progress) {
  // Counts leaves made by makeLeaf, so empty ones do not enter the averages. An aborted or empty
  // build can leave 0, hence the guards on the divisions.
  const int leaves = numLeaves.load();
  progress->log(0, kStatisticsLevel, "SDSphereTree statistics:\n");
  progress->log(0, kStatisticsLevel, "  Bounding box: (%f, %f, %f)-(%f, %f, %f)", double(bounds.pmin.x),
                double(bounds.pmin.y), double(bounds.pmin.z), double(bounds.pmax.x), double(bounds.pmax.y),
                double(bounds.pmax.z));
  progress->log(0, kStatisticsLevel, "  Memory usage: %u MB", unsigned(getMemUsage() >> 20));
  progress->log(0, kStatisticsLevel, "  Number of particle systems : %i", int(sources.size()));
  progress->log(0, kStatisticsLevel, "  Total number of spheres stored: %i (%u MB)", numRefs,
                unsigned((8 * int64_t(numRefsAllocated)) >> 20));
  progress->log(0, kStatisticsLevel, "  Max tree depth: %i", maxLeafLevel.load());
  progress->log(0, kStatisticsLevel, "  Average tree depth: %g",
                leaves ? double(levelSum.load()) / double(leaves) : 0.0);
  progress->log(0, kStatisticsLevel, "  Number of tree nodes: %i (%u MB)", nodePool.count(),
                unsigned(nodePool.bytes() >> 20));
  // Straddling items are counted once per leaf that lists them, so this can exceed the number of
  // spheres stored.
  progress->log(0, kStatisticsLevel, "  Number of leaf spheres: %i (%u MB)", leafPool.count(),
                unsigned(leafPool.bytes() >> 20));
  progress->log(0, kStatisticsLevel, "  Number of tree leafs: %i", leaves);
  progress->log(0, kStatisticsLevel, "  Average spheres/leaf: %g",
                leaves ? double(leafPool.count()) / double(leaves) : 0.0);
}

// Tests one primitive in double precision and returns 1 for a hit strictly between tmin and tmax,
// writing the distance, reference and normal. Distances are multiples of the direction, which need
// not have unit length.
int SDSphereTree::intersectPrimitive(int refIndex, SpherePrimitiveRay &ray) const {
  const SDSphereRef &ref = refs[size_t(refIndex)];
  const SDSphereSource &s = sources[ref.system];
  const int global = ref.element + (singleSystem ? 0 : s.baseIndex);
  // True when the ray starts on this very primitive, which must not be reported again at its
  // starting point.
  const bool own = global == ray.own;
  const Vector &cf = s.centres[ref.element];
  const double c[3] = {cf.x, cf.y, cf.z};
  const double r = s.radii[ref.element];
  const double d[3] = {ray.direction[0], ray.direction[1], ray.direction[2]};
  const double v[3] = {c[0] - ray.origin[0], c[1] - ray.origin[1], c[2] - ray.origin[2]};
  const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  const double dv = d[0] * v[0] + d[1] * v[1] + d[2] * v[2];
  // Rejects a zero direction, and NaN too, before the divisions by dd.
  if (!(dd > 0.0)) return 0;
  auto inside = [&](double t) { return t > ray.tmin && t < ray.tmax; };
  auto withinRadius = [&](double t) {
    // The hit point relative to the centre: origin + d * t - c equals d * t - v.
    const double p[3] = {d[0] * t - v[0], d[1] * t - v[1], d[2] * t - v[2]};
    return p[0] * p[0] + p[1] * p[1] + p[2] * p[2] <= r * r;
  };
  double t = 0.0;
  float normal[3];
  switch (s.system->primitiveKind) {
  case SPHERE_KIND_SPHERE: {
    // The ray leaves its own sphere outwards, so it cannot meet it again. If it heads inwards, the
    // far intersection l + h is taken below.
    if (own && dv < 0.0) return 0;
    const double l = dv / dd;
    const double w[3] = {d[0] * l - v[0], d[1] * l - v[1], d[2] * l - v[2]};
    const double k2 = w[0] * w[0] + w[1] * w[1] + w[2] * w[2] - r * r;
    if (k2 > 0.0) return 0;
    // l is the point of closest approach and h half the chord. With a unit direction, a centre 10
    // ahead and radius 2, l = 10 and h = 2, so the ray enters at 8 and leaves at 12.
    const double h = std::sqrt(-k2 / dd);
    if (own) {
      t = l + h;
      if (!inside(t)) return 0;
    } else {
      t = l - h;
      if (!(t < ray.tmax)) return 0;
      // The entry point lies before the valid range, for instance with the origin inside the
      // sphere, so the exit point is tried.
      if (t <= ray.tmin) {
        t = l + h;
        if (!inside(t)) return 0;
      }
    }
    for (int a = 0; a < 3; ++a) normal[a] = float(d[a] * t - v[a]);
    break;
  }
  case SPHERE_KIND_POINT:
    if (own) return 0;
    // A point acts as a disc through its centre that faces the ray, so the hit is at the closest
    // approach and the normal is the reversed direction.
    t = dv / dd;
    if (!inside(t) || !withinRadius(t)) return 0;
    for (int a = 0; a < 3; ++a) normal[a] = -ray.direction[a];
    break;
  default: {
    if (own) return 0;
    const Vector &n = s.normals[ref.element];
    const double sdot = d[0] * n.x + d[1] * n.y + d[2] * n.z;
    // The ray runs almost parallel to the disk, and dividing by so small a number would give a
    // meaningless distance.
    if (std::fabs(sdot) < 1e-6) return 0;
    t = (v[0] * n.x + v[1] * n.y + v[2] * n.z) / sdot;
    if (!inside(t) || !withinRadius(t)) return 0;
    normal[0] = n.x;
    normal[1] = n.y;
    normal[2] = n.z;
    break;
  }
  }
  ray.t = t;
  // Shortens the range, so that a later test with the same ray accepts only nearer hits.
  ray.tmax = t;
  ray.ref = refIndex;
  std::memcpy(ray.normal, normal, sizeof(normal));
  return 1;
}

int SDSphereTree::intersectRay(SphereTreeRay &ray, int indexBase) const {
  double inv[3];
  for (int a = 0; a < 3; ++a) {
    // A zero component gives infinity, which times a zero distance to a plane would be NaN. The
    // clamp keeps such products finite.
    const double i = 1.0 / double(ray.direction[a]);
    inv[a] = std::clamp(i, -1e18, 1e18);
  }
  double far = std::min<double>(ray.tmax, 1e30);
  if (ray.hit) far = std::min<double>(far, ray.t);
  double near = ray.tmin;
  for (int a = 0; a < 3; ++a) {
    double t0 = (double(bounds.pmin[a]) - ray.origin[a]) * inv[a];
    double t1 = (double(bounds.pmax[a]) - ray.origin[a]) * inv[a];
    if (t0 > t1) std::swap(t0, t1);
    near = std::max(near, t0);
    far = std::min(far, t1);
  }
  // The slack of about one millionth keeps rays that graze the bounds. The negated form also
  // rejects NaN.
  if (!(near <= (1.0 + 1.0 / 1048576.0) * far)) return 0;

  SpherePrimitiveRay prim;
  std::memcpy(prim.origin, ray.origin, sizeof(prim.origin));
  std::memcpy(prim.direction, ray.direction, sizeof(prim.direction));
  // Brings the starting primitive into the numbering that intersectPrimitive compares with; -1
  // means the ray starts on none.
  prim.own = ray.index == -1 ? -1 : ray.index - indexBase;
  prim.ref = -1;
  // A hit already stored in the ray limits the search, so an earlier result is replaced only by a
  // nearer one.
  double best = ray.hit ? std::min<double>(ray.tmax, ray.t) : double(ray.tmax);

  struct Entry {
    const SDSphereTreeNode *node;
    double near, far;
  };
  // One entry per inner node of a path; the depth is at most maxDepth.
  Entry stack[128];
  int top = 0;
  const SDSphereTreeNode *node = root;
  double n0 = near, f0 = far;
  bool found = false;
  for (;;) {
    while (!node->isLeaf()) {
      const int axis = node->axis();
      const SDSphereTreeNode *children = node->children();
      const double t = (double(node->split) - ray.origin[axis]) * inv[axis];
      const SDSphereTreeNode *nearChild = inv[axis] >= 0.0 ? &children[0] : &children[1];
      const SDSphereTreeNode *farChild = inv[axis] >= 0.0 ? &children[1] : &children[0];
      // n0..f0 is the part of the ray inside the current cell. With 2..10 and the plane at 6, the
      // near child gets 2..6 and the far one waits with 6..10. A plane at 12 leaves only the near
      // child, a plane at 1 only the far one.
      if (t > f0) {
        node = nearChild;
      } else if (t < n0) {
        node = farChild;
      } else {
        if (top < 128) stack[top++] = Entry{farChild, t, f0};
        node = nearChild;
        f0 = t;
      }
    }
    const int count = node->count;
    if (count > 0) {
      const int32_t *leafRefs = node->refs();
      // The cell's range is widened slightly, so that a hit exactly on a split plane is not lost
      // to rounding in both neighbours: n0 = 100 becomes about 99.999.
      prim.tmin = std::max<double>(ray.tmin, n0 * 0.99999 - 1e-5);
      const double limit = std::min(best, f0 * 1.00001 + 1e-5);
      for (int i = count - 1; i >= 0; --i) {
        prim.tmax = std::min(best, limit);
        if (intersectPrimitive(leafRefs[i], prim)) {
          best = prim.t;
          found = true;
          const SDSphereRef &ref = refs[size_t(prim.ref)];
          const SDSphereSource &s = sources[ref.system];
          // Points are reported as 2, spheres and disks as 1.
          ray.hit = s.system->primitiveKind == SPHERE_KIND_POINT ? 2 : 1;
          ray.t = float(prim.t);
          ray.userValue = s.userValue;
          ray.element = ref.element;
          ray.primitive = ref.element + (singleSystem ? indexBase : s.baseIndex);
          std::memcpy(ray.normal, prim.normal, sizeof(ray.normal));
        }
      }
    }
    if (top == 0) break;
    const Entry e = stack[--top];
    // Waiting cells come off the stack in order of distance, so once the next begins behind the
    // best hit, the remaining ones do too.
    if (e.near > best) break;
    node = e.node;
    n0 = e.near;
    f0 = e.far;
  }
  return found;
}

// active lists positions in rays. The check up front covers a tree that is empty or not built,
// which intersectRay does not test itself. Entries past kMaxPacket are not traced, and the result
// is nonzero when at least one ray found a new hit.
int SDSphereTree::intersectPacket(SphereTreeRay *rays, const int *active, int count, int indexBase) const {
  if (numRefs < 1 || !root) return 0;
  int any = 0;
  for (int k = 0; k < count && k < kMaxPacket; ++k) any |= intersectRay(rays[active[k]], indexBase);
  return any;
}

} // namespace KUtils
