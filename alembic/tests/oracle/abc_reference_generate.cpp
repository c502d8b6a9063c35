// abc_reference_generate DESCRIPTION ARCHIVE: an archive written by the reference Alembic library's
// own writers from a description that a test drew at random (alembic/tests/
// abc_generated_archives_test.py). The description is words separated by blanks:
//   samples N                      every object gets N samples (the points move by 1 in x
//                                  a sample; everything else stays)
//   object KIND NAME               KIND: mesh, subd, curves, points; a new object under the top
//   P COUNT x y z ...              its points
//   counts COUNT ...               face counts (mesh, subd) or points per curve (curves)
//   indices COUNT ...              face indices (mesh, subd)
//   param WHERE NAME TYPE SCOPE COUNT values... INDEXCOUNT indices...
//                                  WHERE: geom (the schema's own N or uv, and widths of curves
//                                  and points as f1) or arb; TYPE: n3f, v2f, c3f, c4f, f1 (a
//                                  float); SCOPE: con uni var vtx fvr; INDEXCOUNT 0: not indexed
//   faceset NAME COUNT faces...
//   velocities COUNT x y z ...     the schema's velocities, the same at every sample
//   cubic BASIS                    the curves are cubic (BASIS: bezier, bspline, catmullrom,
//                                  hermite, power), not linear
//   creases COUNT lengths... COUNT indices... COUNT sharpnesses...
//   corners COUNT indices... COUNT sharpnesses...
//                                  the crease edges and corners of a subdivision surface
//   timesampling START STEP N      the object's own time sampling (seconds) and sample count;
//                                  without it, the first sample at 1/24 s, one every 1/24 s
// A test program built against the library's source; nothing of it reaches a deliverable.

#include <Alembic/AbcCoreOgawa/All.h>
#include <Alembic/AbcGeom/All.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Abc = Alembic::Abc;
namespace AbcA = Alembic::AbcCoreAbstract;
namespace AbcG = Alembic::AbcGeom;
using Imath::C3f;
using Imath::C4f;
using Imath::V2f;
using Imath::V3f;

namespace {

struct Param {
  std::string where, name, type, scope;
  std::vector<float> values;
  std::vector<uint32_t> indices;
};

struct Object {
  std::string kind, name;
  std::vector<float> points, velocities;
  std::string cubic; // empty: linear curves
  std::vector<int32_t> counts, indices;
  std::vector<Param> params;
  std::vector<std::pair<std::string, std::vector<int32_t>>> faceSets;
  std::vector<int32_t> creaseLengths, creaseIndices, cornerIndices;
  std::vector<float> creaseSharpnesses, cornerSharpnesses;
  double start = 1.0 / 24, step = 1.0 / 24;
  int samples = 0; // 0: the archive's "samples"
};

AbcG::BasisType basisOf(const std::string &s) {
  if (s == "bezier") return AbcG::kBezierBasis;
  if (s == "bspline") return AbcG::kBsplineBasis;
  if (s == "catmullrom") return AbcG::kCatmullromBasis;
  if (s == "hermite") return AbcG::kHermiteBasis;
  return AbcG::kPowerBasis;
}

AbcG::GeometryScope scopeOf(const std::string &s) {
  if (s == "con") return AbcG::kConstantScope;
  if (s == "uni") return AbcG::kUniformScope;
  if (s == "var") return AbcG::kVaryingScope;
  if (s == "vtx") return AbcG::kVertexScope;
  return AbcG::kFacevaryingScope;
}

template <class T> std::vector<T> readList(std::istream &in) {
  size_t n = 0;
  in >> n;
  std::vector<T> out(n);
  for (T &v : out) in >> v;
  return out;
}

template <class V, int N> std::vector<V> asValues(const std::vector<float> &f) {
  std::vector<V> out(f.size() / N);
  for (size_t i = 0; i < out.size(); ++i)
    if constexpr (N == 1)
      out[i] = f[i];
    else
      for (int k = 0; k < N; ++k) out[i][k] = f[N * i + k];
  return out;
}

// A geometry parameter's sample of its values and indices (none: not indexed).
template <class GP, class V, int N> struct ParamSample {
  std::vector<V> values;
  std::vector<uint32_t> indices;
  typename GP::Sample sample;
  explicit ParamSample(const Param &p) : values(asValues<V, N>(p.values)), indices(p.indices) {
    typename GP::prop_type::sample_type vals(values.data(), values.size());
    if (indices.empty())
      sample = typename GP::Sample(vals, scopeOf(p.scope));
    else
      sample = typename GP::Sample(vals, Abc::UInt32ArraySample(indices.data(), indices.size()), scopeOf(p.scope));
  }
};

// The arbitrary parameters of an object, written at every sample.
struct ArbParams {
  std::vector<std::unique_ptr<AbcG::OC3fGeomParam>> c3;
  std::vector<std::unique_ptr<AbcG::OC4fGeomParam>> c4;
  std::vector<std::unique_ptr<AbcG::OV2fGeomParam>> v2;
  std::vector<std::unique_ptr<AbcG::ON3fGeomParam>> n3;
  std::vector<std::unique_ptr<AbcG::OFloatGeomParam>> f1;
  std::vector<const Param *> c3p, c4p, v2p, n3p, f1p;

