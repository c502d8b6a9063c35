/*
 * Parses a binary JSON stream into a tree of BJsonValue nodes and gives typed access to them.
 * parse checks the leading mark, then readValue descends recursively by token byte, drawing its
 * input through readBytes, which keeps `remaining` in step with the stream. The document owns the
 * nodes in `values`, while arrays and maps hold plain pointers to them, so a tree is valid until
 * the next clear or parse. Strings can be defined under an id and referenced later, which makes
 * the order of reading significant. Damaged content throws FileFormatError; a stream lacking the
 * mark makes parse return false.
 */
#include "meshimport/geo/bjson_document.h"

#include <cmath>
#include <cstring>

#include "meshimport/file_format_interface.h"

namespace KUtils {

namespace {

constexpr uint8_t kMagic = 0x7F;
constexpr uint8_t kMark[4] = {0x4E, 0x53, 0x4A, 0x62}; // "NSJb"
constexpr uint8_t kDefineString = 0x2B;
constexpr uint8_t kUndefineString = 0x2D;

// The copy avoids misaligned access, as p may point anywhere in a byte buffer. Bytes are taken in
// host order without swapping.
template <typename T> T load(const uint8_t *p) {
  T v;
  memcpy(&v, p, sizeof(T));
  return v;
}

// Truncation toward zero that stays defined for values no integer holds.
int64_t truncateToInt64(double d) {
  // NaN compares false against both limits and would otherwise reach the cast, which is undefined
  // for it.
  if (std::isnan(d)) return 0;
  // The limit is 2^63, one more than INT64_MAX, because INT64_MAX itself has no exact double;
  // hence >= and not >.
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return int64_t(d);
}

bool isFloatKind(uint8_t kind) {
  return kind == BJsonValue::HALF || kind == BJsonValue::FLOAT32 || kind == BJsonValue::FLOAT64;
}

} // namespace

// --- values ---------------------------------------------------------------------------

int BJsonValue::elementSize(uint8_t kind) {
  // A result of 0 means "not a fixed-size scalar". readValue relies on that both to recognise
  // scalar tokens and to refuse unknown element kinds.
  switch (kind) {
  case BOOL: // unpacked to one byte each
  case INT8:
  case UINT8: return 1;
  case INT16:
  case HALF:
  case UINT16: return 2;
  case INT32:
  case FLOAT32: return 4;
  case INT64:
  case FLOAT64: return 8;
  default: return 0;
  }
}

float BJsonValue::halfToFloat(uint16_t half) {
  const uint32_t sign = uint32_t(half >> 15) << 31;
  const uint32_t exponent = (half >> 10) & 0x1F;
  const uint32_t mantissa = half & 0x3FF;
  // Exponents are rebased from 15 to 127, a difference of 112, and the 10-bit mantissa moves up 13
  // places to fill 23. For example 0x3C00 has exponent 15, which becomes 127 and gives 1.0; 0xC000
  // gives -2.0. Exponent 31 stays infinity or NaN.
  uint32_t bits;
  if (exponent == 0)
    bits = sign; // subnormal halves are not kept
  else if (exponent == 31)
    bits = sign | (255u << 23) | (mantissa << 13);
  else
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

const BJsonValue &BJsonValue::null() {
  // One shared value stands for everything absent, so at and member can return references and
  // lookups can be chained without pointer checks.
  static const BJsonValue value;
  return value;
}

int64_t BJsonValue::asInt64Truncated(uint8_t kind, const uint8_t *p) {
  // Unsigned kinds are loaded as such, so a UINT8 of 200 stays 200 and does not become -56.
  // Floating kinds are cut toward zero: -2.7 gives -2.
  switch (kind) {
  case BOOL:
  case INT8: return load<int8_t>(p);
  case INT16: return load<int16_t>(p);
  case INT32: return load<int32_t>(p);
  case INT64: return load<int64_t>(p);
  case HALF: return truncateToInt64(halfToFloat(load<uint16_t>(p)));
  case FLOAT32: return truncateToInt64(load<float>(p));
  case FLOAT64: return truncateToInt64(load<double>(p));
  case UINT8: return load<uint8_t>(p);
  case UINT16: return load<uint16_t>(p);
  default: return 0;
  }
}

// Held to the range (floats truncated first): a 64-bit index of 2^32 + 2 must stay past
// every table rather than wrap to 2, so that the range check of its reader refuses it.
int32_t BJsonValue::intOf(uint8_t kind, const uint8_t *p) {
  const int64_t v = asInt64Truncated(kind, p);
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}

float BJsonValue::floatOf(uint8_t kind, const uint8_t *p) {
  switch (kind) {
  case HALF: return halfToFloat(load<uint16_t>(p));
  case FLOAT32: return load<float>(p);
  case FLOAT64: return float(load<double>(p));
  // Integers pass through int64, then round to the nearest float, so 16777217 becomes 16777216.
  default: return float(asInt64Truncated(kind, p));
  }
}

bool BJsonValue::boolOf(uint8_t kind, const uint8_t *p) {
  // Floating kinds are compared before any truncation; otherwise 0.5 would count as false.
  return isFloatKind(kind) ? floatOf(kind, p) != 0.0f : asInt64Truncated(kind, p) != 0;
}

int64_t BJsonValue::size() const {
  if (kind == ARRAY) return int64_t(elements.size());
  // Counts elements, not bytes: 12 bytes of INT32 are 3 elements. Testing the element size first
  // avoids a division by zero.
  if (kind == UNIFORM && elementSize(elementKind) > 0) return int64_t(bytes.size()) / elementSize(elementKind);
  return 0;
}

const BJsonValue &BJsonValue::at(int64_t i) const {
  // Uniform arrays yield null() here, since they have no nodes per element; the element accessors
  // below serve both array forms.
  return kind == ARRAY && i >= 0 && i < int64_t(elements.size()) ? *elements[size_t(i)] : null();
}

const BJsonValue &BJsonValue::member(const char *name) const {
  if (kind == MAP)
    for (const auto &entry : entries)
      if (entry.first == name) return *entry.second;
  return null();
}

std::string_view BJsonValue::text() const {
  // The view points into the string held by this node and must not outlive it. A non-string and an
  // empty string look the same to the caller.
  return kind == STRING && string ? std::string_view(*string) : std::string_view();
}

const uint8_t *BJsonValue::uniformElement(int64_t i) const {
  const int64_t n = size();
  // Unlike at, which answers a bad index with null(), this throws, so the element accessors treat
  // a bad index differently for the two array forms.
  if (i < 0 || i >= n)
    throw FileFormatError("Element %lld read past a uniform array of %lld", static_cast<long long>(i),
                          static_cast<long long>(n));
  return &bytes[size_t(i) * size_t(elementSize(elementKind))];
}

int32_t BJsonValue::elementInt(int64_t i) const {
  if (kind == ARRAY) return at(i).asInt();
  if (kind != UNIFORM) return 0;
  return intOf(elementKind, uniformElement(i));
}

int64_t BJsonValue::elementInt64(int64_t i) const {
  if (kind == ARRAY) return at(i).asInt64();
  return kind == UNIFORM ? asInt64Truncated(elementKind, uniformElement(i)) : 0;
}

float BJsonValue::elementFloat(int64_t i) const {
  if (kind == ARRAY) return at(i).asFloat();
  return kind == UNIFORM ? floatOf(elementKind, uniformElement(i)) : 0.0f;
}

bool BJsonValue::elementBool(int64_t i) const {
  // Without this test an empty uniform array would throw in uniformElement instead of reading as
  // false.
  if (size() == 0) return false;
  if (kind == ARRAY) return at(i).asBool();
  return kind == UNIFORM && boolOf(elementKind, uniformElement(i));
}

// --- document -------------------------------------------------------------------------

void BJsonDocument::clear() {
  values.clear();
  strings.clear();
  root = nullptr;
}

void BJsonDocument::undefineString(int64_t id) {
  const auto it = strings.find(id);
  if (it == strings.end()) return;
  // Drops the front definition, the one findString returns, and brings back the next one if there
  // is any. Erasing the emptied entry is what lets findString call front() unchecked. Removing an
  // unknown id does nothing.
  it->second.pop_front();
  if (it->second.empty()) strings.erase(it);
}

std::shared_ptr<const std::string> BJsonDocument::findString(int64_t id) const {
  const auto it = strings.find(id);
  // An empty text would stand in for a key or a name the document lost.
  if (it == strings.end())
    throw FileFormatError("The string id %lld is used but not defined", static_cast<long long>(id));
  return it->second.front();
}

BJsonValue *BJsonDocument::newValue() {
  // Nodes point at each other by address, so `values` has to be a container whose emplace_back
  // leaves earlier elements where they are.
  values.emplace_back();
  return &values.back();
}

void BJsonDocument::readBytes(void *data, uint64_t length) {
  if (length > remaining) throw FileFormatError("Unexpected end of file");
  char *out = static_cast<char *>(data);
  while (length > 0) {
    // The stream's read takes an int count, so large blocks are split at 1 GiB: 2.5 GiB take three
    // reads.
    const int chunk = length > (1u << 30) ? (1 << 30) : int(length);
    int got = 0;
    if (input->read(out, chunk, &got) != 0 || got != chunk) throw FileFormatError("Unexpected end of file");
    out += chunk;
    length -= uint64_t(chunk);
    remaining -= uint64_t(chunk);
  }
}

uint8_t BJsonDocument::readByte() {
  uint8_t b = 0;
  readBytes(&b, 1);
  return b;
}

uint64_t BJsonDocument::readLength() {
  const uint8_t first = readByte();
  // Values up to 0xF0 are the length itself; 0xF2, 0xF4 and 0xF8 announce 2, 4 or 8 length bytes.
  // On a little-endian host F2 2C 01 gives 300. Other first bytes, such as 0xF1, give 0.
  if (first <= 0xF0) return first;
  uint8_t b[8] = {};
  switch (first) {
  case 0xF2: readBytes(b, 2); return load<uint16_t>(b);
  case 0xF4: readBytes(b, 4); return load<uint32_t>(b);
  case 0xF8: readBytes(b, 8); return load<uint64_t>(b);
  default: return 0;
  }
}

std::string BJsonDocument::readString() {
  const uint64_t n = readLength();
  // readBytes would refuse this too, but only after the string had been allocated.
  if (n > remaining)
    throw FileFormatError("A string of %llu bytes is longer than the %llu bytes left",
                          static_cast<unsigned long long>(n), static_cast<unsigned long long>(remaining));
  std::string text(size_t(n), '\0');
  readBytes(text.data(), n);
  return text;
}

BJsonValue *BJsonDocument::readValue(int token, int depth) {
  // Each nested array or map costs a stack frame, so the depth is bounded before the stack can run
  // out.
  if (depth > kMaxDepth) throw FileFormatError("The document nests deeper than %d levels", kMaxDepth);
  // Callers that had to look at the byte themselves, to spot an end marker, pass it in; -1 asks
  // for the next byte of the stream.
  if (token < 0) token = readByte();
  // String definitions and removals may precede a value. They produce no node, so they are worked
  // off until another token turns up.
  while (token == kDefineString || token == kUndefineString) {
    const int64_t id = int64_t(readLength());
    if (token == kDefineString)
      defineString(id, readString());
    else
      undefineString(id);
    token = readByte();
  }
  const int scalarBytes =
      token == BJsonValue::STRING_REF || token == BJsonValue::UNIFORM ? 0 : BJsonValue::elementSize(uint8_t(token));
  if (scalarBytes > 0) {
    BJsonValue *v = newValue();
    v->kind = uint8_t(token);
    // Scalars are stored raw and converted when asked for; payload must hold the widest, 8 bytes.
    readBytes(v->payload, uint64_t(scalarBytes));
    return v;
  }
  switch (token) {
  case BJsonValue::STRING_REF:
  case BJsonValue::STRING: {
    BJsonValue *v = newValue();
    v->kind = BJsonValue::STRING;
    // A reference shares ownership of the text, so the node keeps it even if the id is undefined
    // or redefined later.
    v->string = token == BJsonValue::STRING ? std::make_shared<const std::string>(readString())
                                            : findString(int64_t(readLength()));
    return v;
  }
  case BJsonValue::FALSE_TOKEN:
  case BJsonValue::TRUE_TOKEN: {
    BJsonValue *v = newValue();
    v->kind = BJsonValue::BOOL;
    v->payload[0] = token == BJsonValue::TRUE_TOKEN ? 1 : 0;
    return v;
  }
  case BJsonValue::UNIFORM: {
    const uint8_t elementKind = readByte();
    const uint64_t n = readLength();
    BJsonValue *v = newValue();
    v->kind = BJsonValue::UNIFORM;
    v->elementKind = elementKind;
    if (elementKind == BJsonValue::BOOL) {
      // Bit-packed in 32-bit words, bit 0 first.
      const uint64_t words = n / 32 + (n % 32 ? 1 : 0);
      if (words > remaining / 4)
        throw FileFormatError("A uniform array of %llu booleans is longer than the %llu bytes left",
                              static_cast<unsigned long long>(n), static_cast<unsigned long long>(remaining));
      v->bytes.resize(size_t(n));
      for (uint64_t w = 0; w < words; ++w) {
        uint8_t b[4];
        readBytes(b, 4);
        const uint32_t word = load<uint32_t>(b);
        // The second bound leaves out the padding of the last word; with n = 40 the second word
        // supplies bits 0 to 7.
        for (uint64_t j = 0; j < 32 && w * 32 + j < n; ++j) v->bytes[size_t(w * 32 + j)] = uint8_t((word >> j) & 1);
      }
      return v;
    }
    const int size = BJsonValue::elementSize(elementKind);
    if (size == 0) throw FileFormatError("Unknown uniform array element kind 0x%02x", elementKind);
    // Division keeps the test valid where n * size would overflow 64 bits.
    if (n > remaining / uint64_t(size))
      throw FileFormatError("A uniform array of %llu elements is longer than the %llu bytes left",
                            static_cast<unsigned long long>(n), static_cast<unsigned long long>(remaining));
    v->bytes.resize(size_t(n) * size_t(size));
    readBytes(v->bytes.data(), n * uint64_t(size));
    return v;
  }
  case BJsonValue::ARRAY: {
    BJsonValue *v = newValue();
    v->kind = BJsonValue::ARRAY;
    for (;;) {
      const uint8_t b = readByte();
      // The end marker is tested here because readValue knows it as no value and would return
      // null.
      if (b == BJsonValue::ARRAY_END) break;
      if (b == 0) continue;
      // A byte that starts no value is dropped.
      if (const BJsonValue *e = readValue(b, depth + 1)) v->elements.push_back(e);
    }
    return v;
  }
  case BJsonValue::MAP: {
    BJsonValue *v = newValue();
    v->kind = BJsonValue::MAP;
    for (;;) {
      const uint8_t b = readByte();
      if (b == BJsonValue::MAP_END) break;
      const BJsonValue *key = readValue(b, depth + 1);
      if (!key) throw FileFormatError("A map key starts with the byte 0x%02x, which starts no value", b);
      const BJsonValue *value = readValue(-1, depth + 1);
      if (!value)
        throw FileFormatError("The value of the map key \"%s\" is missing",
                              std::string(key->text().substr(0, 200)).c_str());
      // A key that is not a string has empty text and is stored under an empty name.
      v->entries.emplace_back(key->text(), value);
    }
    return v;
  }
  // The caller decides what null means: an array drops the byte, while a map or the document root
  // throws.
  default: return nullptr;
  }
}

bool BJsonDocument::parse(PStream &stream) {
  clear();
  input = &stream;
  const int64_t size = stream.size(), pos = stream.tell();
  // A negative size or position leaves nothing to read, so such a stream is declined below and
  // does not throw.
  remaining = size > pos && pos >= 0 ? uint64_t(size - pos) : 0;
  uint8_t head[5] = {};
  if (remaining < 5) return false;
  readBytes(head, 5);
  // The five bytes are already consumed when this returns false, so a caller that wants to try
  // another format must rewind the stream.
  if (head[0] != kMagic || memcmp(head + 1, kMark, 4) != 0) {
    clear();
    return false;
  }
  // A single value is read and bytes after it are ignored. If this throws, root stays null and the
  // nodes read so far remain until the next clear.
  root = readValue(-1, 0);
  if (!root) throw FileFormatError("The document starts with no value");
  return true;
}

} // namespace KUtils
