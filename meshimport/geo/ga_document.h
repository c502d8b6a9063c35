#pragma once

// What the JSON and binary-JSON geometry readers share over their document trees: a small
// path language that finds a value (">name" steps to the value after a key of a key list,
// ",name" to the key itself, ":name" to an object member, "#N" to element N, "." ends),
// the descriptor of one attribute read from its three value layouts (paged raw data,
// tuples, component arrays), and point and primitive groups with their membership.
//
// Each reader has its own value type; `Ops` answers the questions asked of a value:
//   isNull, isString, isList, text, size, element(i), member(name), asInt, asInt64,
//   asFloat, asBool, elementInt(i), elementInt64(i), elementFloat(i), elementBool(i).
// Every count the document states is checked against the lists it really holds.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "meshimport/file_format_interface.h"

namespace KUtils {

enum GAOwner { GA_POINT = 1, GA_VERTEX = 2, GA_PRIMITIVE = 3 };

template <class Ops> const typename Ops::Value *findValuePath(const typename Ops::Value &start, const char *path) {
  const typename Ops::Value *current = &start;
  const char *p = path;
  while (*p) {
    const char step = *p++;
    if (!strchr("#,.:>", step)) continue;
    const char *nameStart = p;
    while (*p && !strchr("#,.:>", *p)) ++p;
    const std::string name(nameStart, size_t(p - nameStart));
    switch (step) {
    case '>':
    case ',': {
      const int64_t n = Ops::size(*current);
      int64_t found = -1;
      for (int64_t i = 0; i < n && found < 0; ++i) {
        const typename Ops::Value &e = Ops::element(*current, i);
        if (Ops::isString(e) && Ops::text(e) == name) found = i;
      }
      if (found < 0) return nullptr;
      if (step == ',') {
        current = &Ops::element(*current, found);
      } else {
        if (found + 1 >= n) return nullptr;
        current = &Ops::element(*current, found + 1);
      }
      break;
    }
    case ':': {
      const typename Ops::Value &m = Ops::member(*current, name.c_str());
      if (Ops::isNull(m)) return nullptr;
      current = &m;
      break;
    }
    case '#': {
      int64_t n = 0;
      for (char c : name)
        if (c >= '0' && c <= '9' && n < (int64_t(1) << 40)) n = n * 10 + (c - '0');
      if (n >= Ops::size(*current)) return nullptr;
      current = &Ops::element(*current, n);
      break;
    }
    default: // '.'
      return current;
    }
  }
  return nullptr;
}

// The text at a path, or empty when there is none or it is no string. A view into the
// document: a text referred to many times is not copied each time.
template <class Ops>
std::string_view textAtPath(const typename Ops::Value &start, const char *path, bool *found = nullptr) {
  const typename Ops::Value *v = findValuePath<Ops>(start, path);
  if (found) *found = v && Ops::isString(*v);
  return v && Ops::isString(*v) ? Ops::text(*v) : std::string_view();
}

// A text of the document for a message: its first 200 characters.
inline std::string quoted(std::string_view text) { return std::string(text.substr(0, 200)); }

template <class Ops> class GAGroupDesc {
public:
  using Value = typename Ops::Value;

  CharString name;
  int32_t owner = GA_PRIMITIVE;
  bool ordered = false;
  const Value *selection = nullptr;
  int32_t materialID = 0;

  // Membership is worked out once from the selection, so that asking for every element
  // of a large group costs no more than reading the selection.
  bool contains(int64_t i) {
    if (!selection) throw FileFormatError("Unknown primitive group storage topology!");
    if (!prepared) prepare();
    if (ordered) return std::binary_search(orderedMembers.begin(), orderedMembers.end(), i);
    if (kind == I8) return i >= 0 && size_t(i) < flags.size() && flags[size_t(i)];
    // The first run whose running sum passes i decides.
    const auto run = std::upper_bound(runEnds.begin(), runEnds.end(), i);
    return run != runEnds.end() && runValues[size_t(run - runEnds.begin())] != 0;
  }

  // The selection against the `elements` of its owner: it names none past them, and flags
  // come one per element. Runs may end early (the rest are no members).
  void checkAgainst(int64_t elements) {
    if (!selection) throw FileFormatError("Unknown primitive group storage topology!");
    if (!prepared) prepare();
    const char *groupName = name.ptr() ? name.ptr() : "";
    if (ordered) {
      if (!orderedMembers.empty() && (orderedMembers.front() < 0 || orderedMembers.back() >= elements))
        throw FileFormatError(
            "Group %s names the element %lld of %lld", groupName,
            static_cast<long long>(orderedMembers.front() < 0 ? orderedMembers.front() : orderedMembers.back()),
            static_cast<long long>(elements));
    } else if (kind == I8) {
      if (int64_t(flags.size()) != elements)
        throw FileFormatError("Group %s has %lld flags for %lld elements", groupName,
                              static_cast<long long>(flags.size()), static_cast<long long>(elements));
    } else if (!runEnds.empty() && runEnds.back() > elements) {
      throw FileFormatError("The runs of group %s cover %lld of %lld elements", groupName,
                            static_cast<long long>(runEnds.back()), static_cast<long long>(elements));
    }
  }

private:
  enum Kind { BOOL_RLE, I8 };

  void prepare() {
    prepared = true;
    const char *groupName = name.ptr() ? name.ptr() : "";
    if (ordered) {
      if (!Ops::isList(*selection)) throw FileFormatError("Group %s has no list of members", groupName);
      const int64_t n = Ops::size(*selection);
      orderedMembers.reserve(size_t(n));
      // Members are read whole: 2^32 + 1 is no element 1.
      for (int64_t j = 0; j < n; ++j) orderedMembers.push_back(Ops::elementInt64(*selection, j));
      std::sort(orderedMembers.begin(), orderedMembers.end());
      return;
    }
    const Value &representation = Ops::element(*selection, 0);
    const Value &data = Ops::element(*selection, 1);
    const std::string_view what = Ops::isString(representation) ? Ops::text(representation) : std::string_view();
    if ((what == "boolRLE" || what == "i8") && !Ops::isList(data))
      throw FileFormatError("Group %s has no list of %s data", groupName, quoted(what).c_str());
    const int64_t n = Ops::size(data);
    if (what == "boolRLE") {
      kind = BOOL_RLE;
      // A count without its value is a cut pair: the membership of its run is unknown.
      if (n % 2)
        throw FileFormatError("Group %s has %lld run-length numbers, not whole pairs of count and value", groupName,
                              static_cast<long long>(n));
      int64_t sum = 0;
      for (int64_t p = 0; p + 1 < n; p += 2) {
        const int64_t count = Ops::elementInt64(data, p);
        if (count < 0)
          throw FileFormatError("Group %s has a run of %lld elements", groupName, static_cast<long long>(count));
        sum = count > INT64_MAX - sum ? INT64_MAX : sum + count;
        runEnds.push_back(sum);
        runValues.push_back(Ops::elementInt64(data, p + 1) != 0 ? 1 : 0);
      }
    } else if (what == "i8") {
      kind = I8;
      flags.reserve(size_t(n));
      for (int64_t j = 0; j < n; ++j) flags.push_back(Ops::elementInt64(data, j) != 0 ? 1 : 0);
    } else {
      throw FileFormatError("Unknown unordered primitive group data representation!");
    }
  }

  bool prepared = false;
  Kind kind = BOOL_RLE;
  std::vector<int64_t> orderedMembers;
  std::vector<int64_t> runEnds;
  std::vector<int32_t> runValues;
  std::vector<uint8_t> flags;
};

template <class Ops> class GADataDesc {
public:
  using Value = typename Ops::Value;
  enum Storage { FLOAT32 = 1, FLOAT64 = 2 };
  enum Type { PLAIN = 1, NORMAL = 2, HPOINT = 3, COLOR = 4, VECTOR = 5 };

  char name[32] = {};
  int32_t tupleSize = 0;
  int32_t count = 0;
  int32_t type = PLAIN;
  int32_t fileStorage = FLOAT32;
  int32_t owner = GA_POINT;
  int32_t storage = FLOAT32;
  std::vector<float> data; // count x tupleSize components, element-major

  // At most this many components are held, whatever the document claims: the caller
  // bounds it by the input's size.
  explicit GADataDesc(int64_t componentLimit) : componentLimit(componentLimit) {}

  int componentBytes() const {
    if (storage == FLOAT32) return 4;
    if (storage == FLOAT64) return 8;
    throw FileFormatError("Unknown GADataDesc::Storage value");
  }
  int64_t tupleBytes() const { return int64_t(tupleSize) * componentBytes(); }
  int64_t dataBytes() const { return tupleBytes() * count; }

  // entry: [definition, data]. False: the attribute is of a kind that is not read and is
  // skipped. Keys every attribute has (its name, storage and values) missing are damage.
  bool read(const Value &entry, int32_t ownerClass, int32_t elementCount) {
    owner = ownerClass;
    count = elementCount;
    const Value &definition = Ops::element(entry, 0);
    const Value &values = Ops::element(entry, 1);
    bool named = false, stored = false;
    snprintf(name, sizeof(name), "%s", quoted(textAtPath<Ops>(definition, ">name.", &named)).c_str());
    if (!named) throw FileFormatError("An attribute definition has no name");
    const std::string_view storageName = textAtPath<Ops>(values, ">storage.", &stored);
    if (!stored) throw FileFormatError("Attribute %s has no storage", name);
    std::string_view typeName;
    if (findValuePath<Ops>(definition, ">options:type.")) {
      bool found = false;
      typeName = textAtPath<Ops>(definition, ">options:type:value.", &found);
      if (!found) return false;
    }
    if (typeName.empty())
      type = PLAIN;
    else if (typeName == "normal")
      type = NORMAL;
    else if (typeName == "hpoint")
      type = HPOINT;
    else if (typeName == "color")
      type = COLOR;
    else if (typeName == "vector")
      type = VECTOR;
    else
      return false;
    if (storageName == "fpreal32") {
      fileStorage = FLOAT32;
    } else if (storageName == "fpreal64") {
      fileStorage = FLOAT64;
    } else {
      // Integer, half-float, string and dictionary attributes are not read; a storage the
      // format has no name for is a damaged word, which would drop the attribute unseen.
      static const char *const otherStorages[] = {"bool",  "uint8",    "int8",   "int16", "int32",
                                                  "int64", "fpreal16", "string", "dict"};
      for (const char *other : otherStorages)
        if (storageName == other) return false;
      throw FileFormatError("Attribute %s has the unknown storage \"%s\"", name, quoted(storageName).c_str());
    }
    storage = FLOAT32;
    const Value *size = findValuePath<Ops>(values, ">size.");
    if (!size) throw FileFormatError("Attribute %s has no size", name);
    tupleSize = Ops::asInt(*size);
    if (tupleSize < 1) throw FileFormatError("Attribute %s has the size %i", name, tupleSize);
    if (count < 0 || int64_t(count) * tupleSize > componentLimit)
      throw FileFormatError("Attribute %s of %i elements of %i components is larger than the file can hold", name,
                            count, tupleSize);
    if (!findValuePath<Ops>(values, ">values.")) throw FileFormatError("Attribute %s has no values", name);

    if (const Value *raw = findValuePath<Ops>(values, ">values>rawpagedata.")) {
      readPages(values, *raw);
      return true;
    }
    // Every layout holds exactly count x tupleSize components: a list of another length
    // means the attribute or its owner's count is damaged.
    if (const Value *tuples = findValuePath<Ops>(values, ">values>tuples.")) {
      if (Ops::size(*tuples) != count)
        throw FileFormatError("Provided attribute element count doesn't match the actual vlaue!");
      data.assign(size_t(count) * size_t(tupleSize), 0.0f);
      for (int32_t e = 0; e < count; ++e) {
        const Value &tuple = Ops::element(*tuples, e);
        if (Ops::size(tuple) != tupleSize)
          throw FileFormatError("Attribute %s: tuple %i has %lld of %i components", name, e,
                                static_cast<long long>(Ops::size(tuple)), tupleSize);
        for (int32_t c = 0; c < tupleSize; ++c)
          data[size_t(e) * size_t(tupleSize) + size_t(c)] = Ops::elementFloat(tuple, c);
      }
      return true;
    }
    if (const Value *arrays = findValuePath<Ops>(values, ">values>arrays.")) {
      if (Ops::size(*arrays) != tupleSize) throw FileFormatError("Unknown array type storage!");
      data.assign(size_t(count) * size_t(tupleSize), 0.0f);
      for (int32_t c = 0; c < tupleSize; ++c) {
        const Value &array = Ops::element(*arrays, c);
        if (Ops::size(array) != count)
          throw FileFormatError("Attribute %s: component array %i has %lld of %i values", name, c,
                                static_cast<long long>(Ops::size(array)), count);
        for (int32_t e = 0; e < count; ++e)
          data[size_t(e) * size_t(tupleSize) + size_t(c)] = Ops::elementFloat(array, e);
      }
      return true;
    }
    printf("Skipping attribute '%s' unknown data storage!\n", name);
    return false;
  }

  // One vector per element (or per member of the group), (x w, y w, z w) for "hpoint".
  void appendVectors(SequencePool<Vector> &pool, GAGroupDesc<Ops> *group, bool scaled, float factor) const {
    if (storage != FLOAT32) throw FileFormatError("Unexpected data storage-type or airty!");
    if (count <= 0) return;
    if (type < PLAIN || type > VECTOR || (type == HPOINT ? tupleSize < 4 : tupleSize != 3))
      throw FileFormatError("Unexpected data storage-type or airty!");
    for (int32_t i = 0; i < count; ++i) {
      if (group && !group->contains(i)) continue;
      const float *t = &data[size_t(i) * size_t(tupleSize)];
      Vector v = type == HPOINT ? Vector(t[0] * t[3], t[1] * t[3], t[2] * t[3]) : Vector(t[0], t[1], t[2]);
      if (scaled) v = v * factor;
      *pool.newItem() = v;
    }
  }

private:
  void readPages(const Value &values, const Value &raw) {
    // Sub-tuples as (index of the packing entry, its components); entries of no
    // components take nothing and are left out, which keeps the walk below bounded.
    std::vector<std::pair<int64_t, int32_t>> packing;
    if (const Value *list = findValuePath<Ops>(values, ">values>packing.")) {
      const int64_t n = Ops::size(*list);
      int64_t sum = 0;
      for (int64_t m = 0; m < n; ++m) {
        const int64_t wide = Ops::elementInt64(*list, m);
        if (wide < 0 || wide > tupleSize)
          throw FileFormatError("Attribute %s has the packing entry %lld", name, static_cast<long long>(wide));
        const int32_t entry = int32_t(wide);
        sum += entry;
        if (sum > tupleSize)
          throw FileFormatError("The packing of attribute %s adds up to more than its %i components", name, tupleSize);
        if (entry > 0) packing.emplace_back(m, entry);
      }
      // Components no entry covers would be left at zero.
      if (sum != tupleSize)
        throw FileFormatError("The packing of attribute %s adds up to %lld of its %i components", name,
                              static_cast<long long>(sum), tupleSize);
    } else {
      packing.emplace_back(0, tupleSize);
    }
    const Value *pageSizeValue = findValuePath<Ops>(values, ">values>pagesize.");
    const int32_t pageSize = pageSizeValue ? Ops::asInt(*pageSizeValue) : 0;
    if (pageSize < 1) throw FileFormatError("Attribute %s has the page size %i", name, pageSize);
    data.assign(size_t(count) * size_t(tupleSize), 0.0f);
    if (count == 0) return;
    const int64_t step = std::min<int64_t>(pageSize, count);
    const int64_t pages = (count + step - 1) / step;
    const Value *constantFlags = findValuePath<Ops>(values, ">values>constantpageflags.");
    auto isConstant = [&](int64_t m, int64_t p) {
      if (!constantFlags || m >= Ops::size(*constantFlags)) return false;
      const Value &flags = Ops::element(*constantFlags, m);
      return Ops::size(flags) > p && Ops::elementBool(flags, p);
    };
    // The raw list must hold every value the pages take before any is read.
    int64_t needed = 0;
    for (int64_t p = 0; p < pages; ++p) {
      const int64_t n = count < step * (p + 1) ? count - step * p : step;
      for (const auto &[m, components] : packing) needed += isConstant(m, p) ? components : n * components;
    }
    if (Ops::size(raw) != needed)
      throw FileFormatError("Attribute %s has %lld raw values of the %lld its pages need", name,
                            static_cast<long long>(Ops::size(raw)), static_cast<long long>(needed));
    int64_t pos = 0;
    for (int64_t p = 0; p < pages; ++p) {
      const int64_t n = count < step * (p + 1) ? count - step * p : step;
      int32_t off = 0;
      for (const auto &[m, components] : packing) {
        const bool constant = isConstant(m, p);
        for (int64_t e = 0; e < n; ++e) {
          float *out = &data[size_t(step * p + e) * size_t(tupleSize) + size_t(off)];
          for (int32_t c = 0; c < components; ++c) out[c] = Ops::elementFloat(raw, pos + c);
          if (!constant) pos += components;
        }
        if (constant) pos += components;
        off += components;
      }
    }
  }

  int64_t componentLimit;
};

} // namespace KUtils
