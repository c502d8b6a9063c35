// fillTemplate over a host whose mesh helper returns what the fuzzer chooses: vertices,
// front and back STQ, corner indices and the counts it reports, besides faults in the
// face's loops and the collection's face list. Corner indices at or beyond the vertex
// count must be refused, counts that disagree with the arrays must leave the face out,
// and nothing may read or write outside the data.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/host-api/host_c_api.h"
#include "platform/host-api/host_test_builder.h"
#include "plugin/face_extraction.h"
#include "plugin/mesh_data_classes.h"

using namespace KeloPlugin;

namespace {

VALUE gMesh = Qnil;

struct Reader {
  const uint8_t *data;
  size_t size;
  uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  double number() {
    // Small integers and halves mostly, so that positions meet the loops' corners.
    const uint8_t b = byte();
    if (b == 0xFF) {
      double d = 0;
      for (size_t i = 0; i < sizeof d; ++i) reinterpret_cast<uint8_t *>(&d)[i] = byte();
      return d;
    }
    return double(int(b % 16) - 4) / (b & 0x10 ? 2.0 : 1.0);
  }
  SUPoint3D point() { return SUPoint3D{number(), number(), number()}; }
};

void clearTemplate(MeshTemplateRecord &t) {
  t.points->clear();
  t.normals->clear();
  t.faces->clear();
  t.materialIds->clear();
  t.frontUvs->clear();
  t.backUvs->clear();
  t.edgeVisibility->clear();
  *t.materialTable = MaterialSlots{};
}

} // namespace

// The embedded interpreter is never torn down, so its heap would read as leaked at exit.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  RUBY_INIT_STACK;
  ruby_init();
  // The inputs run no Ruby code and allocate no Ruby object: one template serves all.
  rb_gc_disable();
  const VALUE kelo = rb_define_module("Kelo");
  defineIntTableClass(kelo, "IntTable");
  defineVectorTableClass(kelo, "VectorTable");
  defineMaterialTableClass(kelo, "MaterialTable");
  defineBaseMeshTemplateClass(kelo, "BaseMeshTemplate");
  gMesh = newMeshTemplate();
  rb_gc_register_address(&gMesh);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  SUModelRef model = KeloHostTest_ModelCreate();
  SUEntitiesRef entities{nullptr};
  SUModelGetEntities(model, &entities);

  const size_t faceCount = 1 + in.byte() % 3;
  for (size_t f = 0; f < faceCount; ++f) {
    const SUPoint3D outline[4] = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
    const SUPoint3D hole[3] = {{0.5, 0.5, 0}, {1, 0.5, 0}, {1, 1, 0}};
    const size_t holeSize = 3;
    const bool withHole = in.byte() & 1;
    SUFaceRef face = KeloHostTest_EntitiesAddFace(entities, outline, 4, withHole ? 1 : 0, &holeSize, hole);
    KeloHostTest_FaceSetFaults(face, in.byte() & 0x5F);
    if (in.byte() & 1) {
      const size_t count = in.byte() % 24;
      std::vector<SUPoint3D> vertices, front, back;
      for (size_t i = 0; i < count; ++i) {
        vertices.push_back(in.point());
        front.push_back(in.point());
        back.push_back(in.point());
      }
      const size_t indexCount = in.byte() % 48;
      std::vector<size_t> indices;
      for (size_t i = 0; i < indexCount; ++i) indices.push_back(in.byte() % 32);
      const size_t reportedVertices = in.byte() & 0x80 ? count : in.byte() % 32;
      const size_t reportedTriangles = in.byte() & 0x80 ? indexCount / 3 : in.byte() % 20;
      KeloHostTest_FaceSetMesh(face, reportedVertices, reportedTriangles, vertices.data(), front.data(), back.data(),
                               count, indices.data(), indexCount);
    }
  }
  KeloHostTest_EntitiesSetFaults(entities, in.byte() & KeloHostFault_ShortFaceList);

  MeshTemplateRecord *record = unwrapMeshTemplate(gMesh);
  clearTemplate(*record);
  MeshAccumulator acc;
  acc.owner = record;
  MeshTransform transform{{1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3}};
  fillTemplate(acc, entities, Qnil, nullptr, in.byte() & 1 ? &transform : nullptr);

  // What was appended must index inside the template.
  for (size_t i = 0; i < record->faces->size(); ++i)
    if (size_t((*record->faces)[i]) >= record->points->size()) __builtin_trap();
  if (record->normals->size() != record->points->size() || record->frontUvs->size() != record->points->size())
    __builtin_trap();
  if (record->materialIds->size() * 3 != record->faces->size()) __builtin_trap();
  KeloHostTest_ModelRelease(model);
  return 0;
}
