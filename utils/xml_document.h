#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "utils/plist.h"
#include "utils/stream.h"
#include "utils/table.h"

// A small XML document: the elements of a file as a flat table of nodes that
// point at their parent by index. It knows elements, attributes in single or
// double quotes, leaf text, comments, processing instructions and the five
// predefined entities, and nothing else (no validation, no namespaces, no
// mixed content: text around child elements is dropped).
//
// Node indices never change while the document lives: nodes are only
// appended. Malformed or cut input ends a parse, keeping what was built so
// far, and makes its result kNotWhole with the reason in parseError(): a
// document read in part is never taken for the whole one. A parse that runs
// out of memory empties the document instead (ENOMEM).
//
// No locks: one document belongs to one thread at a time.

class PXML {
public:
  // Texts of one attribute list, kept in 256-byte pages and freed all at once. A list's
  // first page is 64 bytes when its first text is short: most lists hold one or two
  // short attributes, and a document of many small elements costs a small multiple of
  // its text.
  class StringList {
  public:
    static constexpr int kPageSize = 256;
    static constexpr int kFirstPageSize = 64;

    StringList() = default;
    StringList(const StringList &) = delete;
    StringList &operator=(const StringList &) = delete;
    ~StringList();

    // A copy of text that lives as long as the list; null for null.
    const char *add(const char *text);

  private:
    int used = 0;
    int currentSize = 0; // bytes of the last page
    KUtils::Table<char *, 8> pages{2};
  };

  struct Attr {
    const char *name = nullptr;
    const char *value = nullptr;
    StringList *pool = nullptr;
  };

  class AttrList {
  public:
    AttrList() = default;
    AttrList(const AttrList &other);
    AttrList &operator=(const AttrList &) = delete;

    void add(const char *name, const char *value);
    int count() const { return attrs.count(); }
    const Attr &operator[](int i) const { return attrs[i]; }

    // Room for 4 attributes at first, doubling after: most elements have few or none.
    KUtils::Table<Attr, 20> attrs{4};
    StringList pool;

  private:
    friend class PXML;
    Attr &at(int i) { return attrs[i]; }
  };

  struct Node {
    AttrList *attrs = nullptr; // owned; null while the element has no attribute
    char *text = nullptr;      // null: the element has no text
    char *name = nullptr;
    int parent = -1;

    Node() = default;
    Node(const Node &other);
    Node(Node &&other) noexcept;
    Node &operator=(const Node &other);
    Node &operator=(Node &&other) noexcept;
    ~Node();

    // Replace the text or name by a copy; a null text clears it.
    void setText(const char *text);
    void setName(const char *name);

  private:
    void clear();
  };

  PXML() = default;
  PXML(const PXML &) = delete;
  PXML &operator=(const PXML &) = delete;
  virtual ~PXML() = default;

  // The result of a parse of a text that is not one whole document: no element, a
  // comment, processing instruction or tag without its end, an element without its
  // end tag, an end tag that closes no element or another one, an attribute without
  // a quoted value.
  static constexpr int kNotWhole = -4;

  // Reading. readFile returns the system's error code when the file cannot be
  // opened; both return the stream's error when the read fails, -3 when fewer
  // bytes arrive than the stream's size (also for streams that report no
  // usable size), 1 when the stream cannot be opened, the parse's result
  // (kNotWhole) when the text is not one whole document, ENOMEM when the file or its
  // document does not fit in memory; else 0.
  int readFile(const char *fileName);
  int readStream(PStream *stream);
  // 0, or kNotWhole with the reason (and its line) in parseError(); ENOMEM, with its
  // reason there too, when the document's elements do not fit in memory.
  int parse(const char *text);
  // Why the last parse was not whole ("the text ends inside element <lens> begun on
  // line 12"); empty after one that was.
  const char *parseError() const { return parseError_.c_str(); }
  // The reason a result of readFile or readStream gives, for messages: the system's
  // text, "the file could not be read whole", or parseError().
  std::string readErrorText(int code) const;

  // Lookups; names compare exactly. Indices outside the table give -1 or null.
  int findChild(int parent, const char *name, int after);
  int getChildren(int parent, PList<int> &out);
  int findNode(const char *name, int after);
  int findPath(int parent, const char *path);
  int findNext(const char *path, int after, PList<int> *trail);
  const char *getAttribute(int node, const char *name);
  bool getInt(const char *key, const char *section, int *value);
  bool getInt64(const char *key, const char *section, int64_t *value);
  bool getString(const char *key, const char *section, char *out, int size);
  int getPathString(PList<int> &trail, char *out, int size);

  // Visits node and, depth first, its children in table order, calling visit
  // for each; the first non-zero result ends the walk and is returned.
  int walk(int node, int user, PList<int> *trail);
  virtual int visit(int root, int node, int user, PList<int> *trail);

  // Editing.
  int addPath(int parent, const char *path, const char *text, bool alwaysNew);
  int setAttribute(int node, const char *name, const char *value);

  // Writing: every root element, indented by one space per level, one element
  // per line for leaves. writeFile: -1 when the file cannot be opened, 1 when
  // a write fails, 0 on success. writeStream: 1 on any failure, else 0.
  int writeFile(const char *fileName);
  int writeStream(PStream *stream);

  static int escape(char *dst, int dstSize, const char *src, int srcLength);
  static int writeIndent(FILE *file, PStream *stream, int count);
  static int print(FILE *file, PStream *stream, const char *format, ...) __attribute__((format(printf, 3, 4)));

  int nodeCount() const { return nodes.count(); }
  Node *getNode(int i) { return (i >= 0 && i < nodes.count()) ? &nodes[i] : nullptr; }

  KUtils::Table<Node> nodes{-1};

private:
  int parseText(const char *text);
  int appendNode(const char *name, int parent, const char *text);
  // Ends a parse that is not whole: the reason, with the line of at in text.
  int notWhole(const char *text, const char *at, const std::string &reason);
  // Whether the child lists below cover every node (nodes made elsewhere than by
  // appendNode leave them behind, and the lookups then scan the table).
  bool childIndexValid() const;
  std::string parseError_;
  // Each node's children in table order: the lookups by parent visit only those, so
  // walking a parent's children costs what they are, not the whole document.
  std::vector<int> firstChild_, lastChild_, nextSibling_;
  int writeRoots(FILE *file, PStream *stream);
  bool validParent(int parent) const { return parent >= -1 && parent < nodes.count(); }
};
