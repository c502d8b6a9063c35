#pragma once

// The unit of geometry of the proxy mesh code: a table of typed channels. Importers and
// splitters fill voxels with their own or borrowed buffers; a voxel loaded from a
// .klmesh payload keeps all its channels in one heap block, sorted by id.

#include <cstdint>

#include "meshfile/mesh_channel.h"
#include "meshfile/voxel_context.h"
#include "meshfile/voxel_samples.h"
#include "scenelang/transform.h"
#include "utils/error_chain.h"

class PStream;

namespace KUtils {

struct MeshVoxelPrivate;
struct SubdivisionParams;

struct PointCloudTree;

// What the payload reader keeps when it loads a voxel as one point-cloud level.
struct PointCloudState {
  PointCloudTree *tree = nullptr; // the sphere tree of the level, while its geometry is held
  int32_t mapSpan = 0;            // one more than the largest map-channel index of the voxel
  VoxelContext *context = nullptr;

  PointCloudState() = default;
  PointCloudState(const PointCloudState &) = delete;
  PointCloudState &operator=(const PointCloudState &) = delete;
  ~PointCloudState();

  // Replaces the tree by one over these disk records (32 bytes each: normal, position,
  // radius, face), built with the thread manager when one is given. 1.
  int buildSphereTree(int diskCount, const void *disks, ThreadManager *threads, int64_t userValue);
  // Frees the tree; its bytes, 0 without one.
  int64_t releaseSphereTree();
};

class MeshVoxel {
public:
  MeshVoxel();
  // Builds an empty voxel whatever the source holds (tables of voxels copy on growth).
  MeshVoxel(const MeshVoxel &);
  MeshVoxel &operator=(const MeshVoxel &) = delete;
  virtual ~MeshVoxel();

  // Forgets the channel array without freeing anything; for new voxels or after freeMem.
  void init();
  // Frees the loaded block, every owned buffer and the channel array; the voxel can be
  // filled again afterwards.
  void freeMem();
  // As freeMem, but buffers that the voxel borrowed (channels without the owned flag)
  // are only forgotten, not freed.
  void freeOwnedMem();

  void setContext(VoxelContext *context);

  void sortChannels();
  MeshChannel *getChannel(int id) const;
  // A new descriptor at the end of the channel array (the voxel owns the array); null
  // when it cannot grow. The caller fills it with MeshChannel::init.
  MeshChannel *addChannel();

  // Loads the payload at the stream's position. Channel headers, sizes, indices and
  // sums are checked against the file and against each other; 1 when the voxel is
  // complete, 0 when the payload is damaged (the voxel then holds what was read), with
  // the reason in why when it is given.
  int readFromStream(PStream *stream, float time, ErrorChain *why = nullptr);
  // Writes the payload (every channel compressed). 1 on success, 0 when a write or the
  // compression failed.
  int writeToStream(PStream *stream);

  int64_t getMemUsage() const;
  int getTransformAt(Transform &out, float t) const;

  // Replaces the channel array by these descriptors; the buffers of the old descriptors
  // are the caller's to free or to pass on.
  void replaceChannels(const MeshChannel *fresh, int count);

  // Refines the triangle mesh uniformly (Catmull-Clark or Loop) and replaces its channels
  // by the result; 1 when it was refined, 0 when the voxel was left as it was (no mesh,
  // faces naming missing vertices, a level or size the refiner cannot take).
  int subdivide(const SubdivisionParams &params, ThreadManager *threads);
  // Appends point-cloud levels of disks built from the triangles with that point size
  // (meshfile/point_cloud_levels.h); 1.
  int buildPointCloud(float pointSize);
  // Levels and disks per level of the last buildPointCloud (0 before).
  int getPointCloudLevelCount() const;
  int getPointCloudLevelSize(int level) const;

  // 1 mesh (channels 0 and 1), 2 hair (14, 15, 16), 3 particles (30, 31), else 0.
  int getGeometryKind() const;
  // Hands the face count and the face-info records to the render geometry.
  void setGeometryFaceData(VoxelGeometry *geometry) const;
  // Hair and particle positions at two motion times (moved by the voxel's velocities
  // when it has one per element), or at rest for the single-sample forms. 0 when the
  // channels disagree (strand counts not adding up to the vertices, widths of another
  // count); the samples are then left empty.
  int getHairSamples(HairSample &a, HairSample &b, float timeA, float timeB);
  int getParticleSamples(ParticleSample &a, ParticleSample &b, float timeA, float timeB);
  int getHairSample(HairSample &s);
  int getParticleSample(ParticleSample &s);
  // The samples kept in the voxel for its render geometry.
  const int32_t *getHairFirstVertices() const;
  const Vector *getHairPositions(int sample) const;
  const Vector *getHairTangents(int sample) const;

