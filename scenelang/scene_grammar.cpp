/*
 * Builds the tree of a scene text by recursive descent: a program is read as objects, an object as
 * properties, and a property's value goes through expression, term, primary and operand, one
 * function for each level of binding. The readers share a window of two tokens, of which the
 * second decides whether an identifier starts a call or a reference. A broken rule throws from
 * fail, holders release the partial trees on the way up, and parseProgram turns the exception into
 * the error record. Long literals and hex payloads stay in the source as a location and a length,
 * and lists of literals are stored compactly instead of as nodes. Once a program is complete,
 * applyObjectNames can rename its objects and the references that this run wrote.
 */
#include "scenelang/scene_grammar.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "scenelang/scene_exceptions.h"

namespace KUtils {

namespace {

// Incremented before use, so the first grammar gets run 1 and each later one a higher number;
// reference nodes carry it as parseRun.
uint32_t nextRun = 0;

// Owns a node until it is handed to its parent, so that a syntax error anywhere inside
// an expression releases everything built so far.
template <typename T> class Held {
public:
  // Starts empty by default, as the array of parts in parseKeyword and the node in parseHexList
  // need.
  explicit Held(T *node = nullptr) : node_(node) {}
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  ~Held() {
    if (node_) node_->release();
  }
  void reset(T *node) {
    // The old node goes first, so passing the node already held would release it and then keep it.
    // The operator loops therefore empty the holder with take before they reset it to the new
    // parent.
    if (node_) node_->release();
    node_ = node;
  }
  T *get() const { return node_; }
  T *operator->() const { return node_; }
  // Gives ownership to the caller; the destructor then finds null and releases nothing.
  T *take() {
    T *n = node_;
    node_ = nullptr;
    return n;
  }

private:
  T *node_;
};

using HeldExpr = Held<ExpressionAST>;

CharString quoted(const char *before, const std::string &text, const char *after) {
  CharString s(before);
  s += text.c_str();
  s += after;
  return s;
}

// Truncates toward zero and clamps, because converting a double outside the range of int32_t is
// undefined in C++. 3.9 gives 3, -3.9 gives -3, 1e10 gives 2147483647 and NaN gives 0.
int32_t saturatedInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return int32_t(v);
}

// Maps a member written after a dot to the index it stands for, so "ball.pos.y" and "ball.pos[1]"
// get the same index value. The match is case-sensitive; -1 makes parseReference report a syntax
// error.
int memberIndex(const std::string &member) {
  if (member == "x" || member == "r" || member == "m") return 0;
  if (member == "y" || member == "g" || member == "offset") return 1;
  if (member == "z" || member == "b") return 2;
  if (member == "alpha") return 3;
  return -1;
}

// These names are special only directly before "(", since parseCall is the sole user. parseKeyword
// handles whatever its branches leave over as ListString, so a name added here needs a branch
// there too.
const char *const kKeywords[] = {"List",      "interpolate", "Vector",       "Color",      "AColor",
                                 "Matrix",    "Transform",   "TransformHex", "ListVector", "ListVectorHex",
                                 "ListInt",   "ListIntHex",  "ListString",   "ListFloat",  "ListFloatHex",
                                 "ListColor", "ListColorHex"};

bool isKeyword(const std::string &name) {
  for (const char *k : kKeywords)
    if (name == k) return true;
  return false;
}

} // namespace

// Reads nothing yet: the window is filled by the first advance in parseProgram.
SceneGrammar::SceneGrammar(Tokenizer &tokenizer, TreePools &pools)
    : tokenizer_(tokenizer), pools_(pools), run_(++nextRun) {}

// --- token window ------------------------------------------------------------------

void SceneGrammar::advance(bool bufferMode) {
  // Both slots are reused for the whole parse, so overflow, length and location of an earlier
  // token must not show through in the next one.
  auto clear = [](Token &t) {
    t.kind = Token::End;
    t.overflow = 0;
    t.text.clear();
    t.length = 0;
    t.location = SourceLocation();
  };
  // The token left behind ends whatever the reader finishes next ("}" of an object, ";"
  // of a property): its time values are those of the definition.
  closedTimes_[0] = slotTimes_[current_][0];
  closedTimes_[1] = slotTimes_[current_][1];
  // The look-ahead becomes current by switching the index, without copying text. The slot left
  // behind is then cleared and refilled, so anything needed from the old token has to be copied
  // before advance is called.
  if (lookAhead_ >= 0) {
    current_ = lookAhead_;
    lookAhead_ = -1;
  } else {
    clear(slots_[current_]);
    tokenizer_.nextToken(slots_[current_]);
    noteTimes(current_);
  }
  // Once the end is current no further token is requested, and lookAhead_ stays -1. The flag
  // bufferMode affects the token fetched here, not the one that has just become current.
  if (slots_[current_].kind != Token::End) {
    Token &other = slots_[1 - current_];
    clear(other);
    if (bufferMode)
      tokenizer_.nextBufferToken(other);
    else
      tokenizer_.nextToken(other);
    noteTimes(1 - current_);
    lookAhead_ = 1 - current_;
  }
}

// The tokenizer runs one token ahead of the reader, so its times may already belong to the
// look-ahead. Storing them by slot keeps for each token the times that held when it was read.
void SceneGrammar::noteTimes(int slot) {
  slotTimes_[slot][0] = tokenizer_.previousTime();
  slotTimes_[slot][1] = tokenizer_.currentTime();
}

