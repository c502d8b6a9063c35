#pragma once

// Writing JSON text: strings (UTF-8 kept, other bytes escaped), numbers in their shortest
// round-trip form (non-finite ones as the strings "NaN", "Infinity", "-Infinity"), digests
// as hex and property values by their stored type.

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>

#include "alembic/archive_reader.h"

namespace KAlembic {

void appendString(std::string &out, std::string_view text);
// UTF-32 code units as a JSON string.
void appendWideString(std::string &out, std::string_view units);
void appendDigest(std::string &out, const Digest16 &digest);
// Keys sorted.
void appendMetaData(std::string &out, const MetaData &metaData);
// Value v of a sample, as JSON.
void appendValue(std::string &out, const Sample &sample, uint64_t v);
// Element e: one value, or a list of extent values.
void appendElement(std::string &out, const Sample &sample, uint64_t e);
// Every element of a sample as a list.
void appendElements(std::string &out, const Sample &sample);

// A header can repeat one stored sample millions of times, so an archive of a megabyte can
// ask for a listing of terabytes: a listing that has grown past this size is refused.
constexpr size_t kMaxListingBytes = size_t(1) << 28;
KUtils::ErrorChain checkListingSize(const std::string &out);

template <class T> void appendNumber(std::string &out, T value) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(value)) return void(out += "\"NaN\"");
    if (std::isinf(value)) return void(out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"");
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

} // namespace KAlembic
