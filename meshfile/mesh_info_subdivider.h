#pragma once

// Uniform subdivision of a triangle mesh with Catmull-Clark or Loop rules through
// OpenSubdiv's Far layer. The mesh is read and written back through MeshInfoSubdiv: its
// polygons (rebuilt from hidden edges), creases and corners go to the refiner, every UV
// map channel is refined as a topology of its own over the same faces, and the result
// comes back as triangles, each refined quad as two triangles with a hidden diagonal.

#include <cstdint>

#include "meshfile/mesh_info_subdiv.h"

namespace KUtils {
class ProgressCallback;
class ThreadManager;
} // namespace KUtils

struct SubdivisionRequest {
  MeshInfoSubdiv *mesh = nullptr;       // refined in place
  MeshInfoSubdiv *secondMesh = nullptr; // another time sample of the same mesh, optional
  int32_t scheme = 0;                   // 0 Catmull-Clark, 1 Loop
  int32_t level = 1;                    // 1 to kMaxSubdivisionLevel
  int32_t mapBorderMode = 1;            // 0 none, 1 internal, 2 all
  int32_t preserveGeomBorders = 0;
  const char *name = nullptr; // shown in messages
  KUtils::ProgressCallback *progress = nullptr;
  int32_t subdivideUVs = 1;
};

// OpenSubdiv keeps the level in four bits.
constexpr int kMaxSubdivisionLevel = 15;
// Every refined array must fit a channel of a proxy mesh voxel.
constexpr int64_t kMaxSubdividedBytes = 0x7fffffff;

class MeshInfoSubdivider {
public:
  virtual ~MeshInfoSubdivider() = default;
  // Refines and stores the result into the mesh (and the second mesh). With a null
  // manager a pool is made for the run.
  virtual void run(KUtils::ThreadManager *threads) = 0;
  // Must come first: copies the request and checks the scheme against the polygons.
  virtual void init(const SubdivisionRequest &request) = 0;
  // 1 when the last run stored a refined mesh, 0 when the mesh was left as it was.
  virtual int refined() const = 0;
};

// Null when memory runs out.
MeshInfoSubdivider *newMeshInfoSubdivider();