// Consumes the current token only when it is of this kind; otherwise the window stays as it is and
// the caller can try another kind.
int SceneGrammar::accept(int32_t k) {
  if (kind() != k) return 0;
  advance();
  return 1;
}

void SceneGrammar::expect(int32_t k, const char *message) {
  if (!accept(k)) fail(message);
}

// Never returns, which is why parseOperand and parseCall can end in a call to it without a return
// value.
void SceneGrammar::fail(const CharString &message) { throw InvalidSyntaxException(message); }

// Replaces the whole record, so details such as the unreadable flag have to be set afterwards.
// File and line are the tokenizer's at the time of the failure, with the look-ahead already read.
void SceneGrammar::recordError(const CharString &message) {
  error_ = ErrorInfo(tokenizer_.currentFileName(), tokenizer_.currentLine(), message);
}

// Used for defined names and for references alike, so that both still match. With the affix "a_",
// "ball" becomes "a_ball", or "balla_" when affixAfter_ is set. An empty name stays empty, so an
// unnamed object does not get the affix as its name.
CharString SceneGrammar::objectName(const std::string &identifier) const {
  if (affix_.isEmpty() || identifier.empty()) return CharString(identifier.c_str());
  CharString name = affixAfter_ ? CharString(identifier.c_str()) : affix_;
  name += affixAfter_ ? affix_ : CharString(identifier.c_str());
  return name;
}

// --- program, objects, properties ----------------------------------------------------

ProgramAST *SceneGrammar::parseProgram() {
  // Owns the objects added so far: a failure in the tenth object releases the nine before it, and
  // the caller gets null rather than part of a program.
  Held<ProgramAST> program(new ProgramAST);
  try {
    advance();
    while (kind() != Token::End) {
      ObjectAST *object = parseObject();
      // The "}" was the last token consumed, so closedTimes_ holds its times. addObject may merge
      // the object into an earlier one and release it, so the pointer must not be used after this
      // call.
      program->addObject(object, closedTimes_[0], closedTimes_[1], nullptr);
    }
  } catch (const InvalidSyntaxException &e) {
    recordError(e.message());
    return nullptr;
  } catch (const InvalidSourceFile &e) {
    // The flag is set after recordError because that call builds a new record. Exceptions of other
    // types are not caught here and pass on to the caller, with the program still released.
    recordError(e.message());
    error_.setUnreadable(e.unreadable());
    return nullptr;
  }
  return program.take();
}

// Reads a type, an optional name and the properties in braces. The name goes through objectName,
// the type does not.
ObjectAST *SceneGrammar::parseObject() {
  if (kind() != Token::Identifier) fail("Expected identifier");
  Held<ObjectAST> object(pools_.newObject());
  object->type = CharString(currentToken().c_str());
  object->name = CharString("");
  advance();
  if (kind() == Token::Identifier) {
    object->name = objectName(currentToken().text);
    advance();
  }
  expect(Token::OpenBrace, "expected a \"{\" at beginning of object definition");
  // Stopping at the end of the text as well lets the missing "}" be reported as such, instead of
  // as a property without "=".
  while (kind() != Token::CloseBrace && kind() != Token::End) {
    PropertyAST *property = parseProperty();
    // parseProperty has just consumed the ";", and nothing since has advanced, so closedTimes_
    // still holds the times of this property.
    object->addProperty(property, closedTimes_[0], closedTimes_[1]);
  }
  expect(Token::CloseBrace, "expected a \"}\" at end of object definition");
  return object.take();
}

PropertyAST *SceneGrammar::parseProperty() {
  // File and line are taken before the value is read, so a value running over many lines is
  // recorded where the property starts.
  const CharString fileName = tokenizer_.currentFileName();
  const int line = tokenizer_.currentLine();
  // Copied now, because the next advance refills the slot that holds this text.
  const CharString name(currentToken().c_str());
  advance();
  expect(Token::Equals, "expected a \"=\" after property name");
  HeldExpr expression(parseExpression());
  expect(Token::Semicolon, "expected a \";\" after property definition");
  return pools_.newProperty(name, expression.take(), fileName, line);
}

// --- expressions ---------------------------------------------------------------------

// Every parenthesis, list, argument and operator makes the tree one level deeper on the
// reader's path; past kMaxNesting levels the input is refused, so that neither the reader
// nor a later walk over the tree can run out of stack.
void SceneGrammar::deeper() {
  // Throws at the limit before counting, so depth_ never exceeds kMaxNesting.
  if (depth_ >= kMaxNesting) fail("Expression nesting too deep");
  ++depth_;
}

// Reads terms joined by plus and minus and groups them from the left: "10 - 4 - 3" becomes (10 -
// 4) - 3, which is 3.
ExpressionAST *SceneGrammar::parseExpression() {
  // Puts the depth back on every way out, exceptions included. Operators count as well as
  // parentheses because each one pushes the tree on its left a level down: "a + b + c" entered at
  // depth 0 reaches 3, one for the expression and two for the operators, and leaves at 0.
  struct Restore {
    int &depth;
    int saved;
    ~Restore() { depth = saved; }
  } restore{depth_, depth_};
  deeper();
  HeldExpr left(parseTerm());
  while (kind() == Token::Plus || kind() == Token::Minus) {
    const int32_t op = kind();
    deeper();
    advance();
    HeldExpr right(parseTerm());
    // The holders keep both operands until the new node exists, so a failed allocation releases
    // them. Only then do they let go, and left takes the new node as the operand of the next
    // round.
    auto *node = new BinaryExpressionAST(left.get(), right.get(), op);
    left.take();
    right.take();
    left.reset(node);
  }
  return left.take();
}

