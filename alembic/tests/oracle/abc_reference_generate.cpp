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
//   typed NAME TYPE SCOPE ARRAYEXTENT COUNT words... INDEXCOUNT indices...
//                                  an arbitrary parameter of any of the library's geometry
//                                  parameter types (see typedParamFactories: bool, the integer
//                                  kinds, half, float, double, string, the 2- and 3-vectors,
//                                  points and normals, boxes, matrices, quaternions, colours),
//                                  its values as the components in order, ARRAYEXTENT values
//                                  an element; a TYPE ending in "-notuv" is marked notUV
//   periodic                       the curves are periodic (wrapped)
//   cyclic CYCLE COUNT times... N  the object's own cyclic sampling: COUNT times a cycle of
//                                  CYCLE seconds, N samples
//   acyclic COUNT times...         the object's own acyclic sampling, one sample a time
//   paramtimes START STEP N        the last arbitrary parameter's own uniform sampling; its
//                                  sample s has s / 4 added to every value
//   paramcyclic CYCLE COUNT times... N, paramacyclic COUNT times...
//                                  the same, of a cyclic or acyclic sampling of its own
//   topology S P-list counts-list indices-list
//                                  sample S (from 1) of the object has these points, face
//                                  counts and indices (the points still move by S in x)
//   topoparam S WHERE NAME TYPE SCOPE COUNT values... INDEXCOUNT indices...
//                                  the parameter NAME's values at sample S of its topology
//   visible COUNT values...        the object's visibility, one value a sample (-1 deferred,
//                                  0 hidden, 1 visible)
//   object xform NAME, matrix COUNT m00 m01 ... (16 a sample), inherits COUNT 0|1 ...
//                                  a transform and its samples (row-major, translation last)
//   parent NAME                    the object is a child of the transform NAME, not of the top
// abc_reference_generate --read ARCHIVE TIMES...: the library's reading of the archive's
// geometry at each time, a line an object and a time:
//   at PATH TIME floor F ceil C fraction X visible 0|1 world m00 ... m33
//   param PATH TIME NAME floor F ceil C fraction X   (each arbitrary parameter's at the time)
// A test program built against the library's source; nothing of it reaches a deliverable.

#include <Alembic/AbcCoreOgawa/All.h>
#include <Alembic/AbcGeom/All.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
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
  // Its own sampling, when samples > 0: uniform, or cyclic or acyclic of the stored times.
  double start = 0, step = 0;
  int samples = 0;
  std::vector<double> times;
  double cycle = 0;      // 0 with times: acyclic
  uint32_t sampling = 0; // its time sampling's index in the archive
};

// What a sample of an object of changing topology holds in place of the first one's.
struct TopologySample {
  std::vector<float> points;
  std::vector<int32_t> counts, indices;
  std::vector<Param> params;
};

// A parameter of the "typed" word.
struct TypedParam {
  std::string name, type, scope;
  size_t arrayExtent = 1;
  std::vector<std::string> words; // one a component
  std::vector<uint32_t> indices;
};

