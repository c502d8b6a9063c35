/*
 * Maps the plain types to byte sizes and names and widens half floats, all without state.
 */
#include "alembic/data_type.h"

#include <Imath/half.h>

namespace KAlembic {

size_t podSize(PodType pod) {
  switch (pod) {
  case PodType::Bool:
  case PodType::Uint8:
  case PodType::Int8: return 1;
  case PodType::Uint16:
  case PodType::Int16:
  case PodType::Float16: return 2;
  case PodType::Uint32:
  case PodType::Int32:
  case PodType::Float32: return 4;
  case PodType::Uint64:
  case PodType::Int64:
  case PodType::Float64: return 8;
  // Strings, wide strings and Unknown land here, as does any stored number outside the enum, so a
  // caller must expect 0 before dividing by the size.
  default: return 0;
  }
}

const char *podName(PodType pod) {
  switch (pod) {
  case PodType::Bool: return "bool_t";
  case PodType::Uint8: return "uint8_t";
  case PodType::Int8: return "int8_t";
  case PodType::Uint16: return "uint16_t";
  case PodType::Int16: return "int16_t";
  case PodType::Uint32: return "uint32_t";
  case PodType::Int32: return "int32_t";
  case PodType::Uint64: return "uint64_t";
  case PodType::Int64: return "int64_t";
  case PodType::Float16: return "float16_t";
  case PodType::Float32: return "float32_t";
  case PodType::Float64: return "float64_t";
  case PodType::String: return "string";
  case PodType::Wstring: return "wstring";
  default: return "unknown";
  }
}

bool isStringPod(PodType pod) { return pod == PodType::String || pod == PodType::Wstring; }

float halfToFloat(uint16_t bits) {
  Imath::half h;
  // The bits are set as a pattern, not converted as a number: 0x3C00 gives 1.0, while converting
  // it would give 15360.0.
  h.setBits(bits);
  return float(h);
}

} // namespace KAlembic