// Binds tighter than plus and minus, so "2 + 3 * 4" gets 3 * 4 as its right operand. Entering a
// term adds no depth, as parseExpression has counted that level; only its operators do.
ExpressionAST *SceneGrammar::parseTerm() {
  struct Restore {
    int &depth;
    int saved;
    ~Restore() { depth = saved; }
  } restore{depth_, depth_};
  HeldExpr left(parsePrimary());
  while (kind() == Token::Star || kind() == Token::Slash) {
    const int32_t op = kind();
    deeper();
    advance();
    HeldExpr right(parsePrimary());
    auto *node = new BinaryExpressionAST(left.get(), right.get(), op);
    left.take();
    right.take();
    left.reset(node);
  }
  return left.take();
}

// Takes at most one sign, and the sign binds tighter than any operator: "-2 * 3" is (-2) * 3. A
// second sign token reaches parseOperand, which refuses it. A leading plus leaves no node.
ExpressionAST *SceneGrammar::parsePrimary() {
  bool negate = false;
  if (kind() == Token::Minus) {
    negate = true;
    advance();
  } else if (kind() == Token::Plus) {
    advance();
  }
  ExpressionAST *operand = parseOperand();
  return negate ? pools_.newNegated(operand) : operand;
}

ExpressionAST *SceneGrammar::parseOperand() {
  // Refers to a slot of the window, so each case takes what it needs from the token before it
  // advances.
  const Token &token = currentToken();
  switch (token.kind) {
  case Token::Number: {
    const double v = numberFromText(token.c_str());
    advance();
    return pools_.newNumber(v);
  }
  case Token::String: {
    ExpressionAST *node;
    // An overflow above zero means the token could not store the whole text, so the node gets the
    // place in the source instead of the text.
    if (token.overflow < 1)
      node = pools_.newString(CharString(token.c_str()), tokenizer_.currentDirectory());
    else
      node = deferredString(token);
    // Held because advance reads on in the source and can throw.
    HeldExpr held(node);
    advance();
    return held.take();
  }
  case Token::OpenParen: {
    advance();
    HeldExpr inner(parseExpression());
    expect(Token::CloseParen, "Expected \")\"");
    return inner.take();
  }
  case Token::Identifier:
    // Only the token after the name tells a call from a reference: with "(" it must be a built-in
    // function or a keyword, so an object named "List" can still be referred to.
    if (lookAhead_ >= 0 && slots_[lookAhead_].kind == Token::OpenParen) return parseCall();
    return parseReference();
  default: {
    // The end and an unrecognised token are reported with empty quotes, every other token with its
    // text.
    const std::string text =
        (token.kind == Token::Unrecognised || token.kind == Token::End) ? std::string() : token.text;
    fail(quoted("Token \"", text, "\" not recognized as valid token"));
  }
  }
}

// The length covers the literal as it stands in the source: the stored part, the part that did not
// fit, and one more for each counted escape. With overflow 5 and escapes 2 that is kMaxStoredText
// + 7.
StringExpressionAST *SceneGrammar::deferredString(const Token &token) {
  return pools_.newDeferredString(token.location, Token::kMaxStoredText + token.overflow + token.escapes,
                                  token.escapes > 0, tokenizer_.currentDirectory());
}

// Reads the three forms "object", "object.property" with optional indexes, and "object::value",
// the last as two separate colon tokens. Each reference node gets the run number, without which
// renameReferences would pass it over.
ExpressionAST *SceneGrammar::parseReference() {
  const CharString object = objectName(currentToken().text);
  advance();
  if (kind() == Token::Colon) {
    advance();
    expect(Token::Colon, "Expected \":\" to form Runtime value reference");
    if (kind() != Token::Identifier) fail("Identifier expected");
    auto *node = new RuntimeValueAST(object, CharString(currentToken().c_str()));
    node->parseRun = run_;
    HeldExpr held(node);
    advance();
    return held.take();
  }
  if (kind() == Token::Dot) {
    advance();
    if (kind() != Token::Identifier) fail("Identifier expected");
    auto *reference = new PropertyReferenceAST(object, CharString(currentToken().c_str()));
    reference->parseRun = run_;
    HeldExpr held(reference);
    advance();
    // A property without an index is returned as it is; the array node is made only when an index
    // or member follows.
    if (kind() != Token::OpenBracket && kind() != Token::Dot) return held.take();
    auto *array = new ArrayExpressionAST;
    array->base = held.take();
    HeldExpr heldArray(array);
    // Any number of bracketed indexes may follow, then at most one member, which ends the
    // reference. "ball.pos[2].y" gets the base ball.pos and the indexes 2 and 1.
    while (accept(Token::OpenBracket)) {
      array->indexes.push_back(parseExpression());
      expect(Token::CloseBracket, "expected a \"]\" after index expression");
    }
    if (accept(Token::Dot)) {
      const int index = memberIndex(currentToken().text);
      if (index < 0) fail("expected valid indexing member (x,y,z,r,g,b,alpha,etc.)");
      array->indexes.push_back(pools_.newNumber(index));
      advance();
    }
    return heldArray.take();
  }
  ObjectReferenceAST *node = pools_.newObjectReference(object);
  node->parseRun = run_;
  return node;
}

