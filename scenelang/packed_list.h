#pragma once

// A generic list of literals held compactly: plain numbers, vectors, string literals, typed
// lists and generic lists of those, to any depth, as flat arrays rather than a node, a link
// and a value per element. A scene writes map channels as a list of small lists
// ("List(List(1, ListVector(...), ListInt(...)), ...)"); a hundred thousand of them took
// sixty times their text as nodes and values, and take a few times it this way.
//
// A list is a span of items; an item names its kind and where its payload lies. The lists
// inside a list lie in the same arrays, so one handle on the whole keeps them all. Made
// once by the parser, then only read: handles share it.

#include <cstdint>
#include <memory>
#include <vector>

#include "scenelang/color.h"
#include "scenelang/dvector.h"
#include "scenelang/vector.h"
#include "utils/char_string.h"
#include "utils/ref_array.h"

namespace KUtils {

class Value;

struct PackedList {
  enum Kind : uint8_t {
    Number,     // numbers[index]
    VectorItem, // vectors[index]
    String,     // texts[index], written in textFolders[index]
    VectorList, // the typed lists: vectorLists[index] and so on
    ColorList,
    IntList,
    FloatList,
    StringList, // stringLists[index], written in stringListFolders[index]
    Numbers,    // a generic list held as its numbers: numberItems[index]
    Vectors,    // ... as its vectors: vectorItems[index]
    Strings,    // ... as its texts: stringItems[index], written in stringItemFolders[index]
    Nested,     // a generic list of its own: lists[index]
  };
  struct Item {
    Kind kind;
    int32_t index;
  };
  struct Span {
    int32_t first;
    int32_t count;
  };

  std::vector<Item> items;
  std::vector<Span> lists; // the items of a list are items[first, first + count)
  std::vector<double> numbers;
  std::vector<DVector> vectors;
  std::vector<CharString> texts, textFolders;
  std::vector<RefArray<Vector>> vectorLists;
  std::vector<RefArray<Color>> colorLists;
  std::vector<RefArray<int32_t>> intLists;
  std::vector<RefArray<float>> floatLists;
  std::vector<RefArray<CharString>> stringLists;
  std::vector<CharString> stringListFolders;
  std::vector<RefArray<double>> numberItems;
  std::vector<RefArray<DVector>> vectorItems;
  std::vector<RefArray<CharString>> stringItems;
  std::vector<CharString> stringItemFolders;

  int count(int list) const { return lists[size_t(list)].count; }
  const Item &item(int list, int index) const { return items[size_t(lists[size_t(list)].first + index)]; }

  // Item `index` of list `list` as a value (a list inside stays packed, sharing `self`).
  static Value value(const std::shared_ptr<const PackedList> &self, int list, int index);

  // The items of a list being made, until close() makes them a list of this one.
  // The payloads go in at once; only the items wait, as the lists inside them are closed
  // first and their items must lie together.
  struct Pending {
    std::vector<Item> items;
  };
  void addNumber(Pending &to, double v);
  void addVector(Pending &to, const DVector &v);
  void addString(Pending &to, const CharString &text, const CharString &folder);
  void addVectorList(Pending &to, const RefArray<Vector> &list);
  void addColorList(Pending &to, const RefArray<Color> &list);
  void addIntList(Pending &to, const RefArray<int32_t> &list);
  void addFloatList(Pending &to, const RefArray<float> &list);
  void addStringList(Pending &to, const RefArray<CharString> &list, const CharString &folder);
  void addNumbers(Pending &to, const RefArray<double> &list);
  void addVectors(Pending &to, const RefArray<DVector> &list);
  void addStrings(Pending &to, const RefArray<CharString> &list, const CharString &folder);
  // List `list` of `from` and every list inside it, copied.
  void addNested(Pending &to, const PackedList &from, int list);
  // The pending items as a list of this one: its index.
  int close(const Pending &pending);
  // Gives back what the arrays hold beyond their elements, once nothing more is added.
  void shrink();
};

} // namespace KUtils