  // Render geometry through the voxel context (type 0 or 2 static, 1 moving between
  // t0 and t1): triangle meshes as mesh records, hair and particles as their samples.
  // Null without a context or for a voxel of no kind.
  VoxelGeometry *createGeometry(int type, float t0, float t1);
  // Counted uses of the shared render geometry (in point-cloud mode the sphere tree over
  // the chosen level's disks); the first builds it, the last frees it.
  int64_t acquireGeometry(ThreadManager *threads, int type, float t0, float t1);
  int64_t releaseGeometry();
  VoxelGeometry *getGeometry() const;
  // Mesh mode: the render geometry's queries, with the renderer's layouts. Point-cloud
  // mode: the level's sphere tree, with PointCloudRay, PointCloudRayPacket, PointCloudHits
  // and a uint64_t mask (meshfile/point_cloud_tree.h).
  int intersectRay(void *ray, int primitiveIndex = 0);
  void intersectRays(void *packet, void *hits, const void *activeMask);

  float *getVertices() const { return dataOf<float>(CH_VERTICES); }
  int *getFaces() const { return dataOf<int>(CH_FACES); }
  float *getVelocities() const { return dataOf<float>(CH_VELOCITIES); }
  int *getFaceInfo() const { return dataOf<int>(CH_FACE_INFO); }
  void *getVoxelInfo() const { return dataOf<void>(CH_VOXEL_INFO); }
  float *getFirstMapChannelData() const { return dataOf<float>(CH_MAP_CHANNEL); }
  int getNumFaces() const { return countOf(CH_FACES); }
  int getNumHairs() const { return countOf(CH_HAIR_STRANDS); }
  int getNumParticles() const { return countOf(CH_PARTICLE_POSITIONS); }
  void *getPointCloudDisks() const { return dataOf<void>(CH_POINT_CLOUD_DISKS + chosenLevel); }
  int getNumPointCloudDisks() const { return countOf(CH_POINT_CLOUD_DISKS + chosenLevel); }
  int getInstanceSource(int &out) const { return firstInt(CH_INSTANCE_SOURCE, out); }
  int getChannel50Value(int &out) const { return firstInt(CH_CHANNEL_50, out); }
  int getPointCloudMapSpan() const { return pointCloudState ? pointCloudState->mapSpan : 0; }
  MeshChannel *getMapChannel(int index, int numbering) const;

  // Fields, in the order of the voxel record.
  MeshVoxelPrivate *priv = nullptr;
  int32_t geometryUsers = 0;
  void *vertexCache = nullptr;
  void *faceCache = nullptr;
  void *pointCloudOctree = nullptr; // built by the point-cloud levels; not loaded from files
  PointCloudState *pointCloudState = nullptr;
  bool pointCloudMode = false;
  int32_t chosenLevel = -1;
  int32_t levelCount = 0;
  int64_t userValue = 0;
  int32_t voxelIndex = 0;
  int32_t numChannels = 0;
  MeshChannel *channels = nullptr;
  int32_t sorted = 0;
  void *userData = nullptr;
  float detailValue = 0.0f;
  int32_t tag = 0;

private:
  template <typename T> T *dataOf(int id) const {
    const MeshChannel *c = getChannel(id);
    return c ? static_cast<T *>(c->data) : nullptr;
  }
  int countOf(int id) const {
    const MeshChannel *c = getChannel(id);
    return c ? int(c->numElements) : 0;
  }
  int firstInt(int id, int &out) const;
  bool isSkipped(const MeshChannel &c) const;
  int64_t acquirePointCloudTree(ThreadManager *threads);
  int intersectPointCloudRay(void *ray, int primitiveIndex);
  void intersectPointCloudRays(void *packet, void *hits, const void *activeMask);
  bool checkConsistency() const;
  void freeChannelArray();

  int32_t channelCapacity = 0;
};

} // namespace KUtils