// Built-in functions are looked up before keywords, and the id 0 means that there is none by this
// name. The name is copied because the readers called from here advance past its token.
ExpressionAST *SceneGrammar::parseCall() {
  const std::string name = currentToken().text;
  int32_t argCount = 0;
  const int32_t id = findBuiltin(name.c_str(), &argCount);
  if (id) return parseBuiltin(id, argCount);
  if (isKeyword(name)) return parseKeyword(name);
  fail(quoted("Functor \"", name, "\" not recognized"));
}

// parseOperand has already seen the "(", so both tokens are skipped unchecked. The argument count
// must match exactly: for a function of two, one argument fails at the missing comma and three
// fail at the missing ")".
ExpressionAST *SceneGrammar::parseBuiltin(int32_t id, int32_t argCount) {
  advance(); // the name
  advance(); // "("
  HeldExpr node(new BuiltinFunctionAST(id));
  auto *call = static_cast<BuiltinFunctionAST *>(node.get());
  for (int i = 0; i < argCount; ++i) {
    // Given to the call at once, so an error in a later argument releases this one along with the
    // node.
    call->addArgument(parseExpression());
    if (i + 1 < argCount) expect(Token::Comma, "Expected \",\" between function arguments");
  }
  expect(Token::CloseParen, "Expected \")\" to close function call");
  return node.take();
}

ExpressionAST *SceneGrammar::parseKeyword(const std::string &keyword) {
  // TransformHex is not among these: its payload is fetched as an ordinary token, though its node
  // too gets only the location and length.
  const bool hex =
      keyword == "ListVectorHex" || keyword == "ListIntHex" || keyword == "ListFloatHex" || keyword == "ListColorHex";
  advance(hex); // the keyword; the token after "(" is read as a buffer token for Hex lists
  advance();    // "("
  if (hex) return parseHexList(keyword);
  if (keyword == "List") return parseList();
  if (keyword == "interpolate") return parseInterpolate();
  if (keyword == "Vector" || keyword == "Color" || keyword == "AColor" || keyword == "Matrix") {
    const int n = keyword == "AColor" ? 4 : 3;
    const CharString comma = quoted("Expected \",\" in ", keyword, " definition");
    // Holds the parts read so far, so an error in the third component releases the first two.
    // AColor uses all four places, the others three.
    HeldExpr parts[4];
    for (int i = 0; i < n; ++i) {
      parts[i].reset(parseExpression());
      if (i + 1 < n) expect(Token::Comma, comma.ptr());
    }
    expect(Token::CloseParen, quoted("Expected \")\" after ", keyword, " definition").ptr());
    if (keyword == "AColor")
      return pools_.newAColor(parts[0].take(), parts[1].take(), parts[2].take(), parts[3].take());
    if (keyword == "Matrix") return pools_.newMatrix(parts[0].take(), parts[1].take(), parts[2].take());
    return pools_.newVector(keyword == "Vector" ? Value::VectorType : Value::ColorType, parts[0].take(),
                            parts[1].take(), parts[2].take());
  }
  if (keyword == "Transform") {
    HeldExpr matrix(parseExpression());
    expect(Token::Comma, "Expected \",\" in Transform definition");
    HeldExpr offset(parseExpression());
    expect(Token::CloseParen, "Expected \")\" in Transform definition");
    return pools_.newTransform(matrix.take(), offset.take());
  }
  if (keyword == "TransformHex") {
    // Location and length have to be read before the advance, which refills the token's slot.
    HeldExpr node(pools_.newTransformHex(currentToken().location, currentToken().length));
    advance();
    expect(Token::CloseParen, "Expected \")\" after TransformHex definition");
    return node.take();
  }
  if (keyword == "ListVector" || keyword == "ListColor") return parseVectorList(keyword == "ListColor");
  if (keyword == "ListInt" || keyword == "ListFloat") return parseNumberList(keyword == "ListInt");
  return parseStringList();
}

