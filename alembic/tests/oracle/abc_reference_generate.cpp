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
// A test program built against the library's source; nothing of it reaches a deliverable.

#include <Alembic/AbcCoreOgawa/All.h>
#include <Alembic/AbcGeom/All.h>

#include <cstdio>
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

// The arbitrary parameters of an object, written at every sample.
struct ArbParams {
  std::vector<std::unique_ptr<AbcG::OC3fGeomParam>> c3;
  std::vector<std::unique_ptr<AbcG::OC4fGeomParam>> c4;
  std::vector<std::unique_ptr<AbcG::OV2fGeomParam>> v2;
  std::vector<std::unique_ptr<AbcG::ON3fGeomParam>> n3;
  std::vector<std::unique_ptr<AbcG::OFloatGeomParam>> f1;
  std::vector<const Param *> c3p, c4p, v2p, n3p, f1p;
  std::vector<std::unique_ptr<TypedWriter>> typed;

  ArbParams(Abc::OCompoundProperty parent, const Object &o, uint32_t ts) : typed(typedWriters(parent, o, ts)) {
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
    for (auto &t : typed) t->set();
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
                                         o.cubic.empty() ? AbcG::kLinear : AbcG::kCubic,
                                         o.periodic ? AbcG::kPeriodic : AbcG::kNonPeriodic);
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
    } else if (word == "typed") {
      TypedParam p;
      in >> p.name >> p.type >> p.scope >> p.arrayExtent;
      p.words = readList<std::string>(in);
      p.indices = readList<uint32_t>(in);
      objects.back().typedParams.push_back(p);
    } else if (word == "periodic") {
      objects.back().periodic = true;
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
