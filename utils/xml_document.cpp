/*
 * Reads an XML text into a flat table of nodes, looks elements up in it, edits it and writes it
 * out again. A node names its parent by index, -1 for a root, and appendNode keeps child lists
 * beside the table so that a lookup under one parent need not scan the document. Reading runs from
 * readFile through readStream and parse to parseText, which unescapes texts and attribute values;
 * writeFile and writeStream both use writeRoots, which escapes them again. A node owns its name
 * and text, apart from the shared empty string, while attribute strings live in the pool of their
 * list.
 */
#include "utils/xml_document.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "utils/file_replacement.h"
#include "utils/file_stream.h"
#include "utils/path_utils.h"
#include "utils/text_conversion.h"

namespace {

struct Entity {
  char ch;
  const char *text;
  int length;
};

// In this order for both directions.
const Entity kEntities[] = {
    {'&', "&amp;", 5}, {'<', "&lt;", 4}, {'\'', "&apos;", 6}, {'"', "&quot;", 6}, {'>', "&gt;", 4},
};

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text of every node whose text is empty (most leaves of a document of many small
// elements): one shared string, never freed, instead of an allocation each.
char emptyText[1] = {0};

void freeText(char *text) {
  if (text != emptyText) std::free(text);
}

// Copies fail with std::bad_alloc like every other allocation of a document: a
// name or text lost to a full memory would read as an empty one.
char *dupRange(const char *begin, const char *end) {
  const size_t n = size_t(end - begin);
  if (n == 0) return emptyText;
  char *copy = static_cast<char *>(std::malloc(n + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, begin, n);
  copy[n] = 0;
  return copy;
}

// Null stays null and does not become an empty text: parseText takes a null text to mean that none
// has been set yet.
char *dupText(const char *text) { return text ? dupRange(text, text + std::strlen(text)) : nullptr; }

// Replaces the five entities by their characters; anything else stays.
std::string unescape(const char *begin, const char *end) {
  std::string out;
  out.reserve(size_t(end - begin));
  for (const char *p = begin; p < end;) {
    if (*p == '&') {
      bool done = false;
      for (const Entity &e : kEntities) {
        if (end - p >= e.length && std::memcmp(p, e.text, size_t(e.length)) == 0) {
          out.push_back(e.ch);
          // The replaced character is not looked at again, so "&amp;lt;" becomes "&lt;" and not
          // "<", which undoes exactly one pass of escape.
          p += e.length;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out.push_back(*p++);
  }
  return out;
}

void trim(const char *&begin, const char *&end) {
  while (begin < end && isBlank(*begin)) ++begin;
  while (end > begin && isBlank(end[-1])) --end;
}

// The parts of a '/'-separated path; a leading '/' and empty parts are skipped.
std::vector<std::string> splitPath(const char *path) {
  std::vector<std::string> parts;
  if (!path) return parts;
  const char *p = path;
  while (*p) {
    while (*p == '/') ++p;
    const char *start = p;
    while (*p && *p != '/') ++p;
    if (p > start) parts.emplace_back(start, size_t(p - start));
  }
  return parts;
}

// The children of every node in document order, as lists the walks can follow without
// searching the flat table: firstChild[i] and then nextSibling[...] until -1.
template <class NodeTable>
void linkChildren(NodeTable &nodes, std::vector<int> &firstChild, std::vector<int> &nextSibling) {
  const int n = nodes.count();
  // Remembering the last child makes each append a single step; otherwise each node would have to
  // run through the siblings before it.
  std::vector<int> lastChild(size_t(n), -1);
  firstChild.assign(size_t(n), -1);
  nextSibling.assign(size_t(n), -1);
  for (int i = 0; i < n; ++i) {
    const int p = nodes[i].parent;
    if (p < 0 || p >= n) continue;
    if (lastChild[size_t(p)] < 0)
      firstChild[size_t(p)] = i;
    else
      nextSibling[size_t(lastChild[size_t(p)])] = i;
    lastChild[size_t(p)] = i;
  }
}

} // namespace

// --- StringList ----------------------------------------------------------------

PXML::StringList::~StringList() {
  for (int i = 0; i < pages.count(); ++i) std::free(pages[i]);
}

// Texts are packed one after another into pages that are not moved or resized, so a returned
// pointer stays valid until the list is destroyed. The last page in the table is the one being
// filled, and used counts its taken bytes.
const char *PXML::StringList::add(const char *text) {
  if (!text) return nullptr;
  const int n = int(std::strlen(text)) + 1;
  if (pages.count() == 0) {
    currentSize = n < kFirstPageSize ? kFirstPageSize : kPageSize;
    char *page = static_cast<char *>(std::malloc(size_t(currentSize)));
    if (!page) throw std::bad_alloc();
    pages.appendGrowing(page);
    used = 0;
  }
  char *slot;
  if (n > kPageSize) {
    // A long text gets a block of its own, ahead of the current page.
    slot = static_cast<char *>(std::malloc(size_t(n)));
    if (!slot) throw std::bad_alloc();
    // The current page goes back to the end of the table, where the other branches look for it;
    // used and currentSize still describe it.
    const int last = pages.count() - 1;
    char *current = pages[last];
    pages[last] = slot;
    pages.appendGrowing(current);
  } else if (n < currentSize - used) {
    slot = pages[pages.count() - 1] + used;
    used += n;
  } else {
    char *page = static_cast<char *>(std::malloc(kPageSize));
    if (!page) throw std::bad_alloc();
    pages.appendGrowing(page);
    currentSize = kPageSize;
    slot = page;
    used = n;
  }
  std::memcpy(slot, text, size_t(n));
  return slot;
}

// --- AttrList -------------------------------------------------------------------

PXML::AttrList::AttrList(const AttrList &other) {
  // The strings are added again so that the copy points into its own pool and may outlive the
  // other list.
  for (int i = 0; i < other.attrs.count(); ++i) add(other.attrs[i].name, other.attrs[i].value);
}

void PXML::AttrList::add(const char *name, const char *value) {
  Attr a;
  a.name = pool.add(name);
  a.value = pool.add(value);
  a.pool = &pool;
  attrs.appendGrowing(a);
}

// --- Node -----------------------------------------------------------------------

PXML::Node::Node(const Node &other)
    : attrs(other.attrs ? new AttrList(*other.attrs) : nullptr), text(dupText(other.text)), name(dupText(other.name)),
      parent(other.parent) {}

PXML::Node::Node(Node &&other) noexcept : attrs(other.attrs), text(other.text), name(other.name), parent(other.parent) {
  other.attrs = nullptr;
  other.text = nullptr;
  other.name = nullptr;
}

PXML::Node &PXML::Node::operator=(const Node &other) {
  if (this != &other) {
    // The copy is made first: if memory runs out during it, this node still holds its old content.
    Node copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PXML::Node &PXML::Node::operator=(Node &&other) noexcept {
  if (this != &other) {
    clear();
    attrs = other.attrs;
    text = other.text;
    name = other.name;
    parent = other.parent;
    other.attrs = nullptr;
    other.text = nullptr;
    other.name = nullptr;
  }
  return *this;
}

PXML::Node::~Node() { clear(); }

void PXML::Node::clear() {
  delete attrs;
  freeText(text);
  freeText(name);
  attrs = nullptr;
  text = nullptr;
  name = nullptr;
}

void PXML::Node::setText(const char *newText) {
  // Copied before the old text is freed, so newText may point into that text, and a failed copy
  // leaves the node as it was.
  char *copy = dupText(newText);
  freeText(text);
  text = copy;
}

void PXML::Node::setName(const char *newName) {
  char *copy = dupText(newName);
  freeText(name);
  name = copy;
}

// --- reading --------------------------------------------------------------------

int PXML::readFile(const char *fileName) {
  PFileStream file;
  const int rc = file.open(fileName, GENERIC_READ, FILE_SHARE_READ, 0);
  if (rc != 0) return rc;
  return readStream(&file);
}

// Opens the stream if it is not open and closes it on each path after that, also when reading
// fails. The result is 1 for a stream that cannot be opened, -3 for a size out of range or a short
// read, ENOMEM, the stream's own read error, or the result of parse.
int PXML::readStream(PStream *stream) {
  parseError_.clear();
  if (!stream) return 1;
  if (!stream->isOpen() && stream->open() != 0) return 1;
  const int64_t size = stream->size();
  // The whole text is read in one piece and parsed as a C string.
  if (size < 0 || size > INT_MAX - 2) {
    stream->close();
    return -3;
  }
  const int count = int(size);
  char *text = static_cast<char *>(std::malloc(size_t(count) + 2));
  if (!text) {
    stream->close();
    return ENOMEM;
  }
  int got = 0;
  const int rc = count > 0 ? stream->read(text, count, &got) : 0;
  stream->close();
  if (rc != 0) {
    std::free(text);
    return rc;
  }
  if (got < count) {
    std::free(text);
    return -3;
  }
  // The terminator is what stops the searches in parseText; a zero byte within the data ends the
  // text there as well.
  text[count] = 0;
  text[count + 1] = 0;
  const int parsed = parse(text);
  std::free(text);
  return parsed;
}

// Reading and addPath add nodes only through this method, which grows the three child arrays along
// with the table. The parent must already be in the table for the node to be listed under it. With
// a at 0 and its children at 1 and 2, firstChild_ holds 1, -1, -1 and nextSibling_ holds -1, 2,
// -1.
int PXML::appendNode(const char *name, int parent, const char *text) {
  Node node;
  node.name = dupText(name ? name : "");
  node.text = dupText(text);
  node.parent = parent;
  nodes.appendGrowing(std::move(node));
  const int index = nodes.count() - 1;
  // The new node ends its parent's list of children.
  firstChild_.push_back(-1);
  lastChild_.push_back(-1);
  nextSibling_.push_back(-1);
  if (parent >= 0 && parent < index) {
    if (lastChild_[size_t(parent)] < 0)
      firstChild_[size_t(parent)] = index;
    else
      nextSibling_[size_t(lastChild_[size_t(parent)])] = index;
    lastChild_[size_t(parent)] = index;
  }
  return index;
}

// appendNode grows both together, so differing sizes mean that the table was changed some other
// way; the lookups then scan the table instead of following the lists.
bool PXML::childIndexValid() const { return firstChild_.size() == size_t(nodes.count()); }

std::string PXML::readErrorText(int code) const {
  if (code == 0) return std::string();
  // ENOMEM has two sources: parse leaves its reason in parseError_, while readStream returns the
  // code with parseError_ empty, and then the general text for the code applies.
  if (code == kNotWhole || (code == ENOMEM && !parseError_.empty())) return parseError_;
  if (code == -3) return "the file could not be read whole";
  if (code == 1) return "the file could not be opened";
  if (code > 0) return KUtils::fileOpenErrorText(code); // also "not a regular file"
  return "the file could not be read (" + std::to_string(code) + ")";
}

int PXML::notWhole(const char *text, const char *at, const std::string &reason) {
  parseError_ = reason;
  if (at != nullptr) parseError_ += " on line " + std::to_string(1 + std::count(text, at, '\n'));
  return kNotWhole;
}

int PXML::parse(const char *text) {
  parseError_.clear();
  if (!text) return notWhole(nullptr, nullptr, "no text");
  try {
    return parseText(text);
  } catch (const std::bad_alloc &) {
    // A document of more elements than the memory holds is refused like a damaged one,
    // not ended by the exception. What was read goes first: the memory is full, and the
    // caller's message needs some.
    const int read = nodes.count();
    nodes.freeMem();
    // The child lists go together with the nodes, as childIndexValid compares their sizes.
    // Swapping with an empty vector gives the memory back, which clear would not do.
    std::vector<int>().swap(firstChild_);
    std::vector<int>().swap(lastChild_);
    std::vector<int>().swap(nextSibling_);
    parseError_ = "the document needs more memory than there is (" + std::to_string(read) + " elements read)";
    return ENOMEM;
  }
}

// Goes from one '<' to the next and handles one comment, instruction or tag in each round. A start
// tag appends a node and makes it the open element; an end tag, or a '/' before the '>', returns
// to its parent. Only elements without children get a text, taken from the piece before their end
// tag: in <a>x<b>y</b>z</a> just y is stored, in b.
int PXML::parseText(const char *text) {
  const char *p = text;
  int c = -1; // the open element
  int l = -1; // the most recently opened element
  // Where each open element's start tag stands, for the reason of a cut text.
  std::vector<const char *> opened;
  auto element = [this](int i) { return std::string("<") + (nodes[i].name ? nodes[i].name : "") + ">"; };
  for (;;) {
    const char *segment = p;
    const char *lt = std::strchr(p, '<');
    if (!lt) {
      if (c >= 0) return notWhole(text, opened.back(), "the text ends inside element " + element(c) + " begun");
      return notWhole(text, nullptr, "no element");
    }
    if (std::strncmp(lt, "<!--", 4) == 0) {
      // Dash, dash, '>'; any other character starts the match over.
      const char *q = lt + 4;
      int state = 0;
      for (; *q; ++q) {
        if (state == 2) {
          if (*q == '>') break;
          state = 0;
        } else {
          state = *q == '-' ? state + 1 : 0;
        }
      }
      if (!*q) return notWhole(text, lt, "the text ends inside a comment begun");
      p = q + 1;
      continue;
    }
    if (lt[1] == '?') {
      const char *q = std::strstr(lt + 2, "?>");
      if (!q) return notWhole(text, lt, "the text ends inside a processing instruction begun");
      p = q + 2;
      continue;
    }
    // The tag ends at the first '>', so an attribute value must hold that character as "&gt;",
    // which is how escape writes it.
    const char *gt = std::strchr(lt + 1, '>');
    if (!gt) return notWhole(text, lt, "the text ends inside a tag begun");
    const char *content = lt + 1;
    const bool endTag = *content == '/';
    const bool emptyElement = gt > content && gt[-1] == '/';
    p = gt + 1;

    if (!endTag) {
      const char *b = content, *e = gt;
      trim(b, e);
      // The name runs up to white space or '/'.
      const char *n = b;
      while (n < e && !isBlank(*n) && *n != '/') ++n;
      // The text is passed as null, not empty, so that the end tag can tell a fresh element from
      // one that already has its text.
      const int idx = appendNode(std::string(b, n).c_str(), c, nullptr);
      const char *a = n;
      const char *broken = nullptr; // an attribute whose value is not quoted whole
      for (;;) {
        while (a < e && (isBlank(*a) || *a == '/')) ++a;
        if (a >= e) break;
        const char *nameStart = a;
        while (a < e && !isBlank(*a) && *a != '=') ++a;
        // The attribute counts as broken until its closing quote is found, so each break below
        // leaves its start behind for the report.
        broken = nameStart;
        if (a >= e) break;
        const std::string attrName(nameStart, size_t(a - nameStart));
        while (a < e && *a != '"' && *a != '\'') ++a;
        if (a >= e) break;
        const char quote = *a++;
        const char *valueStart = a;
        while (a < e && *a != quote) ++a;
        if (a >= e) break;
        if (!nodes[idx].attrs) nodes[idx].attrs = new AttrList;
        // Unescaping waits until the closing quote is found, so a "&quot;" inside the value does
        // not end it.
        nodes[idx].attrs->add(attrName.c_str(), unescape(valueStart, a).c_str());
        broken = nullptr;
        ++a;
      }
      c = l = idx;
      // opened grows and shrinks together with the chain of open elements, so back() has an entry
      // whenever c is not negative.
      opened.push_back(lt);
      if (broken) {
        const char *nameEnd = broken;
        while (nameEnd < e && !isBlank(*nameEnd) && *nameEnd != '=') ++nameEnd;
        return notWhole(text, broken,
                        "attribute \"" + std::string(broken, nameEnd) + "\" of " + element(idx) +
                            " without a quoted value");
      }
    }
    if (endTag || emptyElement) {
      if (c < 0) return notWhole(text, lt, "an end tag that closes no element");
      if (!endTag) {
        nodes[l].setText("");
      } else {
        // The end tag's name must be the open element's.
        const char *b = content + 1, *e = gt;
        trim(b, e);
        const char *name = nodes[c].name ? nodes[c].name : "";
        // Without the length test </ab> would pass for an element abc, as strncmp would compare
        // only the first two characters.
        if (size_t(e - b) != std::strlen(name) || std::strncmp(b, name, size_t(e - b)) != 0)
          return notWhole(text, lt, "the end tag </" + std::string(b, e) + "> in element " + element(c));
        // If the closing element has children, l is the one opened last below it and already has
        // its text, so the white space between tags is not stored.
        if (l >= 0 && !nodes[l].text) {
          const char *tb = segment, *te = lt;
          trim(tb, te);
          nodes[l].setText(unescape(tb, te).c_str());
        }
      }
      c = nodes[c].parent;
      opened.pop_back();
      if (c < 0) return 0; // the root is closed; what follows is ignored
    }
  }
}

// --- lookups --------------------------------------------------------------------

int PXML::findChild(int parent, const char *name, int after) {
  if (!name) return -1;
  if (parent >= 0 && parent < nodes.count() && childIndexValid()) {
    // Only the parent's own children are looked at: their list is in table order, and
    // a sibling given as after starts the search right behind it.
    int i = after >= 0 && after < nodes.count() && nodes[after].parent == parent ? nextSibling_[size_t(after)]
                                                                                 : firstChild_[size_t(parent)];
    for (; i >= 0; i = nextSibling_[size_t(i)])
      if (i > after && nodes[i].name && std::strcmp(nodes[i].name, name) == 0) return i;
    return -1;
  }
  // Roots are found here, since a parent of -1 has no child list; an after below -1 counts as -1.
  for (int i = after < -1 ? 0 : after + 1; i < nodes.count(); ++i)
    if (nodes[i].parent == parent && nodes[i].name && std::strcmp(nodes[i].name, name) == 0) return i;
  return -1;
}

int PXML::getChildren(int parent, PList<int> &out) {
  if (parent >= 0 && parent < nodes.count() && childIndexValid()) {
    for (int i = firstChild_[size_t(parent)]; i >= 0; i = nextSibling_[size_t(i)]) out.add(i);
    return 0;
  }
  for (int i = 0; i < nodes.count(); ++i)
    if (nodes[i].parent == parent) out.add(i);
  return 0;
}

int PXML::findNode(const char *name, int after) {
  if (!name) return -1;
  for (int i = after < -1 ? 0 : after + 1; i < nodes.count(); ++i)
    if (nodes[i].name && std::strcmp(nodes[i].name, name) == 0) return i;
  return -1;
}

// Takes the first match at each step and does not come back for another: with two siblings a, of
// which only the second holds b, "a/b" gives -1.
int PXML::findPath(int parent, const char *path) {
  if (!validParent(parent)) return -1;
  int current = parent;
  const std::vector<std::string> parts = splitPath(path);
  if (parts.empty()) return -1;
  for (const std::string &part : parts) {
    current = findChild(current, part.c_str(), -1);
    if (current < 0) return -1;
  }
  return current;
}

// The search starts below the parent of after, and a part that matches nothing leaves current
// where it is, so the same full path can be given each time. With root a at 0 and its children b
// at 1 and 2, "a/b" gives 1 for after -1. For after 1 the search starts in a: part a finds
// nothing, then part b gives 2. The trail gets only the parts that matched.
int PXML::findNext(const char *path, int after, PList<int> *trail) {
  if (after < -1 || after >= nodes.count()) return -1;
  int current = after >= 0 ? nodes[after].parent : -1;
  int result = -1;
  for (const std::string &part : splitPath(path)) {
    const int match = findChild(current, part.c_str(), after);
    if (match >= 0) {
      current = match;
      if (trail) trail->add(match);
    }
    result = match;
  }
  return result;
}

// Searched from the end, so the last of several attributes with one name counts, and setAttribute
// changes that same one. The pointer belongs to the node's attribute list and must not be freed.
const char *PXML::getAttribute(int node, const char *name) {
  if (node < 0 || node >= nodes.count() || !name || !nodes[node].attrs) return nullptr;
  const AttrList &list = *nodes[node].attrs;
  for (int i = list.count() - 1; i >= 0; --i)
    if (list[i].name && std::strcmp(list[i].name, name) == 0) return list[i].value;
  return nullptr;
}

bool PXML::getInt(const char *key, const char *section, int *value) {
  int64_t v = 0;
  if (!getInt64(key, section, &v)) return false;
  if (value) *value = int(v);
  return true;
}

bool PXML::getInt64(const char *key, const char *section, int64_t *value) {
  if (findNode(section, -1) < 0) return false;
  const int k = findNode(key, -1);
  if (k < 0) return false;
  if (value) *value = nodes[k].text ? KUtils::parseDecimal(nodes[k].text) : 0;
  return true;
}

bool PXML::getString(const char *key, const char *section, char *out, int size) {
  if (findNode(section, -1) < 0) return false;
  const int k = findNode(key, -1);
  if (k < 0) return false;
  if (out && size > 0) {
    // The cleared buffer and the limit of size - 1 keep the result terminated: five characters
    // into a size of 4 leave three, and the call still returns true.
    std::memset(out, 0, size_t(size));
    if (nodes[k].text) std::strncpy(out, nodes[k].text, size_t(size - 1));
  }
  return true;
}

int PXML::getPathString(PList<int> &trail, char *out, int size) {
  if (!out || size < 1) return -2;
  out[0] = 0;
  int len = 0;
  for (int i = 0; i < trail.count(); ++i) {
    const int idx = trail[i];
    const char *name = (idx >= 0 && idx < nodes.count() && nodes[idx].name) ? nodes[idx].name : "";
    const int n = int(std::strlen(name));
    // The two extra bytes stand for a '/' and the terminator and are asked for even with the first
    // name, so "a/b" needs a size of 5. On -2 out still holds the names that fitted.
    if (len + n + 2 >= size) return -2;
    if (i > 0) out[len++] = '/';
    std::memcpy(out + len, name, size_t(n));
    len += n;
    out[len] = 0;
  }
  return 0;
}

// Visits node and what lies below it, parents before children, until visit returns something other
// than 0, which is passed on. The child lists are a snapshot, so nodes that visit adds are not
// reached.
int PXML::walk(int node, int user, PList<int> *trail) {
  if (node < 0 || node >= nodes.count()) return 0;
  // Child lists built once; the walk keeps its own stack so that a deeply
  // nested file cannot exhaust the thread's stack.
  std::vector<int> firstChild, nextSibling;
  linkChildren(nodes, firstChild, nextSibling);
  std::vector<int> stack{node};
  while (!stack.empty()) {
    const int current = stack.back();
    stack.pop_back();
    if (trail) trail->add(current);
    const int rc = visit(node, current, user, trail);
    if (rc != 0) return rc;
    // Children go on the stack last first, so the first is visited next.
    const size_t mark = stack.size();
    for (int ch = firstChild[size_t(current)]; ch >= 0; ch = nextSibling[size_t(ch)]) stack.push_back(ch);
    std::reverse(stack.begin() + long(mark), stack.end());
  }
  return 0;
}

int PXML::visit(int, int, int, PList<int> *) { return 0; }

// --- editing --------------------------------------------------------------------

int PXML::addPath(int parent, const char *path, const char *text, bool alwaysNew) {
  if (!validParent(parent)) return -1;
  const std::vector<std::string> parts = splitPath(path);
  if (parts.empty()) return -1;
  int current = parent;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const int found = findChild(current, parts[i].c_str(), -1);
    if (last) {
      // alwaysNew concerns the last part only: adding "a/b" twice with it gives one a with two b,
      // without it one b whose text is replaced.
      if (found < 0 || alwaysNew)
        current = appendNode(parts[i].c_str(), current, text);
      else {
        nodes[found].setText(text);
        current = found;
      }
    } else {
      current = found >= 0 ? found : appendNode(parts[i].c_str(), current, "");
    }
  }
  return current;
}

int PXML::setAttribute(int node, const char *name, const char *value) {
  if (node < 0 || node >= nodes.count()) return -1;
  Node &n = nodes[node];
  if (!n.attrs) n.attrs = new AttrList;
  AttrList &list = *n.attrs;
  if (name) {
    for (int i = list.count() - 1; i >= 0; --i) {
      if (list[i].name && std::strcmp(list[i].name, name) == 0) {
        // The old value stays in the pool until the list is destroyed, so a pointer that
        // getAttribute gave out earlier remains readable.
        list.at(i).value = list.pool.add(value);
        return 0;
      }
    }
  }
  list.add(name, value);
  return 0;
}

// --- writing --------------------------------------------------------------------

int PXML::escape(char *dst, int dstSize, const char *src, int srcLength) {
  if (!dst || dstSize < 1) return 0;
  int len = 0;
  for (int i = 0; src && i < srcLength && src[i]; ++i) {
    const char ch = src[i];
    const Entity *entity = nullptr;
    for (const Entity &e : kEntities)
      if (e.ch == ch) entity = &e;
    const int need = entity ? entity->length : 1;
    // A character is written whole or not at all, with one byte kept for the terminator: "a&b"
    // into a size of 6 gives just "a", since the entity needs five more bytes and four are left.
    if (len + need > dstSize - 1) break;
    if (entity) {
      std::memcpy(dst + len, entity->text, size_t(entity->length));
    } else {
      dst[len] = ch;
    }
    len += need;
  }
  dst[len] = 0;
  return len;
}

int PXML::print(FILE *file, PStream *stream, const char *format, ...) {
  char small[4096];
  std::vector<char> big;
  const char *text = small;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return 1;
  if (size_t(n) >= sizeof small) {
    big.resize(size_t(n) + 1);
    // The first vsnprintf has used up args, so the list is started again for the second pass,
    // which has the length it needs.
    va_start(args, format);
    std::vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    text = big.data();
  }
  if (file) return std::fwrite(text, 1, size_t(n), file) != size_t(n) ? 1 : 0;
  if (!stream) return 1;
  int written = 0;
  const int rc = stream->write(text, n, &written);
  if (rc != 0) return rc;
  // A stream that takes fewer bytes than given (a full buffer) has lost data.
  return written == n ? 0 : -1;
}

int PXML::writeIndent(FILE *file, PStream *stream, int count) {
  char spaces[64];
  std::memset(spaces, ' ', sizeof spaces);
  while (count > 0) {
    const int n = count < int(sizeof spaces) ? count : int(sizeof spaces);
    // The precision bounds the read, since spaces has no terminator; a count of 130 goes out as
    // 64, 64 and 2.
    if (print(file, stream, "%.*s", n, spaces) != 0) return 1;
    count -= n;
  }
  return 0;
}

// Writes each root and what lies below it, indented by one space a level. An element with children
// goes on the stack twice: first for its start tag, then, underneath its children, for its end
// tag. An element's own text is written only if it has no children, in line with what parseText
// stores.
int PXML::writeRoots(FILE *file, PStream *stream) {
  const int n = nodes.count();
  std::vector<int> firstChild, nextSibling;
  linkChildren(nodes, firstChild, nextSibling);
  std::vector<char> escaped(6144);
  auto escapeText = [&](const char *text) -> const char * {
    const size_t len = std::strlen(text);
    // The longest entity has six bytes, so escape does not have to cut the text here. The buffer
    // is shared, and a returned pointer holds only until the next call.
    if (escaped.size() < len * 6 + 1) escaped.resize(len * 6 + 1);
    escape(escaped.data(), int(escaped.size()), text, int(len));
    return escaped.data();
  };
  // An explicit stack of (element, depth, opened) keeps deep documents off the
  // thread's stack.
  struct Frame {
    int node;
    int depth;
    bool opened;
  };
  std::vector<Frame> stack;
  for (int root = 0; root < n; ++root) {
    if (nodes[root].parent != -1) continue;
    stack.push_back({root, 0, false});
    while (!stack.empty()) {
      Frame f = stack.back();
      stack.pop_back();
      const Node &e = nodes[f.node];
      const char *name = e.name ? e.name : "";
      if (f.opened) {
        if (writeIndent(file, stream, f.depth) || print(file, stream, "</%s>\n", name)) return 1;
        continue;
      }
      if (writeIndent(file, stream, f.depth) || print(file, stream, "<%s", name)) return 1;
      if (e.attrs) {
        for (int i = 0; i < e.attrs->count(); ++i) {
          const Attr &a = (*e.attrs)[i];
          if (print(file, stream, " %s=\"%s\"", a.name ? a.name : "", escapeText(a.value ? a.value : ""))) return 1;
        }
      }
      if (print(file, stream, ">")) return 1;
      const int first = firstChild[size_t(f.node)];
      if (first < 0) {
        if (e.text && *e.text && print(file, stream, "%s", escapeText(e.text))) return 1;
        if (print(file, stream, "</%s>\n", name)) return 1;
        continue;
      }
      if (print(file, stream, "\n")) return 1;
      stack.push_back({f.node, f.depth, true});
      const size_t mark = stack.size();
      for (int ch = first; ch >= 0; ch = nextSibling[size_t(ch)]) stack.push_back({ch, f.depth + 1, false});
      std::reverse(stack.begin() + long(mark), stack.end());
    }
  }
  return 0;
}

// Returns -1 when no output could be opened and 1 when writing or committing failed; a failed
// write returns without reaching commit.
int PXML::writeFile(const char *fileName) {
  // Text files are written with LF line ends on this platform. The document is
  // written beside the file and put in its place only whole.
  KUtils::FileReplacement output;
  FILE *file = output.openFile(fileName);
  if (!file) return -1;
  if (writeRoots(file, nullptr) != 0) return 1;
  // Buffered data reaches the disk only here; a full disk shows up now.
  return output.commit() == 0 ? 0 : 1;
}

int PXML::writeStream(PStream *stream) {
  if (!stream) return 1;
  if (!stream->isOpen() && stream->open() != 0) return 1;
  int rc = writeRoots(nullptr, stream);
  // The stream is closed even after a failed write, and a close that fails makes the whole call
  // fail, whatever writeRoots returned.
  if (stream->close() != 0) rc = 1;
  return rc ? 1 : 0;
}
