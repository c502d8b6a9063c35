/*
 * Appends JSON text to the end of a caller's string and keeps no state between calls. Text passes
 * through one escaper, appendString, which wide strings reach after conversion to UTF-8 and
 * metadata reaches for both keys and values. Sample values are written one at a time by stored
 * type, grouped into elements by extent, then into a list. The size limit is a separate call that
 * the append functions don't make.
 */
#include "alembic/json_text.h"

#include <algorithm>

namespace KAlembic {

namespace {

// Surrogates and codes above 0x10ffff become U+FFFD; utf8Length would reject their encodings, and
// appendString would then escape them byte by byte.
void appendUtf8(std::string &out, uint32_t c) {
  if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xc0 | c >> 6);
    out += char(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += char(0xe0 | c >> 12);
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  } else {
    out += char(0xf0 | c >> 18);
    out += char(0x80 | ((c >> 12) & 0x3f));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  }
}

// Length of the valid UTF-8 sequence at s (0 when it is not one).
size_t utf8Length(const unsigned char *s, size_t left) {
  const unsigned char c = s[0];
  size_t n;
  uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0)
    n = 2, min = 0x80;
  else if ((c & 0xf0) == 0xe0)
    n = 3, min = 0x800;
  else if ((c & 0xf8) == 0xf0)
    n = 4, min = 0x10000;
  else
    return 0;
  if (left < n) return 0;
  // The mask keeps the payload bits of the lead byte: five for n = 2, four for n = 3, three for n
  // = 4. For e2 82 ac, code goes 0x2, 0x82, 0x20ac.
  uint32_t code = c & (0x7f >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xc0) != 0x80) return 0;
    code = code << 6 | (s[i] & 0x3f);
  }
  // The minimum refuses overlong forms: c0 80 decodes to 0, which is below 0x80.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return n;
}

} // namespace

void appendString(std::string &out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = s[i];
    // Control characters, and bytes that are not UTF-8 (they stand for themselves as
    // code points), are escaped.
    const size_t n = c < 0x20 ? 0 : utf8Length(s + i, text.size() - i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      ++i;
    } else if (n == 0) {
      // Only one byte is consumed, so decoding resumes at the very next one: ff 41 gives an escape
      // for ff, then a plain A.
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

void appendWideString(std::string &out, std::string_view units) {
  std::string utf8;
  // Units are read in the host's byte order, and one to three bytes left over at the end are
  // dropped.
  for (size_t i = 0; i + 4 <= units.size(); i += 4) {
    uint32_t c;
    std::memcpy(&c, units.data() + i, 4);
    appendUtf8(utf8, c);
  }
  appendString(out, utf8);
}

void appendDigest(std::string &out, const Digest16 &digest) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (uint8_t b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  out += '"';
}

void appendMetaData(std::string &out, const MetaData &metaData) {
  // This is a copy, so sorting leaves the stored order of metaData untouched.
  auto pairs = metaData.pairs();
  std::sort(pairs.begin(), pairs.end());
  out += '{';
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ", ";
    appendString(out, pairs[i].first);
    out += ": ";
    appendString(out, pairs[i].second);
  }
  out += '}';
}

// Value v of a sample, as JSON.
void appendValue(std::string &out, const Sample &sample, uint64_t v) {
  switch (sample.dataType.pod) {
  case PodType::Bool: out += sample.bytes[v] ? "true" : "false"; break;
  case PodType::Uint8: appendNumber(out, unsigned(sample.bytes[v])); break;
  case PodType::Int8: appendNumber(out, int(int8_t(sample.bytes[v]))); break;
  case PodType::Uint16: appendNumber(out, sample.value<uint16_t>(v)); break;
  case PodType::Int16: appendNumber(out, sample.value<int16_t>(v)); break;
  case PodType::Uint32: appendNumber(out, sample.value<uint32_t>(v)); break;
  case PodType::Int32: appendNumber(out, sample.value<int32_t>(v)); break;
  case PodType::Uint64: appendNumber(out, sample.value<uint64_t>(v)); break;
  case PodType::Int64: appendNumber(out, sample.value<int64_t>(v)); break;
  case PodType::Float16: appendNumber(out, halfToFloat(sample.value<uint16_t>(v))); break;
  case PodType::Float32: appendNumber(out, sample.value<float>(v)); break;
  case PodType::Float64: appendNumber(out, sample.value<double>(v)); break;
  case PodType::String: appendString(out, sample.strings.at(v)); break;
  case PodType::Wstring: appendWideString(out, sample.strings.at(v)); break;
  // Any other type still writes a value, which keeps the surrounding list valid JSON.
  default: out += "null";
  }
}

// Element e: one value, or a list of extent values.
void appendElement(std::string &out, const Sample &sample, uint64_t e) {
  const unsigned extent = sample.dataType.extent;
  if (extent == 1) return appendValue(out, sample, e);
  out += '[';
  for (unsigned c = 0; c < extent; ++c) {
    if (c) out += ", ";
    // Values lie flat, element after element: with extent 3, element 2 covers values 6, 7 and 8.
    appendValue(out, sample, e * extent + c);
  }
  out += ']';
}

void appendElements(std::string &out, const Sample &sample) {
  out += '[';
  for (uint64_t e = 0; e < sample.numElements; ++e) {
    if (e) out += ", ";
    appendElement(out, sample, e);
  }
  out += ']';
}

// Looks at the text already written, so a long listing has to call it between appends to stop
// early. Exactly kMaxListingBytes still passes.
KUtils::ErrorChain checkListingSize(const std::string &out) {
  if (out.size() > kMaxListingBytes)
    return KUtils::ErrorChain("Alembic JSON listing", 2, "the listing grows past %zu bytes", kMaxListingBytes);
  return {};
}

} // namespace KAlembic