namespace {

// The number an element is when it is a plain number literal, with or without its sign.
bool plainNumber(const ExpressionAST *e, double &out) {
  // Looks through one negation only; "-(-2)" is not a plain number and keeps its node. Without
  // this shortcut for signs, a list with negative numbers could not be stored compactly.
  if (auto *n = dynamic_cast<const NumberExpressionAST *>(e)) {
    out = n->value;
    return true;
  }
  auto *negated = dynamic_cast<const NegatedExpressionAST *>(e);
  auto *n = negated ? dynamic_cast<const NumberExpressionAST *>(negated->operand) : nullptr;
  if (!n) return false;
  out = -n->value; // as the evaluation negates it: "-0" is negative zero
  return true;
}

// The vector an element is when it is "Vector(x, y, z)" of plain numbers.
bool plainVector(const ExpressionAST *e, DVector &out) {
  auto *v = dynamic_cast<const VectorExpressionAST *>(e);
  // The type test is needed because parseKeyword builds Color from the same node class. When a
  // later component is no plain number, the result is false but out may already be partly written.
  return v && v->resultType == Value::VectorType && plainNumber(v->x, out.x) && plainNumber(v->y, out.y) &&
         plainNumber(v->z, out.z);
}

// The literal an element is when it is a string whose text is read (a long one is read from
// the file when asked for).
const StringExpressionAST *loadedString(const ExpressionAST *e) {
  auto *s = dynamic_cast<const StringExpressionAST *>(e);
  return s && s->loaded ? s : nullptr;
}

// Puts an element that is a literal (a number, a vector of numbers, a string that is read, a
// typed list written out, or a list held without nodes) into the packed list; false for any
// other, which needs its node.
bool packElement(PackedList &packed, PackedList::Pending &to, const ExpressionAST *e) {
  double value = 0.0;
  DVector vector;
  if (plainNumber(e, value)) {
    packed.addNumber(to, value);
  } else if (plainVector(e, vector)) {
    packed.addVector(to, vector);
  } else if (auto *text = loadedString(e)) {
    packed.addString(to, text->text, text->sourceDirectory);
  } else if (auto *l = dynamic_cast<const VectorListAST *>(e)) {
    // A list that is not written out in place has no elements here to copy, so it keeps its node.
    // The same holds for the other three typed lists with this test.
    if (!l->isInline) return false;
    packed.addVectorList(to, l->list);
  } else if (auto *l = dynamic_cast<const ColorListAST *>(e)) {
    if (!l->isInline) return false;
    packed.addColorList(to, l->list);
  } else if (auto *l = dynamic_cast<const IntListAST *>(e)) {
    if (!l->isInline) return false;
    packed.addIntList(to, l->list);
  } else if (auto *l = dynamic_cast<const FloatListAST *>(e)) {
    if (!l->isInline) return false;
    packed.addFloatList(to, l->list);
  } else if (auto *l = dynamic_cast<const StringListAST *>(e)) {
    packed.addStringList(to, l->list, l->sourceDirectory);
  } else if (auto *l = dynamic_cast<const ListExpressionAST *>(e)) {
    // An inner list was finished by its own parseList call, so its form is settled. An empty one
    // has none of the four compact forms and becomes a nested item with no elements; one made of
    // nodes is refused, which turns the outer list into nodes as well.
    if (l->holdsNumbers())
      packed.addNumbers(to, l->numbers);
    else if (l->holdsVectors())
      packed.addVectors(to, l->vectors);
    else if (l->holdsStrings())
      packed.addStrings(to, l->strings, l->stringFolder);
    else if (l->holdsPacked())
      packed.addNested(to, *l->packed, l->packedList);
    else if (l->count == 0)
      to.items.push_back({PackedList::Nested, packed.close(PackedList::Pending())});
    else
      return false;
  } else {
    return false;
  }
  return true;
}

} // namespace

