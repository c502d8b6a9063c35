/*
 * Stores lists of mixed values compactly: each value goes into a vector for its kind, and the list
 * itself holds only small items of kind and index. A list is built by passing one Pending to the
 * add methods and then to close, which copies its items into the shared item vector as one run and
 * returns the list's number. That number is how a list is named afterwards, by value when it reads
 * an element and by a nested item that refers to another list. Indexes are positions in the
 * vectors, so stored entries must not be removed or reordered.
 */
#include "scenelang/packed_list.h"

#include "scenelang/value.h"

namespace KUtils {

namespace {

// An empty typed list is kept without storage: a hundred thousand of them cost nothing.
template <typename T> RefArray<T> held(const RefArray<T> &list) { return list.size > 0 ? list : RefArray<T>(); }

// The returned position becomes the index of the item that refers to the element.
template <typename T> int32_t push(std::vector<T> &to, const T &v) {
  to.push_back(v);
  return int32_t(to.size() - 1);
}

} // namespace

// Rebuilds one element as a Value. The list is passed as a shared pointer because a nested element
// needs it again, to refer to the same storage.
Value PackedList::value(const std::shared_ptr<const PackedList> &self, int list, int index) {
  Value v;
  const PackedList &p = *self;
  const Item &item = p.item(list, index);
  const size_t i = size_t(item.index);
  switch (item.kind) {
  case Number: v.setNumber(p.numbers[i]); break;
  case VectorItem: v.setVector(p.vectors[i]); break;
  case String:
    v.setString(p.texts[i]);
    // Texts and their folders are parallel vectors, so the same index fits both.
    v.setSourceDirectory(p.textFolders[i]);
    break;
  case VectorList: v.setVectorList(p.vectorLists[i]); break;
  case ColorList: v.setColorList(p.colorLists[i]); break;
  case IntList: v.setIntList(p.intLists[i]); break;
  case FloatList: v.setFloatList(p.floatLists[i]); break;
  case StringList:
    v.setStringList(p.stringLists[i]);
    v.setSourceDirectory(p.stringListFolders[i]);
    break;
  case Numbers: v.setNumberList(p.numberItems[i]); break;
  case Vectors: v.setVectorItems(p.vectorItems[i]); break;
  case Strings:
    v.setStringItems(p.stringItems[i]);
    v.setSourceDirectory(p.stringItemFolders[i]);
    break;
  // Here item.index is a list number, not a position in a value vector; the nested list is
  // referred to, not unpacked.
  case Nested: v.setPackedList(self, item.index); break;
  }
  return v;
}

void PackedList::addNumber(Pending &to, double v) { to.items.push_back({Number, push(numbers, v)}); }
void PackedList::addVector(Pending &to, const DVector &v) { to.items.push_back({VectorItem, push(vectors, v)}); }
// Each call adds one folder and one text, which keeps the two vectors the same length. An add that
// skipped the folder would shift the folders of all later texts.
void PackedList::addString(Pending &to, const CharString &text, const CharString &folder) {
  textFolders.push_back(folder);
  to.items.push_back({String, push(texts, text)});
}
void PackedList::addVectorList(Pending &to, const RefArray<Vector> &list) {
  to.items.push_back({VectorList, push(vectorLists, held(list))});
}
void PackedList::addColorList(Pending &to, const RefArray<Color> &list) {
  to.items.push_back({ColorList, push(colorLists, held(list))});
}
void PackedList::addIntList(Pending &to, const RefArray<int32_t> &list) {
  to.items.push_back({IntList, push(intLists, held(list))});
}
void PackedList::addFloatList(Pending &to, const RefArray<float> &list) {
  to.items.push_back({FloatList, push(floatLists, held(list))});
}
void PackedList::addStringList(Pending &to, const RefArray<CharString> &list, const CharString &folder) {
  stringListFolders.push_back(folder);
  to.items.push_back({StringList, push(stringLists, held(list))});
}
// Unlike the typed lists above, these are stored as given, even when empty.
void PackedList::addNumbers(Pending &to, const RefArray<double> &list) {
  to.items.push_back({Numbers, push(numberItems, list)});
}
void PackedList::addVectors(Pending &to, const RefArray<DVector> &list) {
  to.items.push_back({Vectors, push(vectorItems, list)});
}
void PackedList::addStrings(Pending &to, const RefArray<CharString> &list, const CharString &folder) {
  stringItemFolders.push_back(folder);
  to.items.push_back({Strings, push(stringItems, list)});
}

// Copies a list of another PackedList with everything below it. Indexes of the source mean nothing
// here, so each value is added anew and gets a new index. Copying (1, (2, 3)) into an empty
// PackedList closes (2, 3) first as list 0 with items 0 and 1, then the outer list as list 1 with
// items 2 and 3, and leaves {Nested, 1} in the target.
void PackedList::addNested(Pending &to, const PackedList &from, int list) {
  Pending inner;
  for (int k = 0; k < from.count(list); ++k) {
    const Item &item = from.item(list, k);
    const size_t i = size_t(item.index);
    switch (item.kind) {
    case Number: addNumber(inner, from.numbers[i]); break;
    case VectorItem: addVector(inner, from.vectors[i]); break;
    case String: addString(inner, from.texts[i], from.textFolders[i]); break;
    case VectorList: addVectorList(inner, from.vectorLists[i]); break;
    case ColorList: addColorList(inner, from.colorLists[i]); break;
    case IntList: addIntList(inner, from.intLists[i]); break;
    case FloatList: addFloatList(inner, from.floatLists[i]); break;
    case StringList: addStringList(inner, from.stringLists[i], from.stringListFolders[i]); break;
    case Numbers: addNumbers(inner, from.numberItems[i]); break;
    case Vectors: addVectors(inner, from.vectorItems[i]); break;
    case Strings: addStrings(inner, from.stringItems[i], from.stringItemFolders[i]); break;
    case Nested: addNested(inner, from, item.index); break;
    }
  }
  // Closed only after its last element: deeper lists have put their items into the shared vector
  // by then, and this list's own items still end up side by side.
  to.items.push_back({Nested, close(inner)});
}

// The start is taken before the items are appended. An empty Pending gives a valid list of count
// 0. The Pending is left as it was, so using it again would repeat its items.
int PackedList::close(const Pending &pending) {
  lists.push_back({int32_t(items.size()), int32_t(pending.items.size())});
  items.insert(items.end(), pending.items.begin(), pending.items.end());
  return int32_t(lists.size() - 1);
}

// Gives back the spare capacity left by growth; contents and indexes stay the same. It belongs
// after the last add, since a later one would make the vectors grow again.
void PackedList::shrink() {
  items.shrink_to_fit();
  lists.shrink_to_fit();
  numbers.shrink_to_fit();
  vectors.shrink_to_fit();
  texts.shrink_to_fit();
  textFolders.shrink_to_fit();
  vectorLists.shrink_to_fit();
  colorLists.shrink_to_fit();
  intLists.shrink_to_fit();
  floatLists.shrink_to_fit();
  stringLists.shrink_to_fit();
  stringListFolders.shrink_to_fit();
  numberItems.shrink_to_fit();
  vectorItems.shrink_to_fit();
  stringItems.shrink_to_fit();
  stringItemFolders.shrink_to_fit();
}

} // namespace KUtils
