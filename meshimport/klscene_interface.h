#pragma once

// Reader of one mesh out of a scene file (.klscene): the file is parsed once, and for
// every frame asked for, the node named by the user is found, its "geometry" is followed
// to a GeomStaticMesh, and the mesh's properties are evaluated at that frame. The result
// is offered as two voxels, the mesh and its preview. With the list mode it only prints
// the names of the nodes.
//
// The mesh persists from frame to frame: a property that is missing in a later frame keeps
// the earlier frame's value. A property the mesh is read from that cannot be evaluated or
// gives a value of another kind (a reference to an object the scene lacks, say) refuses
// the frame, as does a map channel entry it cannot use. Indices are checked against the
// lists they point into before a frame is offered.

#include <cstdint>
#include <vector>

#include "meshfile/box.h"
#include "meshfile/mesh_interface.h"
#include "meshfile/static_mesh_source.h"
#include "scenelang/transform.h"
#include "scenelang/scene_parser.h"
#include "utils/char_string.h"
#include "utils/error_chain.h"
#include "utils/progress_callback.h"
#include "utils/ref_array.h"

namespace KUtils {

// The mesh read so far; each property read replaces only its own member.
struct SceneMeshData : StaticMeshData {
  int32_t found = 0;
  int32_t computeVelocities = 0;
  double time = 0.0;
  // Set when a property is malformed in a way that would write a broken file; the frame
  // is then refused rather than written.
  CharString refused;
};
using SceneMapChannel = StaticMapChannel;

class KlsceneInterface : public StaticMeshSource {
public:
  explicit KlsceneInterface(ProgressCallback *progress);
  ~KlsceneInterface() override;

  // Parses the file (its folder is the include path); parse errors show in readFrame.
  ErrorChain init(const char *fileName, const char *nodeName, int previewFaces, int applyTransform, int listOnly,
                  int computeVelocities);
  // Reads the mesh at a frame (or prints the node list). -3 when the node is not there;
  // an error also when a property is refused or an index points outside its list (nothing
  // to write then).
  ErrorChain readFrame(int frame);
  // After the last frame.
  void freeParser();

  // As an input of a merge, which sets the frames itself: frames first .. last of the scene
  // are the input's frames 0, 1, ..., each read when the merge turns to it; a frame that
  // cannot be read is the input's read error.
  void readFramesOnRequest(int first, int last);
  int getNumFrames() override { return onRequest_ ? frameCount_ : 1; }
  void setCurrentFrame(float frame) override;
  ErrorChain getReadError() override { return readError_; }

private:
  ProgressCallback *progress_;
  Parser *parser_ = nullptr;
  SceneMeshData data_;
  int32_t listOnly_ = 0;
  CharString nodeName_;
  bool onRequest_ = false;
  int firstFrame_ = 0;
  int frameCount_ = 1;
  ErrorChain readError_;
};

// Converts a scene file's node over the frames the settings ask for (or lists the
// nodes); the first error of the frames is the result.
class ConverterSettings;
struct SubdivideParams;
ErrorChain convertKlsceneFrames(ConverterSettings &settings, const char *outputName, KlsceneInterface &source,
                                const SubdivideParams &params);

} // namespace KUtils
