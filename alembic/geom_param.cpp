/*
 * Recognises, describes and opens geometry parameters in both stored forms. For an array the type
 * comes from the property header; for an indexed compound it comes from metadata text, which is
 * parsed strictly and may be missing. openGeomParam() builds on the same lookups by name and keeps
 * just value and index properties of a usable form, so an absent or unusable part shows as a null
 * pointer and not as an error.
 */
#include "alembic/geom_param.h"

#include <charconv>
#include <cstring>

namespace KAlembic {

using KUtils::ErrorChain;

namespace {

// The whole text must be one decimal number: "", " 3", "+3" and "3x" all fail. out may have been
// written even so ("3x" leaves 3), so use it after a true result alone.
bool parseInt(const std::string &text, long &out) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

} // namespace

bool matchesGeomParam(const PropertyHeader &header, const TypeKind &kind, Matching matching) {
  const bool strict = matching == Matching::Strict;
  // A float32 array of extent 3 thus matches the plain float32 kind of extent 1 when relaxed, but
  // not when strict.
  const bool compareExtent = strict || kind.hasInterpretation();
  if (header.isCompound()) {
    if (header.metaData.get("podName") != podName(kind.pod)) return false;
    if (compareExtent) {
      long extent = 0;
      if (!parseInt(header.metaData.get("podExtent"), extent) || extent != kind.extent) return false;
    }
  } else if (header.isArray()) {
    if (header.dataType.pod != kind.pod) return false;
    if (compareExtent && header.dataType.extent != kind.extent) return false;
  } else {
    return false;
  }
  return !strict || header.interpretation() == kind.interpretation;
}

int geomParamExtent(const PropertyHeader &header) {
  if (header.isArray()) return header.dataType.extent;
  long extent = 0;
  // The bounds are those of an extent stored in a byte, 1 to 255, so "0", "-1" and "300" all give
  // 0.
  return header.isCompound() && parseInt(header.metaData.get("podExtent"), extent) && extent > 0 && extent < 256
             ? int(extent)
             : 0;
}

int geomParamArrayExtent(const PropertyHeader &header) {
  long extent = 0;
  // Anything up to 1 counts as one value an element, and the upper bound keeps the cast to int
  // exact.
  return parseInt(header.metaData.get("arrayExtent"), extent) && extent > 1 && extent < (1L << 30) ? int(extent) : 1;
}

// For example float32_t, extent 2, interpretation "vector" and arrayExtent "4" give "float32_t x 2
// (vector) [4]"; extents of 1 or less are left out.
std::string geomParamTypeName(const PropertyHeader &header) {
  std::string name = header.isCompound() ? header.metaData.get("podName") : podName(header.dataType.pod);
  if (name.empty()) name = "values of no stated type";
  const int extent = geomParamExtent(header);
  if (extent > 1) name += " x " + std::to_string(extent);
  const std::string interpretation = header.interpretation();
  if (!interpretation.empty()) name += " (" + interpretation + ")";
  const int array = geomParamArrayExtent(header);
  if (array > 1) name += " [" + std::to_string(array) + "]";
  return name;
}

GeomScope geomScope(const MetaData &metaData) {
  const std::string scope = metaData.get("geoScope");
  if (scope == "con") return GeomScope::Constant;
  if (scope == "uni") return GeomScope::Uniform;
  if (scope == "var") return GeomScope::Varying;
  if (scope == "vtx") return GeomScope::Vertex;
  if (scope == "fvr") return GeomScope::FaceVarying;
  return GeomScope::Unknown;
}

const char *geomScopeName(GeomScope scope) {
  switch (scope) {
  case GeomScope::Constant: return "constant";
  case GeomScope::Uniform: return "uniform";
  case GeomScope::Varying: return "varying";
  case GeomScope::Vertex: return "vertex";
  case GeomScope::FaceVarying: return "facevarying";
  default: return nullptr;
  }
}

// With one value sample and ten index samples this is ten, so a reader must clamp the index for
// each property separately.
uint64_t GeomParam::numSamples() const {
  uint64_t n = values ? values->numSamples() : 0;
  if (indices && indices->numSamples() > n) n = indices->numSamples();
  return n;
}

ErrorChain getSampledProperty(const CompoundPropertyReader &parent, std::string_view name,
                              std::shared_ptr<const SampledPropertyReader> &out) {
  out.reset();
  const long i = parent.propertyIndex(name);
  if (i < 0 || parent.propertyHeader(size_t(i)).isCompound()) return {};
  return parent.getSampled(size_t(i), out);
}

ErrorChain getCompoundProperty(const CompoundPropertyReader &parent, std::string_view name,
                               std::shared_ptr<const CompoundPropertyReader> &out) {
  out.reset();
  const long i = parent.propertyIndex(name);
  if (i < 0 || !parent.propertyHeader(size_t(i)).isCompound()) return {};
  return parent.getCompound(size_t(i), out);
}

ErrorChain openGeomParam(const CompoundPropertyReader &parent, std::string_view name, GeomParam &out) {
  out = GeomParam();
  const long i = parent.propertyIndex(name);
  if (i < 0) return {};
  out.header = parent.propertyHeader(size_t(i));
  if (out.header.isArray()) return parent.getSampled(size_t(i), out.values);
  // A scalar leaves its header filled in but values null, so valid() is false; a caller that wants
  // the scalar fetches it itself.
  if (out.header.isScalar()) return {};
  std::shared_ptr<const CompoundPropertyReader> compound;
  ErrorChain error = parent.getCompound(size_t(i), compound);
  if (error.isError()) return error;
  // Set before the parts are read, so a compound without ".vals" still reports itself as indexed.
  out.indexed = true;
  error = getSampledProperty(*compound, ".vals", out.values);
  if (error.isError()) return error;
  error = getSampledProperty(*compound, ".indices", out.indices);
  if (error.isError()) return error;
  // Indices that are not uint32 cannot index anything.
  if (out.indices &&
      !(out.indices->header().isArray() && out.indices->header().dataType == DataType{PodType::Uint32, 1}))
    out.indices.reset();
  // Dropping values that are not an array lets valid() promise an array property to users of an
  // opened parameter.
  if (out.values && !out.values->header().isArray()) out.values.reset();
  return {};
}

} // namespace KAlembic
