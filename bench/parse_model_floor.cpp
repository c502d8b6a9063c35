// The floor of the parse_model benchmark, as a Ruby extension: the same mesh-helper calls
// that face extraction makes (UV helper, mesh helper, vertices, both STQ sets, corner
// indices, release), made directly in C++ on the same stand-in model with the same split
// of the definitions over worker threads, and nothing else. Also sets the processors the
// calling thread (and so the plug-in's workers) may run on.
#include <ruby.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "platform/host-api/host_c_api.h"
#include "platform/host-api/host_test_builder.h"

namespace {

size_t meshCalls(SUEntitiesRef entities) {
  size_t n = 0, triangles = 0;
  SUEntitiesGetNumFaces(entities, &n);
  std::vector<SUFaceRef> faces(n);
  SUEntitiesGetFaces(entities, n, faces.data(), &n);
  std::vector<SUPoint3D> vertices, front, back;
  std::vector<size_t> indices;
  for (SUFaceRef face : faces) {
    SUUVHelperRef uv{nullptr};
    SUMeshHelperRef mesh{nullptr};
    SUFaceGetUVHelper(face, true, true, SUTextureWriterRef{nullptr}, &uv);
    if (SUMeshHelperCreateWithUVHelper(&mesh, face, uv) == SU_ERROR_NONE) {
      size_t nv = 0, nt = 0, got = 0;
      SUMeshHelperGetNumVertices(mesh, &nv);
      SUMeshHelperGetNumTriangles(mesh, &nt);
      vertices.resize(nv);
      front.resize(nv);
      back.resize(nv);
      indices.resize(3 * nt);
      SUMeshHelperGetVertices(mesh, nv, vertices.data(), &got);
      SUMeshHelperGetFrontSTQCoords(mesh, nv, front.data(), &got);
      SUMeshHelperGetBackSTQCoords(mesh, nv, back.data(), &got);
      SUMeshHelperGetVertexIndices(mesh, 3 * nt, indices.data(), &got);
      triangles += nt;
      SUMeshHelperRelease(&mesh);
    }
    SUUVHelperRelease(&uv);
  }
  return triangles;
}

// floor(model, workers): the triangles read from every definition's faces, split over the
// workers as parse_model splits them.
VALUE floorRun(VALUE, VALUE model, VALUE workerCount) {
  const SUModelRef m{DATA_PTR(model)};
  const size_t workers = NUM2SIZET(workerCount);
  const size_t n = KeloHostTest_ModelGetNumDefinitions(m);
  std::vector<size_t> triangles(workers, 0);
  std::vector<std::thread> threads;
  const size_t share = n / workers;
  size_t first = 0;
  for (size_t k = 0; k < workers; ++k) {
    const size_t end = first + share + (k == 0 ? n % workers : 0);
    threads.emplace_back([&, k, first, end] {
      for (size_t i = first; i < end; ++i) {
        SUEntitiesRef e{nullptr};
        SUComponentDefinitionGetEntities(KeloHostTest_ModelGetDefinition(m, i), &e);
        triangles[k] += meshCalls(e);
      }
    });
    first = end;
  }
  for (auto &t : threads) t.join();
  size_t total = 0;
  for (size_t t : triangles) total += t;
  return SIZET2NUM(total);
}

VALUE setProcessors(VALUE, VALUE count) {
  cpu_set_t all, chosen;
  CPU_ZERO(&chosen);
  sched_getaffinity(0, sizeof all, &all);
  int left = NUM2INT(count);
  for (int cpu = 0; cpu < CPU_SETSIZE && left > 0; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &chosen);
      --left;
    }
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) rb_sys_fail("sched_setaffinity");
  return Qnil;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void Init_parse_model_floor() {
  const VALUE floor = rb_define_module("ParseModelFloor");
  rb_define_module_function(floor, "run", RUBY_METHOD_FUNC(floorRun), 2);
  rb_define_module_function(floor, "processors=", RUBY_METHOD_FUNC(setProcessors), 1);
}
