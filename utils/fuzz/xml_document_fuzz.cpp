// Arbitrary bytes as an XML file: the parse (whole, or with its reason), every
// lookup, a write and a second read must neither crash nor overrun. Documents
// whose names are plain words must read back whole, exactly as they were written.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/mem_stream.h"
#include "utils/xml_document.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

bool plainName(const char *name) {
  if (!name || !*name) return false;
  for (const char *c = name; *c; ++c)
    if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_')) return false;
  return true;
}

bool plainDocument(PXML &doc) {
  for (int i = 0; i < doc.nodeCount(); ++i) {
    PXML::Node &n = doc.nodes[i];
    if (!plainName(n.name)) return false;
    for (int k = 0; n.attrs && k < n.attrs->count(); ++k)
      if (!plainName((*n.attrs)[k].name)) return false;
  }
  return true;
}

const char *textOf(const char *t) { return t ? t : ""; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0; // the writer's output grows with the square of the depth
  std::string text(reinterpret_cast<const char *>(data), size);
  PXML doc;
  const int parsed = doc.parse(text.c_str());
  // A parse is whole, or says why not.
  check(parsed == 0 ? *doc.parseError() == 0 : parsed == PXML::kNotWhole && *doc.parseError() != 0);
  const int count = doc.nodeCount();
  for (int i = -1; i <= count; ++i) {
    doc.findChild(i, "a", -1);
    doc.getAttribute(i, "x");
    PList<int> children(0, 8);
    doc.getChildren(i, children);
  }
  PList<int> trail(0, 8);
  doc.findNext("a/b/c", count > 0 ? count - 1 : -1, &trail);
  char path[32];
  doc.getPathString(trail, path, sizeof path);
  doc.findPath(-1, "/a/b");
  int value = 0;
  doc.getInt("a", "b", &value);
  char out[8];
  doc.getString("a", "b", out, sizeof out);
  if (count > 0) doc.walk(0, 0, nullptr);

  PMemStream mem(4096);
  check(doc.writeStream(&mem) == 0);
  PXML back;
  const int read = back.readStream(&mem);
  // What the writer writes of elements with plain names is one whole document again.
  if (plainDocument(doc) && count > 0) {
    check(read == 0);
    check(back.nodeCount() == count);
    for (int i = 0; i < count; ++i) {
      PXML::Node &a = doc.nodes[i], &b = back.nodes[i];
      check(std::strcmp(a.name, b.name) == 0);
      check(a.parent == b.parent);
      check(a.attrs->count() == b.attrs->count());
      for (int k = 0; k < a.attrs->count(); ++k)
        check(std::strcmp(textOf((*a.attrs)[k].value), textOf((*b.attrs)[k].value)) == 0);
      PList<int> kids(0, 8);
      doc.getChildren(i, kids);
      if (kids.count() == 0) check(std::strcmp(textOf(a.text), textOf(b.text)) == 0);
    }
  }
  return 0;
}