  ArbParams(Abc::OCompoundProperty parent, const Object &o, uint32_t ts) {
    for (const Param &p : o.params) {
      if (p.where != "arb") continue;
      const bool indexed = !p.indices.empty();
      if (p.type == "c3f") {
        c3.emplace_back(new AbcG::OC3fGeomParam(parent, p.name, indexed, scopeOf(p.scope), 1, ts));
        c3p.push_back(&p);
      } else if (p.type == "c4f") {
        c4.emplace_back(new AbcG::OC4fGeomParam(parent, p.name, indexed, scopeOf(p.scope), 1, ts));
        c4p.push_back(&p);
      } else if (p.type == "v2f") {
        v2.emplace_back(new AbcG::OV2fGeomParam(parent, p.name, indexed, scopeOf(p.scope), 1, ts));
        v2p.push_back(&p);
      } else if (p.type == "f1") {
        f1.emplace_back(new AbcG::OFloatGeomParam(parent, p.name, indexed, scopeOf(p.scope), 1, ts));
        f1p.push_back(&p);
      } else {
        n3.emplace_back(new AbcG::ON3fGeomParam(parent, p.name, indexed, scopeOf(p.scope), 1, ts));
        n3p.push_back(&p);
      }
    }
  }
  void set() {
    for (size_t i = 0; i < c3.size(); ++i) c3[i]->set(ParamSample<AbcG::OC3fGeomParam, C3f, 3>(*c3p[i]).sample);
    for (size_t i = 0; i < c4.size(); ++i) c4[i]->set(ParamSample<AbcG::OC4fGeomParam, C4f, 4>(*c4p[i]).sample);
    for (size_t i = 0; i < v2.size(); ++i) v2[i]->set(ParamSample<AbcG::OV2fGeomParam, V2f, 2>(*v2p[i]).sample);
    for (size_t i = 0; i < n3.size(); ++i) n3[i]->set(ParamSample<AbcG::ON3fGeomParam, V3f, 3>(*n3p[i]).sample);
    for (size_t i = 0; i < f1.size(); ++i) f1[i]->set(ParamSample<AbcG::OFloatGeomParam, float, 1>(*f1p[i]).sample);
  }
};

const Param *geomParam(const Object &o, const char *type) {
  for (const Param &p : o.params)
    if (p.where == "geom" && p.type == type) return &p;
  return nullptr;
}

std::vector<V3f> moved(const Object &o, int sample) {
  std::vector<V3f> p = asValues<V3f, 3>(o.points);
  for (V3f &v : p) v.x += float(sample);
  return p;
}

template <class SCHEMA> void writeFaceSets(SCHEMA &schema, const Object &o, int samples) {
  for (const auto &[name, faces] : o.faceSets) {
    AbcG::OFaceSet set = schema.createFaceSet(name);
    for (int s = 0; s < samples; ++s)
      set.getSchema().set(AbcG::OFaceSetSchema::Sample(Abc::Int32ArraySample(faces.data(), faces.size())));
  }
}

// A polygon mesh or subdivision surface (which holds no normals) with its parameters and
// face sets.
template <class OBJECT>
void writeSurface(Abc::OArchive &archive, const Object &o, int samples, uint32_t ts,
                  const Abc::Int32ArraySample &counts, const Abc::Int32ArraySample &indices, const Param *n,
                  const Param *uv) {
  OBJECT surface(archive.getTop(), o.name, ts);
  auto &schema = surface.getSchema();
  ArbParams arb(schema.getArbGeomParams(), o, ts);
  for (int s = 0; s < samples; ++s) {
    const std::vector<V3f> p = moved(o, s);
    typename OBJECT::schema_type::Sample sample(Abc::P3fArraySample(p.data(), p.size()), indices, counts);
    const std::vector<V3f> v = asValues<V3f, 3>(o.velocities);
    if (!v.empty()) sample.setVelocities(Abc::V3fArraySample(v.data(), v.size()));
    std::unique_ptr<ParamSample<AbcG::ON3fGeomParam, V3f, 3>> ns;
    std::unique_ptr<ParamSample<AbcG::OV2fGeomParam, V2f, 2>> uvs;
    if constexpr (std::is_same_v<OBJECT, AbcG::OPolyMesh>)
      if (n) sample.setNormals((ns.reset(new ParamSample<AbcG::ON3fGeomParam, V3f, 3>(*n)), ns->sample));
    if (uv) sample.setUVs((uvs.reset(new ParamSample<AbcG::OV2fGeomParam, V2f, 2>(*uv)), uvs->sample));
    if constexpr (std::is_same_v<OBJECT, AbcG::OSubD>) {
      if (!o.creaseLengths.empty()) {
        sample.setCreaseLengths(Abc::Int32ArraySample(o.creaseLengths.data(), o.creaseLengths.size()));
        sample.setCreaseIndices(Abc::Int32ArraySample(o.creaseIndices.data(), o.creaseIndices.size()));
        sample.setCreaseSharpnesses(Abc::FloatArraySample(o.creaseSharpnesses.data(), o.creaseSharpnesses.size()));
      }
      if (!o.cornerIndices.empty()) {
        sample.setCornerIndices(Abc::Int32ArraySample(o.cornerIndices.data(), o.cornerIndices.size()));
        sample.setCornerSharpnesses(Abc::FloatArraySample(o.cornerSharpnesses.data(), o.cornerSharpnesses.size()));
      }
    }
    schema.set(sample);
    arb.set();
  }
  writeFaceSets(schema, o, samples);
}

void write(Abc::OArchive &archive, const Object &o, int samples, uint32_t ts) {
  const Abc::Int32ArraySample counts(o.counts.data(), o.counts.size());
  const Abc::Int32ArraySample indices(o.indices.data(), o.indices.size());
  const Param *n = geomParam(o, "n3f");
  const Param *uv = geomParam(o, "v2f");
  const Param *width = geomParam(o, "f1");
  if (o.kind == "mesh") {
    writeSurface<AbcG::OPolyMesh>(archive, o, samples, ts, counts, indices, n, uv);
  } else if (o.kind == "subd") {
    writeSurface<AbcG::OSubD>(archive, o, samples, ts, counts, indices, nullptr, uv);
  } else if (o.kind == "curves") {
    AbcG::OCurves curves(archive.getTop(), o.name, ts);
    AbcG::OCurvesSchema &schema = curves.getSchema();
    ArbParams arb(schema.getArbGeomParams(), o, ts);
    for (int s = 0; s < samples; ++s) {
      const std::vector<V3f> p = moved(o, s);
      std::unique_ptr<ParamSample<AbcG::OV2fGeomParam, V2f, 2>> uvs;
      std::unique_ptr<ParamSample<AbcG::OFloatGeomParam, float, 1>> widths;
      AbcG::OCurvesSchema::Sample sample(Abc::P3fArraySample(p.data(), p.size()), counts,
                                         o.cubic.empty() ? AbcG::kLinear : AbcG::kCubic, AbcG::kNonPeriodic);
      if (!o.cubic.empty()) sample.setBasis(basisOf(o.cubic));
      if (uv) sample.setUVs((uvs.reset(new ParamSample<AbcG::OV2fGeomParam, V2f, 2>(*uv)), uvs->sample));
      if (width)
        sample.setWidths((widths.reset(new ParamSample<AbcG::OFloatGeomParam, float, 1>(*width)), widths->sample));
      const std::vector<V3f> v = asValues<V3f, 3>(o.velocities);
      if (!v.empty()) sample.setVelocities(Abc::V3fArraySample(v.data(), v.size()));
      schema.set(sample);
      arb.set();
    }
  } else {
    AbcG::OPoints points(archive.getTop(), o.name, ts);
    AbcG::OPointsSchema &schema = points.getSchema();
    ArbParams arb(schema.getArbGeomParams(), o, ts);
    std::vector<uint64_t> ids(o.points.size() / 3);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    for (int s = 0; s < samples; ++s) {
      const std::vector<V3f> p = moved(o, s);
      const std::vector<V3f> v = asValues<V3f, 3>(o.velocities);
      const Abc::P3fArraySample positions(p.data(), p.size());
      const Abc::UInt64ArraySample idSample(ids.data(), ids.size());
      AbcG::OPointsSchema::Sample sample =
          v.empty() ? AbcG::OPointsSchema::Sample(positions, idSample)
                    : AbcG::OPointsSchema::Sample(positions, idSample, Abc::V3fArraySample(v.data(), v.size()));
      std::unique_ptr<ParamSample<AbcG::OFloatGeomParam, float, 1>> widths;
      if (width)
        sample.setWidths((widths.reset(new ParamSample<AbcG::OFloatGeomParam, float, 1>(*width)), widths->sample));
      schema.set(sample);
      arb.set();
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: abc_reference_generate DESCRIPTION ARCHIVE\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::vector<Object> objects;
  int samples = 1;
  std::string word;
  while (in >> word) {
    if (word == "samples") {
      in >> samples;
    } else if (word == "object") {
      objects.emplace_back();
      in >> objects.back().kind >> objects.back().name;
    } else if (word == "P") {
      objects.back().points = readList<float>(in);
    } else if (word == "counts") {
      objects.back().counts = readList<int32_t>(in);
    } else if (word == "indices") {
      objects.back().indices = readList<int32_t>(in);
    } else if (word == "param") {
      Param p;
      in >> p.where >> p.name >> p.type >> p.scope;
      p.values = readList<float>(in);
      p.indices = readList<uint32_t>(in);
      objects.back().params.push_back(p);
    } else if (word == "cubic") {
      in >> objects.back().cubic;
    } else if (word == "velocities") {
      objects.back().velocities = readList<float>(in);
    } else if (word == "creases") {
      objects.back().creaseLengths = readList<int32_t>(in);
      objects.back().creaseIndices = readList<int32_t>(in);
      objects.back().creaseSharpnesses = readList<float>(in);
    } else if (word == "corners") {
      objects.back().cornerIndices = readList<int32_t>(in);
      objects.back().cornerSharpnesses = readList<float>(in);
    } else if (word == "timesampling") {
      in >> objects.back().start >> objects.back().step >> objects.back().samples;
    } else if (word == "faceset") {
      std::string name;
      in >> name;
      objects.back().faceSets.emplace_back(name, readList<int32_t>(in));
    } else {
      fprintf(stderr, "unknown word \"%s\"\n", word.c_str());
      return 2;
    }
  }
  Abc::OArchive archive(Alembic::AbcCoreOgawa::WriteArchive(), argv[2]);
  for (const Object &o : objects) {
    const uint32_t ts = archive.addTimeSampling(AbcA::TimeSampling(o.step, o.start));
    write(archive, o, o.samples > 0 ? o.samples : samples, ts);
  }
  return 0;
}
