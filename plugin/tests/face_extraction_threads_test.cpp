// Many templates filled on worker threads through the host's C API while the main thread
// parses through Ruby and runs the collector (run under ThreadSanitizer by
// `make test-tsan`): the workers' templates equal those made one by one afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/host-api/host_c_api.h"
#include "platform/host-api/host_test_builder.h"
#include "plugin/face_extraction.h"
#include "plugin/mesh_data_classes.h"
#include "plugin/ruby_protection.h"
#include "plugin/ruby_values.h"
#include "plugin/tests/embedded_ruby_main.h"

using namespace KeloPlugin;

namespace {

// Compares sizes before elements, so the index never runs past the shorter table. Floats are
// compared exactly, without a tolerance, because both templates come from the same input through
// the same code.
bool sameTables(const MeshTemplateRecord &a, const MeshTemplateRecord &b) {
  auto sameInts = [](const IntArray &x, const IntArray &y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i] != y[i]) return false;
    return true;
  };
  auto sameVectors = [](const VectorArray &x, const VectorArray &y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i].x != y[i].x || x[i].y != y[i].y || x[i].z != y[i].z) return false;
    return true;
  };
  return sameVectors(*a.points, *b.points) && sameVectors(*a.normals, *b.normals) &&
         sameVectors(*a.frontUvs, *b.frontUvs) && sameVectors(*a.backUvs, *b.backUvs) && sameInts(*a.faces, *b.faces) &&
         sameInts(*a.materialIds, *b.materialIds) && sameInts(*a.edgeVisibility, *b.edgeVisibility) &&
         a.materialTable->pairs == b.materialTable->pairs && a.materialTable->singles == b.materialTable->singles;
}

TEST(ExtractionThreads, WorkersFillTheirTemplatesWhileTheMainThreadParsesThroughRuby) {
  constexpr size_t kDefinitions = 24, kWorkers = 4;
  SUModelRef model = KeloHostTest_ModelCreate();
  SUMaterialRef red = KeloHostTest_ModelAddMaterial(model, "Red");
  std::vector<SUEntitiesRef> collections;
  for (size_t d = 0; d < kDefinitions; ++d) {
    SUComponentDefinitionRef def = KeloHostTest_ModelAddDefinition(model, "D", false);
    SUEntitiesRef e{nullptr};
    SUComponentDefinitionGetEntities(def, &e);
    for (int f = 0; f < 40; ++f) {
      // Each definition lies in its own plane z = d, so a template filled from another
      // definition's collection would differ in its points.
      const double x = f * 3.0, z = double(d);
      // A concave pentagon, notched at (x + 1, 1): five corners give three triangles, hence nine
      // corner indices a face.
      const SUPoint3D outer[5] = {{x, 0, z}, {x + 2, 0, z}, {x + 2, 2, z}, {x + 1, 1, z}, {x, 2, z}};
      SUFaceRef face = KeloHostTest_EntitiesAddFace(e, outer, 5, 0, nullptr, nullptr);
      if (f % 3 == 0) KeloHostTest_FaceSetMaterials(face, red, SUMaterialRef{nullptr});
    }
    collections.push_back(e);
  }

  // Locals of Ruby code need a method around them in an embedded interpreter.
  rb_eval_string("module ThreadsTest; def self.build; m = SketchupStandin.new_model; e = m.entities;"
                 "3.times { |i| e.add_face([[i, 0, 0], [i + 1, 0, 0], [i + 1, 1, 0], [i, 1, 0]]) };"
                 "$ruby_entities = e; t = Kelo::MaterialTable.new; 5.times { |i| t.fetch(\"k#{i}\", nil) };"
                 "$table = t; end; end");
  // The vectors below hold bare record pointers, which the collector does not see. This registered
  // array keeps the template objects, and so their records, alive through the collections forced
  // further down.
  VALUE keep = rb_ary_new();
  rb_gc_register_address(&keep);
  std::vector<MeshTemplateRecord *> parallel, serial;
  for (size_t d = 0; d < kDefinitions; ++d) {
    VALUE a = newMeshTemplate(), b = newMeshTemplate();
    rb_ary_push(keep, a);
    rb_ary_push(keep, b);
    parallel.push_back(unwrapMeshTemplate(a));
    serial.push_back(unwrapMeshTemplate(b));
  }

  std::atomic<size_t> done{0};
  std::vector<std::thread> workers;
  for (size_t w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      MeshAccumulator acc;
      // Worker w takes every fourth definition from w on (worker 1: 1, 5, 9, 13, 17, 21), so no
      // template is filled by two threads and the workers need no lock among themselves for them.
      for (size_t d = w; d < kDefinitions; d += kWorkers) {
        acc.owner = parallel[d];
        fillTemplate(acc, collections[d], Qnil, nullptr, nullptr);
      }
      done.fetch_add(1);
    });

  // Meanwhile: Ruby-route parses of a model made in Ruby, object keys in another table,
  // and the collector.
  size_t rubyParses = 0;
  // Runs until all four workers have counted themselves done, and at least three times, so that
  // the Ruby route is exercised even if the workers finish early.
  do {
    rb_funcall(rb_path2class("ThreadsTest"), rb_intern("build"), 0);
    rb_gc_start();
    VALUE rubyEntities = rb_gv_get("$ruby_entities");
    VALUE mesh = newMeshTemplate();
    MeshAccumulator acc;
    acc.owner = unwrapMeshTemplate(mesh);
    rubyBoundary([&] {
      fillTemplate(acc, SUEntitiesRef{DATA_PTR(rubyEntities)}, rubyEntities, nullptr, nullptr);
      return Qnil;
    });
    // Three quadrilaterals of two triangles each: 3 * 2 * 3 = 18 corner indices.
    EXPECT_EQ(18u, acc.owner->faces->size());
    // acc.owner points into the record of mesh, so the object must stay visible to the collector
    // until the last use of that pointer.
    RB_GC_GUARD(mesh);
    ++rubyParses;
  } while (done.load() < kWorkers || rubyParses < 3);
  // The joins come before the parallel templates are read, so every write of the workers is
  // visible to the comparison.
  for (auto &t : workers) t.join();

  MeshAccumulator acc;
  for (size_t d = 0; d < kDefinitions; ++d) {
    acc.owner = serial[d];
    fillTemplate(acc, collections[d], Qnil, nullptr, nullptr);
    // 40 faces of nine corner indices make 360. The fixed count also catches faces missing from
    // both fills, which the comparison alone would accept.
    EXPECT_EQ(40u * 9, parallel[d]->faces->size());
    EXPECT_TRUE(sameTables(*parallel[d], *serial[d])) << "definition " << d;
  }
  rb_gc_unregister_address(&keep);
  KeloHostTest_ModelRelease(model);
}

} // namespace

int main(int argc, char **argv) {
  return KeloPluginTest::runTestsInRuby(argc, argv, [] {
    // Both steps must come before the tests: the Ruby method build uses SketchupStandin from the
    // first and Kelo::MaterialTable from the second. Returning false ends the run with 1 before
    // any test starts.
    if (!KeloPluginTest::loadHostStandin()) return false;
    KeloPluginTest::defineMeshDataClasses();
    return true;
  });
}
