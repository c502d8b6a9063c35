/*
 * Gives the nodes of the scene language's syntax tree their behaviour: how they are made,
 * evaluated, merged over time and given back. A node comes either from a pool in TreePools, which
 * marks itself as the owner, or from plain `new`, and release() gives up the children and then
 * returns the node to where it came from. Evaluation runs through accept(), which calls the
 * visitor's method for that kind of node, while child() answers an indexed part or throws. Long
 * strings, packed lists and hex transforms may stay in the scene file as a SourceLocation and are
 * read, under the preprocessor's lock, when their value is asked for.
 */
#include "scenelang/ast.h"

#include <cmath>
#include <cstring>

#include "scenelang/list_buffer.h"
#include "scenelang/preprocessor.h"
#include "scenelang/pz_file_stream.h"
#include "scenelang/scene_exceptions.h"
#include "utils/quick_sort.h"
#include "utils/stream.h"

namespace KUtils {

namespace {

// Back to its kind's pool when the node came from one, else deleted.
template <typename T> void recycle(T *node, ObjectPool<T> TreePools::*pool) {
  // The member pointer picks the pool out of the owner. A node that has an owner was handed out by
  // that pool, which is what makes the cast to PoolElement<T> valid.
  if (node->owner)
    (node->owner->*pool).release(static_cast<PoolElement<T> *>(node));
  else
    delete node;
}

// Takes the pointer by reference and clears it, so a node that is reused from its pool or released
// again does not reach a child it has already given up.
template <typename T> void releaseChild(T *&child) {
  if (child) {
    child->release();
    child = nullptr;
  }
}

// Being noreturn, it can end a child() body that has no value to return.
[[noreturn]] void notIndexable() { throw NotIndexableException(); }

// Only the range is checked: a part that was never set comes back as null.
ExpressionAST *component(ExpressionAST *const *parts, int count, int index) {
  if (index < 0 || index >= count) notIndexable();
  return parts[index];
}

// Reads `n` bytes of scene text at `where` under the preprocessor's lock, leaving the
// stream where it was; the lazy reads of all nodes share the streams of a run.
bool readSource(const SourceLocation &where, int64_t n, ByteArray &buffer) {
  // Lengths must fit the int that the buffer and the streams take. Zero is allowed and succeeds
  // with an empty buffer.
  if (!where.stream || n < 0 || n > INT32_MAX - 1) return false;
  buffer.allocate(int(n));
  if (n > 0 && !buffer.data) return false;
  CriticalSection *lock = where.preprocessor ? &where.preprocessor->lock() : nullptr;
  if (lock) lock->enter();
  int got = 0;
  // The stream is reopened inside the lock, since nodes share it. A failure here leads into the
  // empty branch below, so neither way of reading is tried.
  int error = where.preprocessor && !where.preprocessor->reopen(where.stream) ? -1 : 0;
  // A compressed stream reads the range from its access points: seeking back and forth
  // would decompress from the beginning for every list.
  if (error) {
  } else if (auto *compressed = dynamic_cast<PZFileStream *>(where.stream);
             compressed && n > 0 && compressed->readAt(where.offset, buffer.data, int(n), &got) == 0) {
  } else {
    // Reached by ordinary streams, by empty reads and by a compressed stream whose direct read
    // failed. The old position is noted so that whoever was reading the stream can go on from it.
    const int64_t back = where.stream->tell();
    error = where.stream->seek(where.offset);
    if (!error && n > 0) error = where.stream->read(buffer.data, int(n), &got);
    where.stream->seek(back);
  }
  if (lock) lock->leave();
  // A short read is a failure too: 5 bytes where 8 were asked for gives false.
  return !error && got == n;
}

// The encoded text at `where`, decoded; the count of bytes that decoding gave.
int64_t readDecoded(const SourceLocation &where, int64_t n, ByteArray &buffer, const char *what) {
  if (!readSource(where, n, buffer)) {
    CharString message("Cannot read the encoded text of ");
    message += what;
    throw InvalidOpException(message);
  }
  // Both facts are taken before decoding, which replaces the text in the same buffer. Plain hex
  // spends two characters on a byte, so 128 characters count as 64 bytes; for zip text the count
  // is the buffer's size after decoding.
  const bool zip = isZipBufferText(buffer.data, buffer.size);
  const int64_t hexBytes = buffer.size / 2;
  ErrorChain result = decodeBuffer(buffer);
  if (result.isError()) throw InvalidOpException(result.getText());
  return zip ? buffer.size : hexBytes;
}

// Puts the bytes together lowest first, so neither the byte order nor the alignment rules of the
// machine matter. The bytes 00 00 80 3F give 0x3F800000, which floatAt turns into 1.0.
uint32_t word(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
float floatAt(const uint8_t *p) {
  const uint32_t w = word(p);
  float f;
  memcpy(&f, &w, 4);
  return f;
}
double doubleAt(const uint8_t *p) {
  // The low word is stored first, as within a word.
  const uint64_t w = uint64_t(word(p)) | uint64_t(word(p + 4)) << 32;
  double d;
  memcpy(&d, &w, 8);
  return d;
}

// Declared without a general body: a list of a new element type needs its own specialisation here,
// and the matching size below, before getList can decode it.
template <typename T> void elementFrom(const uint8_t *p, T &out);
template <> void elementFrom(const uint8_t *p, int32_t &out) { out = int32_t(word(p)); }
template <> void elementFrom(const uint8_t *p, float &out) { out = floatAt(p); }
template <> void elementFrom(const uint8_t *p, Vector &out) {
  out = Vector(floatAt(p), floatAt(p + 4), floatAt(p + 8));
}
template <> void elementFrom(const uint8_t *p, Color &out) { out = Color(floatAt(p), floatAt(p + 4), floatAt(p + 8)); }

// The general size serves int32_t and float. A Vector or Color is three packed floats, hence 12.
template <typename T> constexpr int elementBytes = 4;
template <> constexpr int elementBytes<Vector> = 12;
template <> constexpr int elementBytes<Color> = 12;
// Used only to name the list in the error message when its text cannot be read.
template <typename T> constexpr const char *listName = "";
template <> constexpr const char *listName<Vector> = "ListVectorHex";
template <> constexpr const char *listName<Color> = "ListColorHex";
template <> constexpr const char *listName<int32_t> = "ListIntHex";
template <> constexpr const char *listName<float> = "ListFloatHex";

} // namespace

// --- the pooled leaves -------------------------------------------------------------

void NumberExpressionAST::release() { recycle(this, &TreePools::numbers); }
void NumberExpressionAST::accept(Visitor &v) { v.visitNumber(*this); }
ExpressionAST *NumberExpressionAST::child(int) { notIndexable(); }

void StringExpressionAST::release() { recycle(this, &TreePools::strings); }
void StringExpressionAST::accept(Visitor &v) { v.visitString(*this); }
ExpressionAST *StringExpressionAST::child(int) { notIndexable(); }

// Reads the literal on the first call and keeps it, so later calls do not touch the file. That
// first call changes the node although it looks like a plain getter.
const CharString &StringExpressionAST::getText() {
  if (!loaded) {
    ByteArray bytes;
    if (!readSource(location, length, bytes))
      throw InvalidOpException("Cannot read a string literal from its scene file");
    // Undone as the tokenizer undoes them: a backslash takes the character after it.
    int kept = 0;
    // Works in place, which is possible because `kept` never runs ahead of `i`. The four
    // characters a, backslash, quote, b become a, quote, b. A backslash at the very end has
    // nothing to take and is kept. `length` stays the count of source bytes, not of the shorter
    // result.
    for (int i = 0; i < bytes.size; ++i) {
      if (escaped && bytes.data[i] == '\\' && i + 1 < bytes.size) ++i;
      bytes.data[kept++] = bytes.data[i];
    }
    text = CharString(reinterpret_cast<const char *>(bytes.data), kept);
    loaded = 1;
  }
  return text;
}

void ObjectIDExpressionAST::release() { recycle(this, &TreePools::objectIDs); }
void ObjectIDExpressionAST::accept(Visitor &v) { v.visitObjectID(*this); }
ExpressionAST *ObjectIDExpressionAST::child(int) { notIndexable(); }

void ObjectReferenceAST::release() {
  // The finder is forgotten rather than released: the node does not own it, and a pooled node
  // outlives this call.
  finder = nullptr;
  recycle(this, &TreePools::objectReferences);
}
void ObjectReferenceAST::accept(Visitor &v) { v.visitObjectReference(*this); }
ExpressionAST *ObjectReferenceAST::child(int) { notIndexable(); }

void TransformHexExpressionAST::release() {
  hasPayload = 0;
  recycle(this, &TreePools::transformHexes);
}
void TransformHexExpressionAST::accept(Visitor &v) { v.visitTransformHex(*this); }
ExpressionAST *TransformHexExpressionAST::child(int) { notIndexable(); }

// Decodes afresh on each call and keeps nothing. A node without a payload stands for the identity
// matrix with no offset.
Transform TransformHexExpressionAST::getTransform() const {
  if (!hasPayload) return Transform(Matrix::identity(), 0, 0, 0);
  ByteArray bytes;
  const int64_t n = readDecoded(location, byteCount, bytes, "TransformHex");
  if (n < 64) throw InvalidOpException("TransformHex text decodes to fewer than 64 bytes");
  const uint8_t *p = bytes.data;
  Matrix m;
  // Nine floats fill bytes 0 to 35, column by column: column 1 starts at byte 12 and its second
  // component at 16. Bytes 36 to 39 are skipped, and the offset follows as three doubles at 40, 48
  // and 56, ending at the 64 bytes checked above.
  for (int c = 0; c < 3; ++c) m.c[c] = Vector(floatAt(p + 12 * c), floatAt(p + 12 * c + 4), floatAt(p + 12 * c + 8));
  return Transform(m, doubleAt(p + 40), doubleAt(p + 48), doubleAt(p + 56));
}

// --- nodes with children -----------------------------------------------------------

void NegatedExpressionAST::release() {
  releaseChild(operand);
  recycle(this, &TreePools::negations);
}
void NegatedExpressionAST::accept(Visitor &v) { v.visitNegated(*this); }
// The index goes on to the operand, so which indexes are valid is decided there.
ExpressionAST *NegatedExpressionAST::child(int index) {
  if (!operand) notIndexable();
  return operand->child(index);
}

void VectorExpressionAST::release() {
  releaseChild(x);
  releaseChild(y);
  releaseChild(z);
  recycle(this, &TreePools::vectors);
}
void VectorExpressionAST::accept(Visitor &v) { v.visitVector(*this); }
ExpressionAST *VectorExpressionAST::child(int index) {
  ExpressionAST *parts[3] = {x, y, z};
  return component(parts, 3, index);
}

void AColorExpressionAST::release() {
  releaseChild(r);
  releaseChild(g);
  releaseChild(b);
  releaseChild(a);
  recycle(this, &TreePools::acolors);
}
void AColorExpressionAST::accept(Visitor &v) { v.visitAColor(*this); }
ExpressionAST *AColorExpressionAST::child(int index) {
  ExpressionAST *parts[4] = {r, g, b, a};
  return component(parts, 4, index);
}

void MatrixExpressionAST::release() {
  for (ExpressionAST *&c : columns) releaseChild(c);
  recycle(this, &TreePools::matrices);
}
void MatrixExpressionAST::accept(Visitor &v) { v.visitMatrix(*this); }
ExpressionAST *MatrixExpressionAST::child(int index) { return component(columns, 3, index); }

void TransformExpressionAST::release() {
  releaseChild(matrix);
  releaseChild(offset);
  recycle(this, &TreePools::transforms);
}
void TransformExpressionAST::accept(Visitor &v) { v.visitTransform(*this); }
ExpressionAST *TransformExpressionAST::child(int index) {
  // Index 2 is "no node" (a null answer); only indexes below 0 and above 2 are refused.
  if (index == 0) return matrix;
  if (index == 1) return offset;
  if (index == 2) return nullptr;
  notIndexable();
}

// TreePools has no pool for binary nodes, so they are deleted even when their children go back to
// pools.
void BinaryExpressionAST::release() {
  releaseChild(left);
  releaseChild(right);
  delete this;
}
void BinaryExpressionAST::accept(Visitor &v) { v.visitBinary(*this); }
ExpressionAST *BinaryExpressionAST::child(int) { notIndexable(); }

BuiltinFunctionAST::BuiltinFunctionAST(int32_t id) : builtinId(id) {
  // These are the ids of random and uniform in findBuiltin's table. The number is drawn when the
  // node is made and stored in it, so the order in which such nodes are built decides which draw
  // each one gets.
  if (id == 2 || id == 12) randomValue = ParseRandom::next();
}
void BuiltinFunctionAST::release() {
  // The node owns the arguments it holds, four at most, and gives them back before it goes.
  for (int i = 0; i < argCount && i < 4; ++i) releaseChild(args[i]);
  delete this;
}
void BuiltinFunctionAST::accept(Visitor &v) { v.visitBuiltinFunction(*this); }
ExpressionAST *BuiltinFunctionAST::child(int) { notIndexable(); }
void BuiltinFunctionAST::addArgument(ExpressionAST *argument) {
  if (argCount < 4) args[argCount++] = argument;
}

namespace {

// The nodes of a held list's elements, made with `new` for the list that deletes them.
NumberExpressionAST *newNumberNode(double value) {
  auto *n = new NumberExpressionAST;
  n->value = value;
  return n;
}

VectorExpressionAST *newVectorNode(const DVector &d) {
  auto *v = new VectorExpressionAST;
  v->x = newNumberNode(d.x);
  v->y = newNumberNode(d.y);
  v->z = newNumberNode(d.z);
  return v;
}

} // namespace

ListExpressionAST::~ListExpressionAST() { freeLinks(); }
// Empties the list whichever form its contents have: linked expressions, an array of numbers,
// vectors or strings, or a reference into a packed list. The setters call it first, so that a list
// never holds two forms at once, and the destructor relies on it as well.
void ListExpressionAST::freeLinks() {
  for (Link *l = first; l;) {
    // Read before the link is deleted.
    Link *next = l->next;
    if (l->expression) l->expression->release();
    delete l;
    l = next;
  }
  first = last = nullptr;
  count = 0;
  // The element nodes of a list of numbers, vectors or strings, or of a packed list, are its
  // own, made with `new` (a vector with its three numbers).
  if (holdsNumbers() || holdsStrings() || holdsVectors() || holdsPacked())
    for (ExpressionAST *e : cache) {
      // Slots nobody asked for are still null, which both the cast and delete accept. In a packed
      // list the node may itself be a list, and deleting it frees its own cached nodes through its
      // destructor.
      if (auto *v = dynamic_cast<VectorExpressionAST *>(e)) {
        delete v->x;
        delete v->y;
        delete v->z;
      }
      delete e;
    }
  // Reset only after the holds... tests above have decided who owns the cached nodes. In a linked
  // list the cache merely repeats pointers that the first loop has already released, so they must
  // not be deleted a second time.
  numbers = RefArray<double>();
  vectors = RefArray<DVector>();
  strings = RefArray<CharString>();
  packed.reset();
  packedList = 0;
  cache.clear();
  cachedCount = 0;
}
void ListExpressionAST::setNumbers(const RefArray<double> &values) {
  freeLinks();
  numbers = values;
  count = values.size;
}
void ListExpressionAST::setVectors(const RefArray<DVector> &values) {
  freeLinks();
  vectors = values;
  count = values.size;
}
void ListExpressionAST::setStrings(const RefArray<CharString> &values, const CharString &folder) {
  freeLinks();
  strings = values;
  stringFolder = folder;
  count = values.size;
}
// The shared pointer keeps the packed data alive for as long as a list node refers to it. The
// count is set last because freeLinks zeroes it.
void ListExpressionAST::setPacked(const std::shared_ptr<const PackedList> &list, int index) {
  freeLinks();
  packed = list;
  packedList = index;
  count = list->count(index);
}
void ListExpressionAST::release() { delete this; }
void ListExpressionAST::accept(Visitor &v) { v.visitList(*this); }
// The list takes over the element and releases it with its link. A cache built earlier is not
// updated here; child() notices that the counts differ.
void ListExpressionAST::append(ExpressionAST *element) {
  Link *l = new Link{element, nullptr};
  if (last)
    last->next = l;
  else
    first = l;
  last = l;
  ++count;
}
// The node returned belongs to the list, so callers must not release it, and it is gone once the
// list is cleared or refilled. For the array and packed forms a node is made when its index is
// first asked for, and later requests get the same one. A first request therefore writes to the
// list even though it looks like a lookup.
ExpressionAST *ListExpressionAST::child(int index) {
  if (holdsNumbers()) {
    if (index < 0 || index >= numbers.size) notIndexable();
    // The cache gets its full size at once, with null meaning "not made yet".
    if (cache.empty()) cache.assign(size_t(numbers.size), nullptr);
    ExpressionAST *&node = cache[size_t(index)];
    if (!node) node = newNumberNode(numbers[index]); // no pool: the list deletes it
    return node;
  }
  if (holdsStrings()) {
    if (index < 0 || index >= strings.size) notIndexable();
    if (cache.empty()) cache.assign(size_t(strings.size), nullptr);
    ExpressionAST *&node = cache[size_t(index)];
    if (!node) {
      auto *string = new StringExpressionAST; // no pool: the list deletes it
      string->text = strings[index];
      string->length = string->text.length();
      string->sourceDirectory = stringFolder;
      node = string;
    }
    return node;
  }
  if (holdsVectors()) {
    if (index < 0 || index >= vectors.size) notIndexable();
    if (cache.empty()) cache.assign(size_t(vectors.size), nullptr);
    ExpressionAST *&node = cache[size_t(index)];
    if (!node) node = newVectorNode(vectors[index]); // no pool: the list deletes them
    return node;
  }
  if (holdsPacked()) {
    if (index < 0 || index >= count) notIndexable();
    if (cache.empty()) cache.assign(size_t(count), nullptr);
    ExpressionAST *&node = cache[size_t(index)];
    if (!node) node = packedItemNode(packed, packedList, index);
    return node;
  }
  // Turns the linked list into an array so that indexing need not walk it. After three cached
  // elements an append makes count 4, which differs from cachedCount, and the cache is rebuilt.
  if (cache.empty() || cachedCount != count) {
    cache.clear();
    cachedCount = 0;
    for (Link *l = first; l; l = l->next, ++cachedCount) cache.push_back(l->expression);
  }
  // Tested after the rebuild, so an empty list refuses every index.
  if (index < 0 || index >= cachedCount) notIndexable();
  return cache[size_t(index)];
}

template <typename T> ExpressionAST *ListTypeExpressionAST<T>::child(int) { notIndexable(); }

// An inline list is answered from memory. A deferred one is read and decoded again on every call,
// so a caller that needs it repeatedly should keep the result.
template <typename T> RefArray<T> ListTypeExpressionAST<T>::getList() const {
  if (isInline) return list;
  RefArray<T> out;
  if constexpr (std::is_same_v<T, CharString>) {
    return out; // string lists are never deferred
  } else {
    ByteArray bytes;
    // The count comes from what decoding really gave, not from the header's promise.
    const int64_t n = readDecoded(location, byteCount, bytes, listName<T>);
    // The division drops an incomplete element at the end: 26 bytes of a vector list give 2
    // vectors, and the last 2 bytes are ignored.
    const int count = int(n / elementBytes<T>);
    out.allocate(count);
    // The byte offset is worked out in 64 bits so that the product cannot overflow an int.
    for (int i = 0; i < count; ++i) elementFrom(bytes.data + int64_t(i) * elementBytes<T>, out[i]);
    return out;
  }
}

template <> void ListTypeExpressionAST<Vector>::accept(Visitor &v) { v.visitVectorList(*this); }
template <> void ListTypeExpressionAST<int32_t>::accept(Visitor &v) { v.visitIntList(*this); }
template <> void ListTypeExpressionAST<Color>::accept(Visitor &v) { v.visitColorList(*this); }
template <> void ListTypeExpressionAST<float>::accept(Visitor &v) { v.visitFloatList(*this); }
template <> void ListTypeExpressionAST<CharString>::accept(Visitor &v) { v.visitStringList(*this); }

// The template bodies are in this source, so the element types in use have to be instantiated
// here. The specialisations of accept must come before this point.
template class ListTypeExpressionAST<Vector>;
template class ListTypeExpressionAST<int32_t>;
template class ListTypeExpressionAST<CharString>;
template class ListTypeExpressionAST<float>;
template class ListTypeExpressionAST<Color>;

// Made with `new`: the list that asks for it deletes it, or its parent releases it.
ExpressionAST *ListExpressionAST::packedItemNode(const std::shared_ptr<const PackedList> &packed, int list, int index) {
  const PackedList &p = *packed;
  const PackedList::Item &item = p.item(list, index);
  // item.index counts within the array for the item's kind, not within the list that holds the
  // item.
  const size_t i = size_t(item.index);
  switch (item.kind) {
  case PackedList::Number: return newNumberNode(p.numbers[i]);
  case PackedList::VectorItem: return newVectorNode(p.vectors[i]);
  case PackedList::String: {
    // The text is already in hand, so nothing of the source location is filled in; the folder goes
    // along with the string.
    auto *s = new StringExpressionAST;
    s->text = p.texts[i];
    s->length = s->text.length();
    s->sourceDirectory = p.textFolders[i];
    return s;
  }
  case PackedList::VectorList: return new VectorListAST(p.vectorLists[i]);
  case PackedList::ColorList: return new ColorListAST(p.colorLists[i]);
  case PackedList::IntList: return new IntListAST(p.intLists[i]);
  case PackedList::FloatList: return new FloatListAST(p.floatLists[i]);
  case PackedList::StringList: {
    auto *s = new StringListAST(p.stringLists[i]);
    s->sourceDirectory = p.stringListFolders[i];
    return s;
  }
  default: break;
  }
  // What remains are nested lists. The three array forms are filled from their own tables;
  // anything else is another packed list, which shares the same packed data and uses item.index as
  // its list number.
  auto *l = new ListExpressionAST;
  if (item.kind == PackedList::Numbers)
    l->setNumbers(p.numberItems[i]);
  else if (item.kind == PackedList::Vectors)
    l->setVectors(p.vectorItems[i]);
  else if (item.kind == PackedList::Strings)
    l->setStrings(p.stringItems[i], p.stringItemFolders[i]);
  else
    l->setPacked(packed, item.index);
  return l;
}

void PropertyReferenceAST::accept(Visitor &v) { v.visitPropertyReference(*this); }
// Indexing a reference indexes what it refers to. A reference that is not resolved yet, or whose
// property has no expression, throws like a node without parts. The node returned still belongs to
// the target.
ExpressionAST *PropertyReferenceAST::child(int index) {
  if (!target || !target->expression) notIndexable();
  return target->expression->child(index);
}

// The children are given up here and not in release(), so a plain delete frees them too.
ArrayExpressionAST::~ArrayExpressionAST() {
  for (ExpressionAST *&e : indexes) releaseChild(e);
  releaseChild(base);
}
void ArrayExpressionAST::release() { delete this; }
void ArrayExpressionAST::accept(Visitor &v) { v.visitArray(*this); }
ExpressionAST *ArrayExpressionAST::child(int) { notIndexable(); }

void RuntimeValueAST::accept(Visitor &v) { v.visitRuntimeValue(*this); }
ExpressionAST *RuntimeValueAST::child(int) { notIndexable(); }

// --- keys and interpolations -------------------------------------------------------

KeyList::~KeyList() {
  // Only a key outside a pool (never made by the factories) owns its chain here; pooled
  // keys were emptied by release before their pool goes.
  if (!owner) {
    releaseChild(time);
    releaseChild(value);
    KeyList *n = next;
    next = nullptr;
    delete n;
  }
}

// Gives back the whole chain that starts at this key, in a loop so that a long chain does not
// deepen the stack.
void KeyList::release() {
  KeyList *k = this;
  while (k) {
    KeyList *following = k->next;
    releaseChild(k->time);
    releaseChild(k->value);
    // Must be cleared before recycling: a key without an owner is deleted there, and its
    // destructor would delete the rest of the chain that this loop is still walking.
    k->next = nullptr;
    // This key waits until the loop is over, because recycling may delete the object the method is
    // running on.
    if (k != this) recycle(k, &TreePools::keys);
    k = following;
  }
  recycle(this, &TreePools::keys);
}

InterpolateExpressionAST::~InterpolateExpressionAST() {
  if (!owner && keys) keys->release();
}
void InterpolateExpressionAST::release() {
  if (keys) keys->release();
  // Cleared before recycling, since an interpolation without an owner is deleted there and its
  // destructor would release the same keys again.
  keys = lastKey = nullptr;
  keyCount = 0;
  recycle(this, &TreePools::interpolations);
}
void InterpolateExpressionAST::accept(Visitor &v) { v.visitInterpolate(*this); }
ExpressionAST *InterpolateExpressionAST::child(int) { notIndexable(); }

// Takes over both expressions and adds the key at the end, whatever its time; putting keys in
// order is left to sortKeys. A pooled interpolation takes its keys from the same pools.
void InterpolateExpressionAST::addKey(ExpressionAST *time, ExpressionAST *value) {
  KeyList *k = owner ? owner->newKey() : new KeyList;
  k->time = time;
  k->value = value;
  if (lastKey)
    lastKey->next = k;
  else
    keys = k;
  lastKey = k;
  ++keyCount;
}

void InterpolateExpressionAST::sortKeys(const std::function<double(ExpressionAST &)> &timeOf) {
  if (!keys) return;
  struct Pair {
    KeyList *key;
    double time;
  };
  std::vector<Pair> pairs;
  // Each time is worked out once, before sorting, so that comparisons do not evaluate expressions.
  // A key without a time counts as 0.
  for (KeyList *k = keys; k; k = k->next) pairs.push_back({k, k->time ? timeOf(*k->time) : 0.0});
  quickSortBy(pairs.data(), 0, int(pairs.size()) - 1, [](const Pair &a, const Pair &b) { return a.time < b.time; });
  keys = pairs.front().key;
  // Only the links change; the keys stay where they are. Keys at times 2, 0, 1 end up chained 0,
  // 1, 2, with lastKey at time 2.
  for (size_t i = 0; i + 1 < pairs.size(); ++i) pairs[i].key->next = pairs[i + 1].key;
  lastKey = pairs.back().key;
  // The key that is now last may still point to its old successor, which would close the chain
  // into a loop.
  lastKey->next = nullptr;
}

// --- properties and objects --------------------------------------------------------

void PropertyAST::releaseChildren() {
  releaseChild(expression);
  for (Referrer *r = referrers; r;) {
    Referrer *n = r->next;
    delete r;
    r = n;
  }
  referrers = nullptr;
  next = nullptr;
  property = nullptr;
}
PropertyAST::~PropertyAST() {
  // A pooled property has been emptied by release() and leaves its children alone here.
  if (!owner) releaseChildren();
}
void PropertyAST::release() {
  releaseChildren();
  recycle(this, &TreePools::properties);
}

void PropertyAST::evaluate(Value &out, ValueVisitor &visitor) const {
  if (!expression) {
    out = Value();
    return;
  }
  // The visitor carries the result, so it is read straight after the visit, before another
  // expression can replace it.
  expression->accept(visitor);
  out = visitor.result();
}

// Builds literal nodes for the value and answers 1. The old expression goes first, so when the
// answer is 0, for a property without pools or a type the switch does not cover, the property is
// left without an expression.
int PropertyAST::setValue(const Value &v) {
  releaseChild(expression);
  TreePools *pools = owner;
  if (!pools) return 0;
  auto number = [pools](double d) -> ExpressionAST * { return pools->newNumber(d); };
  auto vector = [&](int32_t type, double a, double b, double c) -> ExpressionAST * {
    return pools->newVector(type, number(a), number(b), number(c));
  };
  auto matrix = [&](const Matrix &m) -> ExpressionAST * {
    return pools->newMatrix(vector(Value::VectorType, m.c[0].x, m.c[0].y, m.c[0].z),
                            vector(Value::VectorType, m.c[1].x, m.c[1].y, m.c[1].z),
                            vector(Value::VectorType, m.c[2].x, m.c[2].y, m.c[2].z));
  };
  switch (v.getType()) {
  case Value::Number: expression = number(v.getNumber()); return 1;
  case Value::VectorType: {
    const Vector f = v.getVector();
    expression = vector(Value::VectorType, f.x, f.y, f.z);
    return 1;
  }
  case Value::MatrixType: expression = matrix(v.getMatrix()); return 1;
  case Value::ColorType: {
    const Color c = v.getColor();
    // A colour uses the same node as a vector; only the type stored in it tells the two apart.
    expression = vector(Value::ColorType, c.r, c.g, c.b);
    return 1;
  }
  case Value::AColorType: {
    const AColor c = v.getAColor();
    expression = pools->newAColor(number(c.color.r), number(c.color.g), number(c.color.b), number(c.alpha));
    return 1;
  }
  case Value::TransformType: {
    const Transform t = v.getTransform();
    ExpressionAST *m = matrix(t.m);
    expression = pools->newTransform(m, vector(Value::VectorType, t.offset[0], t.offset[1], t.offset[2]));
    return 1;
  }
  case Value::ObjectID: expression = pools->newObjectID(v.getObjectID()); return 1;
  default: return 0;
  }
}

// Joins a later setting of the same property to this one. Times less than 0.001 apart count as the
// same moment, and a constant is simply replaced. Otherwise the values become keys: 1 set at time
// 0 and 3 set at time 1 give an interpolation with the keys (0, 1) and (1, 3). An expression that
// already is an interpolation skips the time test and gains keys.
void PropertyAST::merge(PropertyAST &newer, double previousTime, double currentTime) {
  if (expression && !expression->isInterpolation() && std::fabs(previousTime - currentTime) < 0.001) {
    expression->release();
    expression = newer.expression;
    // The expression has moved over. Without this, addProperty's release of the newer property
    // would free it.
    newer.expression = nullptr;
    return;
  }
  InterpolateExpressionAST *target;
  if (expression && expression->isInterpolation()) {
    target = static_cast<InterpolateExpressionAST *>(expression);
  } else {
    // New nodes come from this property's pools, so merging over time needs a property that was
    // made by TreePools.
    target = owner->newInterpolate();
    if (expression) target->addKey(owner->newNumber(previousTime), expression);
    expression = target;
  }
  // The other interpolation's keys are hooked on to the end as they are, without comparing times,
  // and it is then emptied so that releasing it does not take them along.
  if (newer.expression && newer.expression->isInterpolation()) {
    auto *other = static_cast<InterpolateExpressionAST *>(newer.expression);
    if (other->keys) {
      if (target->lastKey)
        target->lastKey->next = other->keys;
      else
        target->keys = other->keys;
      target->lastKey = other->lastKey;
      target->keyCount += other->keyCount;
      other->keys = other->lastKey = nullptr;
      other->keyCount = 0;
    }
  } else {
    target->addKey(owner->newNumber(currentTime), newer.expression);
    newer.expression = nullptr;
  }
}

namespace {
bool sameName(const CharString &a, const CharString &b) {
  // A missing name equals only another missing name, and strcmp never sees a null.
  if (!a.ptr() || !b.ptr()) return a.ptr() == b.ptr();
  return strcmp(a.ptr(), b.ptr()) == 0;
}
} // namespace

void ObjectAST::releaseChildren() {
  for (PropertyAST *p = properties; p;) {
    // Read first, because releasing the property clears its link.
    PropertyAST *n = p->next;
    p->release();
    p = n;
  }
  properties = nullptr;
  propertyCount_ = 0;
  // The index points at the properties just released, so it has to go with them.
  byName_.clear();
  next = nullptr;
  object = nullptr;
}
ObjectAST::~ObjectAST() {
  if (!owner) releaseChildren();
}
void ObjectAST::release() {
  releaseChildren();
  flags = 0;
  recycle(this, &TreePools::objects);
}

PropertyAST *ObjectAST::findProperty(const CharString &wanted) const {
  // Small objects are searched link by link, larger ones through the index. A null name goes
  // through the list at any size, as such properties are never indexed.
  if (wanted.ptr() && propertyCount_ >= kIndexFrom) {
    const auto it = byName_.find(wanted.ptr());
    return it == byName_.end() ? nullptr : it->second;
  }
  for (PropertyAST *p = properties; p; p = p->next)
    if (sameName(p->name, wanted)) return p;
  return nullptr;
}

// Takes over the property in either case. When the name is already present, its expression is
// merged into the existing property and the newer one is released, so the caller must not use the
// pointer afterwards.
void ObjectAST::addProperty(PropertyAST *newer, double previousTime, double currentTime) {
  if (PropertyAST *existing = findProperty(newer->name)) {
    existing->merge(*newer, previousTime, currentTime);
    newer->release();
    return;
  }
  // New properties go to the front, so the list runs from the latest to the first.
  newer->next = properties;
  properties = newer;
  // The index is made once the object has grown, and kept from then on, so that a lookup
  // changes nothing (threads may look up at once).
  if (++propertyCount_ == kIndexFrom) {
    // The new property is already at the head of the list, so this loop indexes it together with
    // the others; past this size only the newcomer is added.
    for (PropertyAST *p = properties; p; p = p->next)
      if (p->name.ptr()) byName_.emplace(p->name.ptr(), p);
  } else if (propertyCount_ > kIndexFrom && newer->name.ptr()) {
    byName_.emplace(newer->name.ptr(), newer);
  }
}

void ObjectAST::mergeProperties(ObjectAST &other, double previousTime, double currentTime) {
  PropertyAST *p = other.properties;
  // The other object lets go of its list before the walk, so it never shares a property with this
  // one.
  other.properties = nullptr;
  other.propertyCount_ = 0;
  other.byName_.clear();
  while (p) {
    PropertyAST *n = p->next;
    // Detached before it is handed over. As each one goes to the front, properties that are new to
    // this object end up in the reverse of their former order.
    p->next = nullptr;
    addProperty(p, previousTime, currentTime);
    p = n;
  }
}

// --- factories -----------------------------------------------------------------------

namespace {
// The owner set here is what sends the node back to its pool on release; without it, recycle would
// call delete on a node that belongs to the pool. A node may have served before, so the factories
// set its fields themselves.
template <typename T> T *fresh(TreePools *pools, ObjectPool<T> &pool) {
  T *node = pool.take();
  node->owner = pools;
  return node;
}
} // namespace

NumberExpressionAST *TreePools::newNumber(double value) {
  auto *n = fresh(this, numbers);
  n->value = value;
  return n;
}
StringExpressionAST *TreePools::newString(const CharString &text, const CharString &folder) {
  auto *n = fresh(this, strings);
  n->text = text;
  n->sourceDirectory = folder;
  n->location = SourceLocation();
  n->length = text.length();
  // Marks the text as present, so getText never tries to read the empty location.
  n->loaded = 1;
  n->escaped = 0;
  return n;
}
// Keeps only where the literal stands. The length counts source bytes, backslashes included, and
// `escaped` tells getText whether there are any to undo.
StringExpressionAST *TreePools::newDeferredString(const SourceLocation &where, int64_t length, bool escaped,
                                                  const CharString &folder) {
  auto *n = fresh(this, strings);
  n->text = CharString();
  n->location = where;
  n->length = length;
  n->sourceDirectory = folder;
  n->loaded = 0;
  n->escaped = escaped ? 1 : 0;
  return n;
}
// Like the other factories that are given nodes, this one takes them over: releasing the parent
// releases them.
NegatedExpressionAST *TreePools::newNegated(ExpressionAST *operand) {
  auto *n = fresh(this, negations);
  n->operand = operand;
  return n;
}
VectorExpressionAST *TreePools::newVector(int32_t type, ExpressionAST *x, ExpressionAST *y, ExpressionAST *z) {
  auto *n = fresh(this, vectors);
  n->resultType = type;
  n->x = x;
  n->y = y;
  n->z = z;
  return n;
}
AColorExpressionAST *TreePools::newAColor(ExpressionAST *r, ExpressionAST *g, ExpressionAST *b, ExpressionAST *a) {
  auto *n = fresh(this, acolors);
  n->r = r;
  n->g = g;
  n->b = b;
  n->a = a;
  return n;
}
MatrixExpressionAST *TreePools::newMatrix(ExpressionAST *c0, ExpressionAST *c1, ExpressionAST *c2) {
  auto *n = fresh(this, matrices);
  n->columns[0] = c0;
  n->columns[1] = c1;
  n->columns[2] = c2;
  return n;
}
TransformExpressionAST *TreePools::newTransform(ExpressionAST *matrix, ExpressionAST *offset) {
  auto *n = fresh(this, transforms);
  n->matrix = matrix;
  n->offset = offset;
  return n;
}
// Nothing is read here; the length is that of the encoded text, which getTransform decodes later.
TransformHexExpressionAST *TreePools::newTransformHex(const SourceLocation &where, int64_t length) {
  auto *n = fresh(this, transformHexes);
  n->hasPayload = 1;
  n->location = where;
  n->byteCount = length;
  return n;
}
ObjectIDExpressionAST *TreePools::newObjectID(uint64_t id) {
  auto *n = fresh(this, objectIDs);
  n->id = id;
  return n;
}
ObjectReferenceAST *TreePools::newObjectReference(const CharString &objectName) {
  auto *n = fresh(this, objectReferences);
  n->objectName = objectName;
  n->finder = nullptr;
  return n;
}
InterpolateExpressionAST *TreePools::newInterpolate() {
  auto *n = fresh(this, interpolations);
  n->keys = n->lastKey = nullptr;
  n->keyCount = 0;
  return n;
}
KeyList *TreePools::newKey() {
  auto *n = fresh(this, keys);
  n->time = n->value = nullptr;
  // release() follows this link, so a leftover from an earlier use would drag in foreign keys.
  n->next = nullptr;
  return n;
}
PropertyAST *TreePools::newProperty(const CharString &name, ExpressionAST *expression, const CharString &fileName,
                                    int line) {
  auto *n = fresh(this, properties);
  n->name = name;
  n->expression = expression;
  n->fileName = fileName;
  n->line = line;
  n->next = nullptr;
  n->property = nullptr;
  n->referrers = nullptr;
  return n;
}
// The property count and the index are not touched here, because release() has emptied them before
// an object goes back to its pool.
ObjectAST *TreePools::newObject() {
  auto *n = fresh(this, objects);
  n->properties = nullptr;
  n->next = nullptr;
  n->object = nullptr;
  n->flags = 0;
  return n;
}

// Counts pooled nodes only. Lists, binary nodes and others made with `new` do not show up.
int TreePools::inUse() const {
  return strings.inUse() + numbers.inUse() + acolors.inUse() + vectors.inUse() + matrices.inUse() + negations.inUse() +
         objectIDs.inUse() + objectReferences.inUse() + transforms.inUse() + transformHexes.inUse() +
         interpolations.inUse() + keys.inUse() + properties.inUse() + objects.inUse();
}

// Children's pools go before those of their parents. That works because the destructors of keys,
// interpolations, properties and objects leave their children alone when an owner is set. Nodes
// made with `new` are not reached from here, so trees have to be released beforehand.
void TreePools::destroy() {
  strings.destroy();
  numbers.destroy();
  acolors.destroy();
  vectors.destroy();
  matrices.destroy();
  negations.destroy();
  objectIDs.destroy();
  objectReferences.destroy();
  transforms.destroy();
  transformHexes.destroy();
  interpolations.destroy();
  keys.destroy();
  properties.destroy();
  objects.destroy();
}

// --- builtins, texts, random -------------------------------------------------------

int32_t findBuiltin(const char *name, int32_t *argCount) {
  // Two names may share an id, as pow2 and sqr do. Looking up "pow" gives 10 and sets the argument
  // count to 2; an unknown or null name gives 0 and leaves the count untouched.
  static const struct {
    const char *name;
    int32_t id;
    int32_t args;
  } table[] = {{"time", 1, 0}, {"random", 2, 0}, {"pi", 3, 0},      {"pow2", 4, 1},   {"sqr", 4, 1},
               {"sqrt", 5, 1}, {"sin", 6, 1},    {"cos", 7, 1},     {"length", 8, 1}, {"noise", 9, 1},
               {"pow", 10, 2}, {"cross", 11, 2}, {"uniform", 12, 2}};
  if (!name) return 0;
  for (const auto &row : table) {
    if (strcmp(row.name, name) == 0) {
      if (argCount) *argCount = row.args;
      return row.id;
    }
  }
  return 0;
}

CharString concatTexts(const char *a, const char *b) {
  // If either text is null or empty the result is empty too, not the other text.
  if (!a || !b || !*a || !*b) return CharString();
  CharString out(a);
  out += b;
  return out;
}

namespace {
struct RandomState {
  double last = 0.0;
  uint64_t seed = 1;
};
RandomState &randomState() {
  static RandomState state = [] {
    RandomState s;
    s.seed = 1;
    return s;
  }();
  return state;
}
// Advances the seed and answers a number from 0 to 1. The product wraps at 64 bits, which is
// defined for unsigned values. With seed 1 the shifted value is 384748; the upper 32 bits of its
// sine's bit pattern are mixed back in, and the sum is cut to 48 bits. The top 30 of those,
// divided by 2^30, are the result, which rounding to float can bring up to exactly 1.
float randomStep(RandomState &s) {
  const uint64_t t = s.seed * 25214903917ULL;
  const int64_t shifted = int64_t(t + 11) >> 16;
  s.last = std::sin(double(shifted));
  uint64_t bits;
  memcpy(&bits, &s.last, 8);
  const uint64_t h = bits >> 32;
  s.seed = (h + t + 11) & 0xFFFFFFFFFFFFULL;
  return float(double(s.seed >> 18) * (1.0 / 1073741824.0));
}
bool randomStarted = false;
// Throws away one number before the first real draw, so next() starts with the second of the
// sequence.
void startRandom() {
  if (!randomStarted) {
    randomStarted = true;
    randomStep(randomState());
  }
}
} // namespace

// There is one sequence for the whole process and no lock around it, so draws depend on the order
// of the calls.
float ParseRandom::next() {
  startRandom();
  return randomStep(randomState());
}

void ParseRandom::reset() {
  randomState() = RandomState();
  // Cleared along with the seed so that the discarded first step is repeated. Otherwise the
  // sequence after a reset would start one number early and differ from that of a fresh start.
  randomStarted = false;
}

} // namespace KUtils
