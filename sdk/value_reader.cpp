#include "sdk/value_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "sdk/sdk_abi.h"

namespace Kelo {

static_assert(std::endian::native == std::endian::little, "the word arrays are little-endian");

namespace {

// Lists nest; a corrupt array must not nest deep enough to exhaust the stack.
constexpr int kMaxDepth = 256;

} // namespace

ValueReader::ValueReader(KeloRenderer *renderer, const int32_t *words)
    : renderer_(renderer), cursor_(words), end_(nullptr), bounded_(false) {}

ValueReader::ValueReader(KeloRenderer *renderer, const int32_t *words, size_t wordCount)
    : renderer_(renderer), cursor_(words), end_(words + wordCount), bounded_(true) {}

size_t ValueReader::remaining() const {
  return !bounded_ ? std::numeric_limits<size_t>::max() : static_cast<size_t>(end_ - cursor_);
}

bool ValueReader::take(size_t words, const int32_t *&start) {
  if (failed_ || words > remaining()) {
    failed_ = true;
    if (bounded_) cursor_ = end_;
    return false;
  }
  start = cursor_;
  cursor_ += words;
  return true;
}

template <typename T> bool ValueReader::readRange(std::vector<T> &out, size_t wordsPerElement) {
  const int32_t *p;
  if (!take(1, p)) return false;
  const uint64_t count = static_cast<uint32_t>(*p);
  const uint64_t words = count * wordsPerElement;
  if (words > remaining()) {
    failed_ = true;
    cursor_ = end_;
    return false;
  }
  take(static_cast<size_t>(words), p);
  out.resize(static_cast<size_t>(count));
  if (count != 0) std::memcpy(static_cast<void *>(out.data()), p, static_cast<size_t>(words) * 4);
  return true;
}

bool ValueReader::readElements(std::vector<Value> &out, int depth) {
  const int32_t *p;
  if (!take(1, p)) return false;
  const uint32_t count = static_cast<uint32_t>(*p);
  out.clear();
  // Each element takes at least two words; an absurd count must not reserve
  // more than the array could hold.
  out.reserve(std::min<size_t>(count, remaining() / 2));
  for (uint32_t i = 0; i < count; ++i) {
    out.push_back(readValueAt(depth + 1));
    if (failed_) return false;
  }
  return true;
}

Value ValueReader::readValue() { return readValueAt(0); }

Value ValueReader::readValueAt(int depth) {
  if (depth > kMaxDepth) failed_ = true;
  const int32_t *p;
  if (!take(1, p)) return Value();
  const int32_t code = *p;
  // Fixed float payloads are copied whole into their records.
  auto record = [&](auto &dst, size_t n) {
    static_assert(std::is_trivially_copyable_v<std::remove_reference_t<decltype(dst)>>);
    if (!take(n, p)) return false;
    std::memcpy(static_cast<void *>(&dst), p, n * 4);
    return true;
  };
  switch (code) {
  case KELO_SDK_TYPE_INT:
    if (!take(1, p)) return Value();
    return Value(static_cast<int32_t>(*p));
  case KELO_SDK_TYPE_FLOAT: {
    float f;
    return record(f, 1) ? Value(f) : Value();
  }
  case KELO_SDK_TYPE_BOOL:
    if (!take(1, p)) return Value();
    return Value(*p != 0);
  case KELO_SDK_TYPE_VECTOR: {
    Vector v;
    return record(v, 3) ? Value(v) : Value();
  }
  case KELO_SDK_TYPE_COLOR: {
    Color c;
    return record(c, 3) ? Value(c) : Value();
  }
  case KELO_SDK_TYPE_ACOLOR: {
    AColor c;
    return record(c, 4) ? Value(c) : Value();
  }
  case KELO_SDK_TYPE_MATRIX: {
    Matrix m;
    return record(m, 9) ? Value(m) : Value();
  }
  case KELO_SDK_TYPE_TRANSFORM: {
    Transform t;
    return record(t, 12) ? Value(t) : Value();
  }
  case KELO_SDK_TYPE_STRING: {
    if (!take(1, p)) return Value();
    const size_t n = static_cast<uint32_t>(*p);
    const size_t textWords = (n + 3) / 4;
    // Strings take n / 4 + 1 words, so that a text whose length is a
    // multiple of four still ends with a zero word; the writer agrees. The
    // last array word may be missing at the very end of an array.
    if (textWords > remaining()) {
      failed_ = true;
      cursor_ = end_;
      return Value();
    }
    std::string text(reinterpret_cast<const char *>(cursor_), n);
    cursor_ += std::min(n / 4 + 1, remaining());
    return Value(std::move(text));
  }
  case KELO_SDK_TYPE_PLUGIN:
  case 11:
  case 13:
  case 14:
  case 16:
  case 17:
    if (!take(1, p)) return Value();
    return Value::makePlugin(static_cast<int64_t>(*p), renderer_);
  case KELO_SDK_TYPE_LIST: {
    std::vector<Value> list;
    if (!readElements(list, depth)) return Value();
    return Value(std::move(list));
  }
  case KELO_SDK_TYPE_INT_LIST: {
    std::vector<int32_t> list;
    return readRange(list, 1) ? Value(std::move(list)) : Value();
  }
  case KELO_SDK_TYPE_FLOAT_LIST: {
    std::vector<float> list;
    return readRange(list, 1) ? Value(std::move(list)) : Value();
  }
  case KELO_SDK_TYPE_VECTOR_LIST: {
    std::vector<Vector> list;
    return readRange(list, 3) ? Value(std::move(list)) : Value();
  }
  case KELO_SDK_TYPE_COLOR_LIST: {
    std::vector<Color> list;
    return readRange(list, 3) ? Value(std::move(list)) : Value();
  }
  default:
    // Unknown codes (2, 15, ...): only the word after the code is skipped.
    take(1, p);
    return Value();
  }
}

bool ValueReader::readValueList(std::vector<Value> &out) {
  const int32_t *p;
  if (!take(1, p) || *p != KELO_SDK_TYPE_LIST) return false;
  return readElements(out, 0);
}

} // namespace Kelo