ExpressionAST *SceneGrammar::parseList() {
  HeldExpr node(new ListExpressionAST);
  auto *list = static_cast<ListExpressionAST *>(node.get());
  // Returned without any elements or compact form; packElement recognises such a list by its count
  // of 0.
  if (accept(Token::CloseParen)) return node.take();
  // While the elements are literals (plain numbers, vectors of plain numbers, string literals
  // that are read, typed lists written out, and lists of those), they are kept as numbers,
  // vectors or texts, or packed when of several kinds, their nodes going back at once; the
  // first element of another kind turns them into nodes. The elements of one kind only are
  // not given items until another kind comes: a list of millions of numbers costs its numbers.
  auto packed = std::make_shared<PackedList>();
  PackedList::Pending pending;
  // Moves forward only: from UNDECIDED to one of the uniform kinds, to PACKED once kinds mix, and
  // to NODES for good. For List(1, 2, "a") it is NUMBERS with uniform 2, then the text makes it
  // PACKED with three items.
  enum { UNDECIDED, NUMBERS, VECTORS, STRINGS, PACKED, NODES } kind = UNDECIDED;
  size_t uniform = 0; // elements of the one kind so far, without items
  // Gives the uniform elements their items afterwards. Position k is also the index into the
  // packed array, because until now that array has received nothing else. With uniform back at 0,
  // further calls add nothing.
  auto giveItems = [&] {
    const PackedList::Kind itemKind = kind == NUMBERS   ? PackedList::Number
                                      : kind == VECTORS ? PackedList::VectorItem
                                                        : PackedList::String;
    for (size_t k = 0; k < uniform; ++k) pending.items.push_back({itemKind, int32_t(k)});
    uniform = 0;
  };
  // Tests the sign bit rather than v < 0, since negative zero compares equal to zero. -2 becomes
  // the negation of the number 2.
  auto number = [this](double v) {
    // The nodes the literals were: a negated one ("-2", "-0") as a negation.
    return std::signbit(v) ? static_cast<ExpressionAST *>(pools_.newNegated(pools_.newNumber(-v)))
                           : pools_.newNumber(v);
  };
  for (;;) {
    HeldExpr element(parseExpression());
    double value = 0.0;
    DVector vector;
    const StringExpressionAST *text = nullptr;
    if ((kind == UNDECIDED || kind == NUMBERS) && plainNumber(element.get(), value)) {
      packed->numbers.push_back(value);
      ++uniform;
      kind = NUMBERS;
    } else if ((kind == UNDECIDED || kind == VECTORS) && plainVector(element.get(), vector)) {
      packed->vectors.push_back(vector);
      ++uniform;
      kind = VECTORS;
    } else if ((kind == UNDECIDED || kind == STRINGS) && (text = loadedString(element.get())) &&
               (kind == UNDECIDED || text->sourceDirectory == packed->textFolders.back().ptr())) {
      // A uniform list of strings keeps a single folder for all its texts, so a string from
      // another folder goes to the packed branch, where each text has its own.
      packed->texts.push_back(text->text);
      packed->textFolders.push_back(text->sourceDirectory);
      ++uniform;
      kind = STRINGS;
    } else if (kind != NODES && (giveItems(), packElement(*packed, pending, element.get()))) {
      // giveItems has run before packElement was tried, so even when the element is refused,
      // pending lists every earlier element for the conversion below.
      kind = PACKED;
    } else {
      // Happens once, at the first element that needs its node. The earlier elements are rebuilt
      // as nodes in their order before this one is appended, so positions in the list do not
      // change.
      if (kind != NODES) {
        const std::shared_ptr<const PackedList> items = packed;
        const int at = packed->close(pending);
        for (int k = 0; k < items->count(at); ++k) {
          const PackedList::Item &item = items->item(at, k);
          const size_t i = size_t(item.index);
          if (item.kind == PackedList::Number)
            list->append(number(items->numbers[i]));
          else if (item.kind == PackedList::VectorItem)
            list->append(pools_.newVector(Value::VectorType, number(items->vectors[i].x), number(items->vectors[i].y),
                                          number(items->vectors[i].z)));
          else if (item.kind == PackedList::String)
            list->append(pools_.newString(items->texts[i], items->textFolders[i]));
          else
            // The other items as the nodes a packed list makes of them; lists inside stay packed.
            list->append(ListExpressionAST::packedItemNode(items, at, k));
        }
        pending.items.clear();
        kind = NODES;
      }
      list->append(element.take());
    }
    // After a comma another element must follow, so "List(1, )" is an error, unlike in the typed
    // lists of numbers and vectors.
    if (accept(Token::Comma)) continue;
    if (accept(Token::CloseParen)) break;
    fail("Expected \")\"");
  }
  // The growing vectors are copied into arrays of the exact size. NODES needs nothing more, as its
  // elements are already in the list.
  if (kind == NUMBERS) {
    RefArray<double> values;
    values.allocate(int(packed->numbers.size()));
    std::copy(packed->numbers.begin(), packed->numbers.end(), values.data);
    list->setNumbers(values);
  } else if (kind == VECTORS) {
    RefArray<DVector> values;
    values.allocate(int(packed->vectors.size()));
    std::copy(packed->vectors.begin(), packed->vectors.end(), values.data);
    list->setVectors(values);
  } else if (kind == STRINGS) {
    RefArray<CharString> values;
    values.allocate(int(packed->texts.size()));
    std::copy(packed->texts.begin(), packed->texts.end(), values.data);
    // All folders are equal in this state, so the last stands for all of them.
    list->setStrings(values, packed->textFolders.back());
  } else if (kind == PACKED) {
    // Closing makes the outermost list part of the packed data and returns its index, so it has to
    // come before the spare room is given up.
    const int root = packed->close(pending);
    packed->shrink();
    list->setPacked(packed, root);
  }
  return node.take();
}

// Reads pairs such as "interpolate((0, a), (1, b))". At least one pair is required, and time and
// value may both be full expressions.
ExpressionAST *SceneGrammar::parseInterpolate() {
  HeldExpr node(pools_.newInterpolate());
  auto *interpolation = static_cast<InterpolateExpressionAST *>(node.get());
  do {
    expect(Token::OpenParen, "Expected \"(\" to begin interpolate pair");
    HeldExpr time(parseExpression());
    expect(Token::Comma, "Expected \",\" between interpolate pair elements");
    HeldExpr value(parseExpression());
    expect(Token::CloseParen, "Expected \")\" after interpolate pair");
    interpolation->addKey(time.take(), value.take());
  } while (accept(Token::Comma));
  expect(Token::CloseParen, "Expected \")\" after interpolate");
  return node.take();
}

// Reads the components straight into floats, without a node for any element. They must therefore
// be signed number literals; "Vector(1 + 1, 0, 0)" is an error here, though it is allowed in a
// plain List.
ExpressionAST *SceneGrammar::parseVectorList(bool color) {
  const char *element = color ? "Color" : "Vector";
  // The scratch lists live as long as the grammar and may still hold elements of an earlier list,
  // so they are emptied first.
  vectorScratch_.clear();
  colorScratch_.clear();
  while (kind() != Token::CloseParen) {
    if (currentToken().text != element)
      fail(color ? "Expected Color keyword in ListColor definition"
                 : "Expected Vector keyword in ListVector definition");
    advance();
    expect(Token::OpenParen, color ? "\"(\" expected after Color keyword" : "\"(\" expected after Vector keyword");
    float v[3];
    for (int i = 0; i < 3; ++i) {
      v[i] = float(parseNumber());
      if (i < 2) expect(Token::Comma, "\",\" expected");
    }
    expect(Token::CloseParen, "\")\" expected");
    if (color)
      *colorScratch_.newItem() = Color(v[0], v[1], v[2]);
    else
      *vectorScratch_.newItem() = Vector(v[0], v[1], v[2]);
    // The loop tests for ")" again after a comma, so a comma after the last element is accepted,
    // and so is an empty list.
    if (!accept(Token::Comma)) break;
  }
  expect(Token::CloseParen, "");
  if (color) {
    RefArray<Color> values;
    values.allocate(colorScratch_.count());
    colorScratch_.reset();
    for (int i = 0; i < values.size; ++i) values[i] = *colorScratch_.next();
    return new ColorListAST(values);
  }
  RefArray<Vector> values;
  values.allocate(vectorScratch_.count());
  vectorScratch_.reset();
  for (int i = 0; i < values.size; ++i) values[i] = *vectorScratch_.next();
  return new VectorListAST(values);
}