struct Object {
  std::string kind, name;
  std::vector<TypedParam> typedParams;
  bool periodic = false;
  std::vector<float> points, velocities;
  std::string cubic; // empty: linear curves
  std::vector<int32_t> counts, indices;
  std::vector<Param> params;
  std::vector<std::pair<std::string, std::vector<int32_t>>> faceSets;
  std::vector<int32_t> creaseLengths, creaseIndices, cornerIndices;
  std::vector<float> creaseSharpnesses, cornerSharpnesses;
  double start = 1.0 / 24, step = 1.0 / 24;
  int samples = 0;           // 0: the archive's "samples"
  std::vector<double> times; // cyclic or acyclic stored times (empty: uniform)
  double cycle = 0;          // 0 with times: acyclic
  std::map<int, TopologySample> topology;
  std::vector<int> visible;
  std::vector<double> matrices; // a transform's, 16 a sample
  std::vector<int> inherits;
  std::string parent;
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

// Lists and values keep room for one element even when empty: the library takes a sample of no
// data as one not given, and an empty mesh or parameter is a sample of none.
template <class T> std::vector<T> withRoom(size_t n) {
  std::vector<T> out;
  out.reserve(n > 0 ? n : 1);
  out.resize(n);
  return out;
}

template <class T> std::vector<T> readList(std::istream &in) {
  size_t n = 0;
  in >> n;
  std::vector<T> out = withRoom<T>(n);
  for (T &v : out) in >> v;
  return out;
}

template <class V, int N> std::vector<V> asValues(const std::vector<float> &f) {
  std::vector<V> out = withRoom<V>(f.size() / N);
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

// A "typed" parameter, written at every sample.
struct TypedWriter {
  virtual ~TypedWriter() = default;
  virtual void set() = 0;
};

// Component i of values (laid out as the plain type pod) from its word.
template <class V>
void setComponent(std::vector<V> &values, AbcA::PlainOldDataType pod, size_t i, const std::string &word) {
  if constexpr (std::is_same_v<V, std::string>) {
    values[i] = word;
  } else {
    void *base = values.data();
    switch (pod) {
    case Alembic::Util::kBooleanPOD: static_cast<Alembic::Util::bool_t *>(base)[i] = std::stoi(word) != 0; break;
    case Alembic::Util::kUint8POD: static_cast<uint8_t *>(base)[i] = uint8_t(std::stoul(word)); break;
    case Alembic::Util::kInt8POD: static_cast<int8_t *>(base)[i] = int8_t(std::stol(word)); break;
    case Alembic::Util::kUint16POD: static_cast<uint16_t *>(base)[i] = uint16_t(std::stoul(word)); break;
    case Alembic::Util::kInt16POD: static_cast<int16_t *>(base)[i] = int16_t(std::stol(word)); break;
    case Alembic::Util::kUint32POD: static_cast<uint32_t *>(base)[i] = uint32_t(std::stoul(word)); break;
    case Alembic::Util::kInt32POD: static_cast<int32_t *>(base)[i] = int32_t(std::stol(word)); break;
    case Alembic::Util::kUint64POD: static_cast<uint64_t *>(base)[i] = uint64_t(std::stoull(word)); break;
    case Alembic::Util::kInt64POD: static_cast<int64_t *>(base)[i] = int64_t(std::stoll(word)); break;
    case Alembic::Util::kFloat16POD: static_cast<Imath::half *>(base)[i] = Imath::half(std::stof(word)); break;
    case Alembic::Util::kFloat32POD: static_cast<float *>(base)[i] = std::stof(word); break;
    case Alembic::Util::kFloat64POD: static_cast<double *>(base)[i] = std::stod(word); break;
    default: break;
    }
  }
}

template <class TRAITS> struct TypedParamWriter : TypedWriter {
  using GP = AbcG::OTypedGeomParam<TRAITS>;
  using V = typename TRAITS::value_type;
  GP param;
  std::vector<V> values;
  std::vector<uint32_t> indices;
  AbcG::GeometryScope scope;

  TypedParamWriter(Abc::OCompoundProperty parent, const TypedParam &p, const Abc::MetaData &md, uint32_t ts)
      : param(parent, p.name, !p.indices.empty(), scopeOf(p.scope), p.arrayExtent, md, ts), indices(p.indices),
        scope(scopeOf(p.scope)) {
    const size_t extent = TRAITS::dataType().getExtent();
    values.resize(p.words.size() / extent);
    for (size_t i = 0; i < values.size() * extent; ++i)
      setComponent(values, TRAITS::dataType().getPod(), i, p.words[i]);
  }
  void set() override {
    typename GP::prop_type::sample_type vals(values.data(), values.size());
    if (indices.empty())
      param.set(typename GP::Sample(vals, scope));
    else
      param.set(typename GP::Sample(vals, Abc::UInt32ArraySample(indices.data(), indices.size()), scope));
  }
};

using TypedFactory = std::unique_ptr<TypedWriter> (*)(Abc::OCompoundProperty, const TypedParam &, const Abc::MetaData &,
                                                      uint32_t);

template <class TRAITS>
std::unique_ptr<TypedWriter> makeTypedWriter(Abc::OCompoundProperty parent, const TypedParam &p,
                                             const Abc::MetaData &md, uint32_t ts) {
  return std::make_unique<TypedParamWriter<TRAITS>>(parent, p, md, ts);
}

const std::map<std::string, TypedFactory> &typedParamFactories() {
  static const std::map<std::string, TypedFactory> factories = {
      {"bool", makeTypedWriter<Abc::BooleanTPTraits>},  {"uchar", makeTypedWriter<Abc::Uint8TPTraits>},
      {"char", makeTypedWriter<Abc::Int8TPTraits>},     {"uint16", makeTypedWriter<Abc::Uint16TPTraits>},
      {"int16", makeTypedWriter<Abc::Int16TPTraits>},   {"uint32", makeTypedWriter<Abc::Uint32TPTraits>},
      {"int32", makeTypedWriter<Abc::Int32TPTraits>},   {"uint64", makeTypedWriter<Abc::Uint64TPTraits>},
      {"int64", makeTypedWriter<Abc::Int64TPTraits>},   {"half", makeTypedWriter<Abc::Float16TPTraits>},
      {"float", makeTypedWriter<Abc::Float32TPTraits>}, {"double", makeTypedWriter<Abc::Float64TPTraits>},
      {"string", makeTypedWriter<Abc::StringTPTraits>}, {"v2s", makeTypedWriter<Abc::V2sTPTraits>},
      {"v2i", makeTypedWriter<Abc::V2iTPTraits>},       {"v2f", makeTypedWriter<Abc::V2fTPTraits>},
      {"v2d", makeTypedWriter<Abc::V2dTPTraits>},       {"v3s", makeTypedWriter<Abc::V3sTPTraits>},
      {"v3i", makeTypedWriter<Abc::V3iTPTraits>},       {"v3f", makeTypedWriter<Abc::V3fTPTraits>},
      {"v3d", makeTypedWriter<Abc::V3dTPTraits>},       {"p2f", makeTypedWriter<Abc::P2fTPTraits>},
      {"p2d", makeTypedWriter<Abc::P2dTPTraits>},       {"p3f", makeTypedWriter<Abc::P3fTPTraits>},
      {"p3d", makeTypedWriter<Abc::P3dTPTraits>},       {"box3f", makeTypedWriter<Abc::Box3fTPTraits>},
      {"m33f", makeTypedWriter<Abc::M33fTPTraits>},     {"m44f", makeTypedWriter<Abc::M44fTPTraits>},
      {"m44d", makeTypedWriter<Abc::M44dTPTraits>},     {"quatf", makeTypedWriter<Abc::QuatfTPTraits>},
      {"quatd", makeTypedWriter<Abc::QuatdTPTraits>},   {"c3h", makeTypedWriter<Abc::C3hTPTraits>},
      {"c3f", makeTypedWriter<Abc::C3fTPTraits>},       {"c3c", makeTypedWriter<Abc::C3cTPTraits>},
      {"c4h", makeTypedWriter<Abc::C4hTPTraits>},       {"c4f", makeTypedWriter<Abc::C4fTPTraits>},
      {"c4c", makeTypedWriter<Abc::C4cTPTraits>},       {"n2f", makeTypedWriter<Abc::N2fTPTraits>},
      {"n2d", makeTypedWriter<Abc::N2dTPTraits>},       {"n3f", makeTypedWriter<Abc::N3fTPTraits>},
      {"n3d", makeTypedWriter<Abc::N3dTPTraits>}};
  return factories;
}

std::vector<std::unique_ptr<TypedWriter>> typedWriters(Abc::OCompoundProperty parent, const Object &o, uint32_t ts) {
  std::vector<std::unique_ptr<TypedWriter>> out;
  for (const TypedParam &p : o.typedParams) {
    std::string type = p.type;
    Abc::MetaData md;
    if (type.size() > 6 && type.compare(type.size() - 6, 6, "-notuv") == 0) {
      type.resize(type.size() - 6);
      md.set("notUV", "1");
    }
    const auto f = typedParamFactories().find(type);
    if (f == typedParamFactories().end()) throw std::runtime_error("unknown parameter type " + p.type);
    out.push_back(f->second(parent, p, md, ts));
  }
  return out;
}
struct Object;
Param atSample(const Object &o, const Param &p, int s);

// The arbitrary parameters of an object, written at every sample.
struct ArbParams {
  std::vector<std::unique_ptr<AbcG::OC3fGeomParam>> c3;
  std::vector<std::unique_ptr<AbcG::OC4fGeomParam>> c4;
  std::vector<std::unique_ptr<AbcG::OV2fGeomParam>> v2;
  std::vector<std::unique_ptr<AbcG::ON3fGeomParam>> n3;
  std::vector<std::unique_ptr<AbcG::OFloatGeomParam>> f1;
  std::vector<const Param *> c3p, c4p, v2p, n3p, f1p;
  std::vector<std::unique_ptr<TypedWriter>> typed;
  const Object &object;

  ArbParams(Abc::OCompoundProperty parent, const Object &o, uint32_t objectTs)
      : typed(typedWriters(parent, o, objectTs)), object(o) {
    for (const Param &p : o.params) {
      if (p.where != "arb") continue;
      const bool indexed = !p.indices.empty();
      const uint32_t ts = p.samples > 0 ? p.sampling : objectTs;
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
  // Sample s of every parameter that has one (a parameter of its own sampling stops at its
  // own count).
  void set(int s) {
    setAll<AbcG::OC3fGeomParam, C3f, 3>(c3, c3p, s);
    setAll<AbcG::OC4fGeomParam, C4f, 4>(c4, c4p, s);
    setAll<AbcG::OV2fGeomParam, V2f, 2>(v2, v2p, s);
    setAll<AbcG::ON3fGeomParam, V3f, 3>(n3, n3p, s);
    setAll<AbcG::OFloatGeomParam, float, 1>(f1, f1p, s);
    for (auto &t : typed) t->set();
  }
  template <class GP, class V, int N>
  void setAll(std::vector<std::unique_ptr<GP>> &params, const std::vector<const Param *> &from, int s) {
    for (size_t i = 0; i < params.size(); ++i) {
      if (from[i]->samples > 0 && s >= from[i]->samples) continue;
      Param p = atSample(object, *from[i], s);
      params[i]->set(ParamSample<GP, V, N>(p).sample);
    }
  }
};

// A parameter as sample s holds it: its values at that sample's topology, shifted by s / 4 when
// it has a sampling of its own.
Param atSample(const Object &o, const Param &p, int s) {
  auto topo = o.topology.find(s);
  if (topo != o.topology.end())
    for (const Param &q : topo->second.params)
      if (q.name == p.name && q.where == p.where) return q;
  Param out = p;
  if (p.samples > 0)
    for (float &v : out.values) v += float(s) * 0.25f;
  return out;
}

const Param *geomParam(const Object &o, const char *type) {
  for (const Param &p : o.params)
    if (p.where == "geom" && p.type == type) return &p;
  return nullptr;
}

std::vector<V3f> moved(const Object &o, int sample) {
  auto topo = o.topology.find(sample);
  std::vector<V3f> p = asValues<V3f, 3>(topo != o.topology.end() ? topo->second.points : o.points);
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

// The object's visibility, a value a sample, when it has one.
void writeVisibility(Abc::OObject object, const Object &o, uint32_t ts) {
  if (o.visible.empty()) return;
  AbcG::OVisibilityProperty visible = AbcG::CreateVisibilityProperty(object, ts);
  for (int v : o.visible) visible.set(int8_t(v));
}

// A polygon mesh or subdivision surface (which holds no normals) with its parameters and
// face sets.
template <class OBJECT>
void writeSurface(Abc::OObject parent, const Object &o, int samples, uint32_t ts,
                  const Abc::Int32ArraySample &firstCounts, const Abc::Int32ArraySample &firstIndices,
                  const Param *firstN, const Param *firstUV) {
  OBJECT surface(parent, o.name, ts);
  writeVisibility(surface, o, ts);
  auto &schema = surface.getSchema();
  ArbParams arb(schema.getArbGeomParams(), o, ts);
  for (int s = 0; s < samples; ++s) {
    const std::vector<V3f> p = moved(o, s);
    auto topo = o.topology.find(s);
    const bool own = topo != o.topology.end();
    const Abc::Int32ArraySample counts =
        own ? Abc::Int32ArraySample(topo->second.counts.data(), topo->second.counts.size()) : firstCounts;
    const Abc::Int32ArraySample indices =
        own ? Abc::Int32ArraySample(topo->second.indices.data(), topo->second.indices.size()) : firstIndices;
    Param nAt, uvAt;
    const Param *n = firstN ? (nAt = atSample(o, *firstN, s), &nAt) : nullptr;
    const Param *uv = firstUV ? (uvAt = atSample(o, *firstUV, s), &uvAt) : nullptr;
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
    arb.set(s);
  }
  writeFaceSets(schema, o, samples);
}

// A transform with its samples (the identity when it has none).
AbcG::OXform writeXform(Abc::OObject parent, const Object &o, int samples, uint32_t ts) {
  AbcG::OXform xform(parent, o.name, ts);
  writeVisibility(xform, o, ts);
  const int n = o.matrices.empty() ? samples : int(o.matrices.size() / 16);
  for (int s = 0; s < n; ++s) {
    AbcG::XformSample sample;
    if (!o.matrices.empty()) {
      Imath::M44d m;
      for (int k = 0; k < 16; ++k) m[k / 4][k % 4] = o.matrices[size_t(16 * s + k)];
      sample.setMatrix(m);
    }
    if (size_t(s) < o.inherits.size()) sample.setInheritsXforms(o.inherits[size_t(s)] != 0);
    xform.getSchema().set(sample);
  }
  return xform;
}

void write(Abc::OObject parent, const Object &o, int samples, uint32_t ts) {
  const Abc::Int32ArraySample counts(o.counts.data(), o.counts.size());
  const Abc::Int32ArraySample indices(o.indices.data(), o.indices.size());
  const Param *n = geomParam(o, "n3f");
  const Param *uv = geomParam(o, "v2f");
  const Param *width = geomParam(o, "f1");
  if (o.kind == "mesh") {
    writeSurface<AbcG::OPolyMesh>(parent, o, samples, ts, counts, indices, n, uv);
  } else if (o.kind == "subd") {
    writeSurface<AbcG::OSubD>(parent, o, samples, ts, counts, indices, nullptr, uv);
  } else if (o.kind == "curves") {
    AbcG::OCurves curves(parent, o.name, ts);
    writeVisibility(curves, o, ts);
    AbcG::OCurvesSchema &schema = curves.getSchema();
    ArbParams arb(schema.getArbGeomParams(), o, ts);
    for (int s = 0; s < samples; ++s) {
      const std::vector<V3f> p = moved(o, s);
      std::unique_ptr<ParamSample<AbcG::OV2fGeomParam, V2f, 2>> uvs;
      std::unique_ptr<ParamSample<AbcG::OFloatGeomParam, float, 1>> widths;
      AbcG::OCurvesSchema::Sample sample(Abc::P3fArraySample(p.data(), p.size()), counts,
                                         o.cubic.empty() ? AbcG::kLinear : AbcG::kCubic,
                                         o.periodic ? AbcG::kPeriodic : AbcG::kNonPeriodic);
      if (!o.cubic.empty()) sample.setBasis(basisOf(o.cubic));
      if (uv) sample.setUVs((uvs.reset(new ParamSample<AbcG::OV2fGeomParam, V2f, 2>(*uv)), uvs->sample));
      if (width)
        sample.setWidths((widths.reset(new ParamSample<AbcG::OFloatGeomParam, float, 1>(*width)), widths->sample));
      const std::vector<V3f> v = asValues<V3f, 3>(o.velocities);
      if (!v.empty()) sample.setVelocities(Abc::V3fArraySample(v.data(), v.size()));
      schema.set(sample);
      arb.set(s);
    }
  } else {
    AbcG::OPoints points(parent, o.name, ts);
    writeVisibility(points, o, ts);
    AbcG::OPointsSchema &schema = points.getSchema();
    ArbParams arb(schema.getArbGeomParams(), o, ts);
    std::vector<uint64_t> ids = withRoom<uint64_t>(o.points.size() / 3);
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
      arb.set(s);
    }
  }
}

// The sample at or below the time, the one at or above it and the fraction between them,
// snapped to one sample within 1e-4 of either (the blend a reader makes).
struct Interval {
  int64_t floor = 0, ceil = 0;
  double fraction = 0;
};
Interval intervalAt(double t, const AbcA::TimeSamplingPtr &ts, size_t numSamples) {
  const size_t n = numSamples ? numSamples : 1;
  Interval out;
  const auto floor = ts->getFloorIndex(t, n);
  out.floor = out.ceil = floor.first;
  if (std::fabs(t - floor.second) < 0.0001) return out;
  const auto ceil = ts->getCeilIndex(t, n);
  if (ceil.first == floor.first) return out;
  out.ceil = ceil.first;
  out.fraction = (t - floor.second) / (ceil.second - floor.second);
  if (std::fabs(1 - out.fraction) < 0.0001) out.floor = out.ceil, out.fraction = 0;
  return out;
}

// The transform of the object's ancestors at a time (each at its sample at or below the time
// after the snap above, blended value by value with the next one between two samples: right for
// samples that differ in their translation alone; the walk stops after one that does not
// inherit), row-major.
Imath::M44d worldAt(Abc::IObject object, double t) {
  Imath::M44d world;
  for (Abc::IObject p = object.getParent(); p.valid() && p.getParent().valid(); p = p.getParent()) {
    if (!AbcG::IXform::matches(p.getHeader())) continue;
    AbcG::IXform xform(p, Abc::kWrapExisting);
    AbcG::IXformSchema &schema = xform.getSchema();
    if (schema.getNumSamples() == 0) continue;
    const Interval at = intervalAt(t, schema.getTimeSampling(), schema.getNumSamples());
    AbcG::XformSample sample, next;
    schema.get(sample, Abc::ISampleSelector(at.floor));
    Imath::M44d m = sample.getMatrix();
    if (at.fraction != 0 && at.ceil != at.floor) {
      schema.get(next, Abc::ISampleSelector(at.ceil));
      const Imath::M44d b = next.getMatrix();
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m[r][c] = (1 - at.fraction) * m[r][c] + at.fraction * b[r][c];
    }
    world = world * m;
    if (!sample.getInheritsXforms()) break;
  }
  return world;
}

template <class SCHEMA> void printAt(Abc::IObject object, SCHEMA &schema, const std::vector<double> &times) {
  for (double t : times) {
    const Interval at = intervalAt(t, schema.getTimeSampling(), schema.getNumSamples());
    const Abc::ISampleSelector ss(t, Abc::ISampleSelector::kFloorIndex);
    const bool visible =
        AbcG::GetVisibility(object, ss) != AbcG::kVisibilityHidden && !AbcG::IsAncestorInvisible(object, ss);
    printf("at %s %.17g floor %lld ceil %lld fraction %.17g visible %d world", object.getFullName().c_str(), t,
           (long long)at.floor, (long long)at.ceil, at.fraction, visible ? 1 : 0);
    const Imath::M44d m = worldAt(object, t);
    for (int k = 0; k < 16; ++k) printf(" %.17g", m[k / 4][k % 4]);
    printf("\n");
    Abc::ICompoundProperty arb = schema.getArbGeomParams();
    for (size_t i = 0; arb.valid() && i < arb.getNumProperties(); ++i) {
      const AbcA::PropertyHeader &h = arb.getPropertyHeader(i);
      Abc::IArrayProperty values = h.isCompound()
                                       ? Abc::IArrayProperty(Abc::ICompoundProperty(arb, h.getName()), ".vals")
                                       : Abc::IArrayProperty(arb, h.getName());
      const Interval p = intervalAt(t, values.getTimeSampling(), values.getNumSamples());
      printf("param %s %.17g %s floor %lld ceil %lld fraction %.17g\n", object.getFullName().c_str(), t,
             h.getName().c_str(), (long long)p.floor, (long long)p.ceil, p.fraction);
    }
  }
}

void readBack(Abc::IObject object, const std::vector<double> &times) {
  const AbcA::ObjectHeader &h = object.getHeader();
  if (AbcG::IPolyMesh::matches(h)) {
    AbcG::IPolyMesh o(object, Abc::kWrapExisting);
    printAt(object, o.getSchema(), times);
  } else if (AbcG::ISubD::matches(h)) {
    AbcG::ISubD o(object, Abc::kWrapExisting);
    printAt(object, o.getSchema(), times);
  } else if (AbcG::ICurves::matches(h)) {
    AbcG::ICurves o(object, Abc::kWrapExisting);
    printAt(object, o.getSchema(), times);
  } else if (AbcG::IPoints::matches(h)) {
    AbcG::IPoints o(object, Abc::kWrapExisting);
    printAt(object, o.getSchema(), times);
  }
  for (size_t i = 0; i < object.getNumChildren(); ++i) readBack(object.getChild(i), times);
}

// A uniform sampling without stored times, else a cyclic one (of a cycle) or an acyclic one.
uint32_t addSampling(Abc::OArchive &archive, double start, double step, const std::vector<double> &times,
                     double cycle) {
  if (times.empty()) return archive.addTimeSampling(AbcA::TimeSampling(step, start));
  if (cycle > 0)
    return archive.addTimeSampling(AbcA::TimeSampling(AbcA::TimeSamplingType(uint32_t(times.size()), cycle), times));
  return archive.addTimeSampling(AbcA::TimeSampling(AbcA::TimeSamplingType(AbcA::TimeSamplingType::kAcyclic), times));
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && std::string(argv[1]) == "--read") {
    std::vector<double> times;
    for (int i = 3; i < argc; ++i) times.push_back(std::strtod(argv[i], nullptr));
    Abc::IArchive archive(Alembic::AbcCoreOgawa::ReadArchive(), argv[2]);
    readBack(archive.getTop(), times);
    return 0;
  }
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
    } else if (word == "typed") {
      TypedParam p;
      in >> p.name >> p.type >> p.scope >> p.arrayExtent;
      p.words = readList<std::string>(in);
      p.indices = readList<uint32_t>(in);
      objects.back().typedParams.push_back(p);
    } else if (word == "periodic") {
      objects.back().periodic = true;
    } else if (word == "cyclic") {
      in >> objects.back().cycle;
      objects.back().times = readList<double>(in);
      in >> objects.back().samples;
    } else if (word == "acyclic") {
      objects.back().times = readList<double>(in);
      objects.back().samples = int(objects.back().times.size());
    } else if (word == "paramtimes") {
      Param &p = objects.back().params.back();
      in >> p.start >> p.step >> p.samples;
    } else if (word == "paramcyclic") {
      Param &p = objects.back().params.back();
      in >> p.cycle;
      p.times = readList<double>(in);
      in >> p.samples;
    } else if (word == "paramacyclic") {
      Param &p = objects.back().params.back();
      p.times = readList<double>(in);
      p.samples = int(p.times.size());
    } else if (word == "topology") {
      int s = 0;
      in >> s;
      TopologySample &t = objects.back().topology[s];
      t.points = readList<float>(in);
      t.counts = readList<int32_t>(in);
      t.indices = readList<int32_t>(in);
    } else if (word == "topoparam") {
      int s = 0;
      Param p;
      in >> s >> p.where >> p.name >> p.type >> p.scope;
      p.values = readList<float>(in);
      p.indices = readList<uint32_t>(in);
      objects.back().topology[s].params.push_back(p);
    } else if (word == "visible") {
      objects.back().visible = readList<int>(in);
    } else if (word == "matrix") {
      objects.back().matrices = readList<double>(in);
    } else if (word == "inherits") {
      objects.back().inherits = readList<int>(in);
    } else if (word == "parent") {
      in >> objects.back().parent;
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
  std::map<std::string, Abc::OObject> xforms;
  for (Object &o : objects) {
    const uint32_t ts = addSampling(archive, o.start, o.step, o.times, o.cycle);
    for (Param &p : o.params)
      if (p.samples > 0) p.sampling = addSampling(archive, p.start, p.step, p.times, p.cycle);
    Abc::OObject parent = archive.getTop();
    if (!o.parent.empty()) {
      auto found = xforms.find(o.parent);
      if (found == xforms.end()) {
        fprintf(stderr, "no transform \"%s\" before \"%s\"\n", o.parent.c_str(), o.name.c_str());
        return 2;
      }
      parent = found->second;
    }
    const int n = o.samples > 0 ? o.samples : samples;
    if (o.kind == "xform")
      xforms[o.name] = writeXform(parent, o, n, ts);
    else
      write(parent, o, n, ts);
  }
  return 0;
}
