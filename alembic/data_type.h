#pragma once

// The plain data types of Alembic properties, and a data type as a type with an extent (the
// number of values that make one element: 3 for a point, 16 for a matrix).

#include <cstddef>
#include <cstdint>

namespace KAlembic {

// Numbered as they are stored in property headers.
enum class PodType : uint8_t {
  Bool = 0,
  Uint8,
  Int8,
  Uint16,
  Int16,
  Uint32,
  Int32,
  Uint64,
  Int64,
  Float16,
  Float32,
  Float64,
  String,
  Wstring,
  Unknown = 127,
};

// Bytes of one value; 0 for the string types, whose values have no fixed size. Wide strings
// are stored as 32-bit code points, each string ended by a zero one.
size_t podSize(PodType pod);
// "float32_t", "string" ... as the library names them; "unknown" for Unknown.
const char *podName(PodType pod);
bool isStringPod(PodType pod);

struct DataType {
  PodType pod = PodType::Unknown;
  uint8_t extent = 1;

  bool operator==(const DataType &o) const { return pod == o.pod && extent == o.extent; }
};

// IEEE half to float, for the float16 values of colour and scalar parameters.
float halfToFloat(uint16_t bits);

} // namespace KAlembic
