// Hostile .klmesh files through the reader: open, walk every frame and voxel, resolve
// shaders and the frame offset, read the preview's blobs, and append to the file. The
// only acceptable outcomes are clean refusals; the sanitizers catch everything else.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "meshfile/def_mesh_file.h"
#include "meshfile/mesh_file_manager.h"
#include "meshfile/mesh_object_list.h"
#include "meshfile/mesh_sets_data.h"
#include "utils/fuzz_input_file.h"
#include "utils/mem_stream.h"

using namespace KUtils;

namespace {

class EchoResolver : public ShaderNameResolver {
public:
  void resolve(NamedEntry &out, const CharString &name) override {
    out.name = name;
    out.value = name.length();
  }
};

// Writes nothing itself; only a carrier for the writer operations of the base.
class NoSource : public MeshInterface {
public:
  int getNumVoxels() override { return 0; }
  Box getVoxelBBox(int) override { return Box(0); }
  uint32_t getVoxelFlags(int) override { return 0; }
  MeshVoxel *getVoxel(int, uint64_t *) override { return nullptr; }
  void releaseVoxel(MeshVoxel *, uint64_t *) override {}
};

void touch(const MeshVoxel *v) {
  volatile uint8_t sink = 0;
  for (int i = 0; i < v->numChannels; ++i) {
    const MeshChannel &c = v->channels[i];
    if (c.data && c.byteSize() > 0) sink = sink + static_cast<const uint8_t *>(c.data)[c.byteSize() - 1];
  }
  (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input = fuzzinput::writeInput("input.klmesh", data, size);
  if (input.empty()) abort();

  DefMeshFile file;
  if (file.readFile(input.c_str())) {
    EchoResolver resolver;
    file.setShaderResolver(&resolver);
    const int frames = file.getNumFrames() < 8 ? file.getNumFrames() : 8;
    for (int frame = 0; frame < frames; ++frame) {
      file.setCurrentFrame(float(frame) + 0.5f);
      BitMask mask;
      mask.init(64, false);
      mask.set(1, true);
      file.setPreviewFaceMask(mask);
      file.setPreviewStrandMask(mask);
      file.setPreviewParticleMask(mask);
      const int voxels = file.getNumVoxels() < 64 ? file.getNumVoxels() : 64;
      for (int i = 0; i < voxels; ++i) {
        MeshVoxel *v = file.getVoxel(i, nullptr);
        if (!v) continue;
        touch(v);
        Transform t;
        v->getTransformAt(t, 0.3f);
        MeshVoxel *resolved = v;
        resolveInstanceVoxel(&file, &resolved, nullptr, nullptr);
        if (resolved) file.releaseVoxel(resolved, nullptr);
      }
      file.getShader(nullptr, 1);
      float offset = 0.0f;
      MeshFileParams params;
      params.frameOffset = &offset;
      file.setReadParams(params);
      MeshObjectList list;
      readObjectList(&file, list, CH_OBJECT_LIST);
    }
    file.close();
  }

  // The same bytes as blobs and as a file to append to.
  DefaultMeshSetsData sets;
  sets.readFromBuffer(reinterpret_cast<const char *>(data), int(size));
  MeshObjectList list;
  list.readFromBuffer(reinterpret_cast<const char *>(data), int(size));
  PMemStream stream(4096);
  if (size) {
    int written = 0;
    stream.write(data, int(size), &written);
  }
  NoSource source;
  if (IncrementalSave *save = source.incrementalSave_begin(&stream, 1)) {
    MeshVoxel empty;
    Box box(0);
    source.incrementalSave_addVoxel(&empty, &box, VOXEL_PREVIEW, save);
    source.incrementalSave_end(save);
  }
  return 0;
}