// Integers are read as doubles and then cut and clamped by saturatedInt: "ListInt(3.7, 1e10)"
// holds 3 and 2147483647. As in the vector lists, a comma before the ")" is accepted.
ExpressionAST *SceneGrammar::parseNumberList(bool ints) {
  intScratch_.clear();
  floatScratch_.clear();
  while (kind() != Token::CloseParen) {
    const double v = parseNumber();
    if (ints)
      *intScratch_.newItem() = saturatedInt(v);
    else
      *floatScratch_.newItem() = float(v);
    if (!accept(Token::Comma)) break;
  }
  expect(Token::CloseParen, ") expected");
  if (ints) {
    RefArray<int32_t> values;
    values.allocate(intScratch_.count());
    intScratch_.reset();
    for (int i = 0; i < values.size; ++i) values[i] = *intScratch_.next();
    return new IntListAST(values);
  }
  RefArray<float> values;
  values.allocate(floatScratch_.count());
  floatScratch_.reset();
  for (int i = 0; i < values.size; ++i) values[i] = *floatScratch_.next();
  return new FloatListAST(values);
}

ExpressionAST *SceneGrammar::parseStringList() {
  stringScratch_.clear();
  if (kind() != Token::CloseParen) {
    for (;;) {
      // Checked for every element, so a comma must be followed by another string here; only a list
      // with no elements may close at once.
      if (kind() != Token::String) fail("Expected a string");
      stringScratch_.emplace_back(currentToken().c_str());
      advance();
      if (!accept(Token::Comma)) break;
    }
  }
  expect(Token::CloseParen, ") expected");
  RefArray<CharString> values;
  values.allocate(int(stringScratch_.size()));
  for (int i = 0; i < values.size; ++i) values[i] = stringScratch_[size_t(i)];
  auto *node = new StringListAST(values);
  node->sourceDirectory = tokenizer_.currentDirectory();
  return node;
}

ExpressionAST *SceneGrammar::parseHexList(const std::string &keyword) {
  // Place and length are all that the node gets; the payload is not decoded here. Both are copied
  // before advance refills the slot.
  const SourceLocation where = currentToken().location;
  const int64_t length = currentToken().length;
  HeldExpr node;
  if (keyword == "ListVectorHex")
    node.reset(new VectorListAST(where, length));
  else if (keyword == "ListIntHex")
    node.reset(new IntListAST(where, length));
  else if (keyword == "ListFloatHex")
    node.reset(new FloatListAST(where, length));
  else
    node.reset(new ColorListAST(where, length));
  advance();
  expect(Token::CloseParen, quoted("Expected \")\" after ", keyword, " definition").ptr());
  return node.take();
}

// Takes literals only, for the typed lists. A minus and then a plus may stand before the digits,
// so "-+5" gives -5.
double SceneGrammar::parseNumber() {
  const bool negative = accept(Token::Minus);
  accept(Token::Plus);
  if (kind() != Token::Number) fail("Expected a number literal");
  double v = numberFromText(currentToken().c_str());
  if (negative) v = -v; // flips the sign bit: "-0" is negative zero
  advance();
  return v;
}

// Converts digit by digit, so the decimal point is "." whatever the locale. "12.5e-1" gives 12,
// then 12 + 5 * 0.1 = 12.5, then 12.5 * 10^-1 = 1.25. The text "nan" counts as 0.
double SceneGrammar::numberFromText(const char *text) {
  if (strcmp(text, "nan") == 0) return 0.0;
  const char *p = text;
  double v = 0.0;
  while (*p >= '0' && *p <= '9') v = v * 10.0 + (*p++ - '0');
  bool dot = false;
  if (*p == '.') {
    dot = true;
    ++p;
    double w = 0.1;
    while (*p >= '0' && *p <= '9') {
      v = v + (*p++ - '0') * w;
      w = w * 0.1;
    }
  }
  if (*p == 0) return v;
  if (*p == 'E' || *p == 'e') {
    ++p;
    if (*p == '+') ++p;
    bool negativeExponent = false;
    if (*p == '-') {
      negativeExponent = true;
      ++p;
    }
    // Kept as a double, so a long exponent cannot overflow an integer.
    double e = 0.0;
    while (*p >= '0' && *p <= '9') e = e * 10.0 + (*p++ - '0');
    return v * std::pow(10.0, negativeExponent ? -e : e);
  }
  // Printed forms of infinity and not-a-number, such as "1.#INF", "1.#IND" and "1.#QNAN", accepted
  // only after a decimal point. The first becomes a large finite number and the other two 0, so
  // none of them brings a non-finite value into the tree. The length test makes sure that p[3]
  // lies within the text.
  if (*p == '#' && dot && p[1]) {
    const char c = p[1];
    if ((c == 'I' || c == 'i') && strlen(p + 1) >= 3) {
      const char third = p[3];
      if (third == 'F' || third == 'f') return 999999984306749440.0;
      if (third == 'D' || third == 'd') return 0.0;
      return v;
    }
    if (c == 'Q' || c == 'q') return 0.0;
  }
  // Whatever else follows the digits is ignored and the value read so far stands.
  return v;
}

