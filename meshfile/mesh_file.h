#pragma once

// Base of the readers of stored mesh files (.klmesh and Alembic archives): a mesh source
// that is opened from a file and takes reader settings. Setters that a reader has no use
// for do nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "meshfile/bit_mask.h"
#include "meshfile/mesh_interface.h"
#include "meshfile/subdivision_params.h"
#include "meshfile/voxel_context.h"
#include "utils/char_string.h"
#include "utils/error_chain.h"

namespace KUtils {

class ThreadManager;

// Objects of a renderer that loads proxy meshes; the mesh files only pass them on and
// never own them.
class DetailEstimator {
public:
  virtual ~DetailEstimator() = default;
  // The detail wanted at a point; compared with the disk areas of the point-cloud levels.
  virtual float getDetail(const Vector &point) = 0;
};

class ShaderNameResolver {
public:
  virtual ~ShaderNameResolver() = default;
  virtual void resolve(NamedEntry &out, const CharString &shaderName) = 0;
};

// Settings handed to a mesh file after it was opened, as a versioned record: a reader
// takes the fields that the version covers (in this order) and ignores the rest. The
// .klmesh reader only reports the file's frame offset through frameOffset.
struct MeshFileParams {
  int32_t version = 262;
  int32_t sortVoxels = 0;
  int32_t flipNormals = 0;                // 2 negates vertex normals, 4 reverses the face winding
  float *frameOffset = nullptr;           // receives the file's start frame
  const char *velocityAttrName = nullptr; // from version 258
  CharString infoText;                    // from 259
  int32_t subdivideAll = 0;               // from 259
  SubdivisionParams subdivision;          // from 259
  int32_t detectInstances = 0;            // from 260
  float velocityMultiplier = 1.0f;        // from 261
  int32_t motionBlur = 0;                 // from 262
  int32_t geometrySamples = 1;
  float motionInterval = 1.0f;
  float motionOffset = 0.5f;
};

class MeshFile : public MeshInterface {
public:
  virtual int init(const char *fileName, const char *objectPath) = 0;
  virtual int readFile(const char *fileName) = 0;
  virtual void close() = 0;
  virtual void setDetailEstimator(DetailEstimator *estimator) = 0;
  virtual void setFps(float) {}
  virtual void setSmoothNormals(int, float) {}
  virtual void setExactMotionBounds(int) {}
  virtual void setPreviewFaces(int) {}
  virtual void setPreviewHairs(int) {}
  virtual void setUseFaceSets(int) {}
  virtual void setFullObjectNames(int) {}
  virtual void setVoxelMask(const BitMask &) {}
  virtual void setPreviewFaceMask(const BitMask &) {}
  virtual void setPreviewStrandMask(const BitMask &) {}
  virtual void setApplyTransforms(int) {}
  virtual void setHairWidthMultiplier(float) {}
  virtual void setVoxelContext(VoxelContext *) {}
  virtual void setPreviewParticles(int) {}
  virtual void setPreviewParticleMask(const BitMask &) {}
  virtual void setParticleWidthMultiplier(float) {}
  virtual void setReadParams(MeshFileParams &) {}
  virtual void setThreadManager(ThreadManager *) {}
  virtual void setShaderResolver(ShaderNameResolver *) {}
  // Why the last open failed (empty after a success).
  virtual ErrorChain getLastError() const { return ErrorChain(); }
  // What the reader left out of the file while building (each text once), in the order
  // met; the list is emptied.
  virtual std::vector<std::string> takeNotices() { return {}; }
};

// The reader for a file name: the Alembic reader for names ending in ".abc" (any letter
// case), the .klmesh reader otherwise; null for a null or empty name. Not yet opened.
MeshFile *newDefMeshFile(const char *fileName);
void deleteDefMeshFile(MeshFile *file);

// Where Alembic readers come from. Until an Alembic import registers its maker, ".abc"
// names get a reader that refuses every file as not supported.
using AlembicMeshFileMaker = MeshFile *(*)();
void setAlembicMeshFileMaker(AlembicMeshFileMaker maker);

} // namespace KUtils