// --- naming pass ---------------------------------------------------------------------

void SceneGrammar::applyObjectNames(ProgramAST &program, ObjectNameCallback *callback) {
  if (!callback) return;
  HashMap<const char *, CharString> renamed;
  for (ObjectAST *o = program.objects; o; o = o->next) {
    // The flag stays on the object, so a later pass over the same program offers only objects that
    // are new since then.
    if (o->flags & ObjectAST::Offered) continue;
    CharString name(o->name.ptr() ? o->name.ptr() : "");
    int32_t flags = ObjectAST::Offered;
    // A result of 0 only marks the object as rejected; it stays in the program, and a changed name
    // is still applied.
    if (callback->nameObject(o->type, name, o->object) == 0) flags |= ObjectAST::Rejected;
    o->flags |= flags;
    const char *before = o->name.ptr() ? o->name.ptr() : "";
    const char *after = name.ptr() ? name.ptr() : "";
    if (strcmp(before, after) != 0) {
      // The index and the map need the old name, and before points into o->name, so both are
      // updated before the assignment replaces it.
      program.renameObject(o->name, name);
      renamed.insert(before, name);
      o->name = name;
    }
  }
  // References are changed only after every object has its final name, because a reference may
  // point to an object later in the chain.
  if (!recordReferences_ || renamed.count() == 0) return;
  for (ObjectAST *o = program.objects; o; o = o->next)
    for (PropertyAST *p = o->properties; p; p = p->next) renameReferences(p->expression, renamed);
}

// Only the reference nodes written by this run take new names, each one step.
void SceneGrammar::renameReferences(ExpressionAST *node, const HashMap<const char *, CharString> &renamed) {
  if (!node) return;
  auto rename = [&](CharString &name, uint32_t run) {
    // References from other runs stay as they are, even where their object name matches a renamed
    // one.
    if (run != run_) return;
    // Looked up once, not repeatedly: if a became b and b became c, a reference to a ends as b,
    // which is the new name of its own object.
    auto found = renamed.find(name.ptr() ? name.ptr() : "");
    if (found != renamed.end()) name = found.value();
  };
  if (auto *r = dynamic_cast<ObjectReferenceAST *>(node)) {
    rename(r->objectName, r->parseRun);
  } else if (auto *r = dynamic_cast<PropertyReferenceAST *>(node)) {
    rename(r->objectName, r->parseRun);
  } else if (auto *r = dynamic_cast<RuntimeValueAST *>(node)) {
    rename(r->objectName, r->parseRun);
  } else if (auto *b = dynamic_cast<BinaryExpressionAST *>(node)) {
    renameReferences(b->left, renamed);
    renameReferences(b->right, renamed);
  } else if (auto *n = dynamic_cast<NegatedExpressionAST *>(node)) {
    renameReferences(n->operand, renamed);
  } else if (auto *f = dynamic_cast<BuiltinFunctionAST *>(node)) {
    for (int i = 0; i < f->argCount; ++i) renameReferences(f->args[i], renamed);
  } else if (auto *l = dynamic_cast<ListExpressionAST *>(node)) {
    // Only elements kept as nodes are visited. The compact forms take nothing but literals, so
    // they hold no reference to rename.
    for (auto *link = l->first; link; link = link->next) renameReferences(link->expression, renamed);
  } else if (auto *a = dynamic_cast<ArrayExpressionAST *>(node)) {
    renameReferences(a->base, renamed);
    for (ExpressionAST *e : a->indexes) renameReferences(e, renamed);
  } else if (auto *v = dynamic_cast<VectorExpressionAST *>(node)) {
    renameReferences(v->x, renamed);
    renameReferences(v->y, renamed);
    renameReferences(v->z, renamed);
  } else if (auto *c = dynamic_cast<AColorExpressionAST *>(node)) {
    renameReferences(c->r, renamed);
    renameReferences(c->g, renamed);
    renameReferences(c->b, renamed);
    renameReferences(c->a, renamed);
  } else if (auto *m = dynamic_cast<MatrixExpressionAST *>(node)) {
    for (ExpressionAST *e : m->columns) renameReferences(e, renamed);
  } else if (auto *t = dynamic_cast<TransformExpressionAST *>(node)) {
    renameReferences(t->matrix, renamed);
    renameReferences(t->offset, renamed);
  } else if (auto *i = dynamic_cast<InterpolateExpressionAST *>(node)) {
    for (KeyList *k = i->keys; k; k = k->next) {
      renameReferences(k->time, renamed);
      renameReferences(k->value, renamed);
    }
  }
}

} // namespace KUtils
