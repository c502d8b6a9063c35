/*
 * Splits command lines into named entries and reads their values back as text or numbers.
 * parseArguments takes an argument list, while parseCommandLine skips the program name in one text
 * and leaves the rest to parseString. Both parsers build entries through append and add to
 * whatever the store holds already, so call clear first for a fresh list. Lookups by name go
 * through findParam and settle on the first match. The store owns its entries, and each entry owns
 * its two texts.
 */
#include "utils/command_line_params.h"

#include <climits>
#include <cstring>

#include "utils/progress_callback.h"
#include "utils/string_utils.h"

namespace {

// The result comes from new[], so its holder must free it with delete[]; a negative length gives
// an empty text.
char *copyText(const char *text, int length) {
  if (length < 0) length = 0;
  char *copy = new char[static_cast<size_t>(length) + 1];
  if (length > 0) std::memcpy(copy, text, static_cast<size_t>(length));
  copy[length] = 0;
  return copy;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(const char *a, const char *b) {
  if (!a || !b) return false;
  for (; *a && *b; ++a, ++b)
    if (lowerAscii(*a) != lowerAscii(*b)) return false;
  // At least one text has ended here, so the names match only if both have: "rad" against "radius"
  // compares NUL with 'i' and fails.
  return *a == *b;
}

// atoi's reading without its undefined overflow: the value saturates.
int readLeadingInt(const char *text) {
  if (!text) return 0;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long v = 0;
  // Once v passes 2147483648 further digits are skipped without being added, so v cannot overflow
  // and the clamps below still see a value out of range.
  for (; *text >= '0' && *text <= '9'; ++text)
    if (v <= static_cast<long long>(INT_MAX) + 1) v = v * 10 + (*text - '0');
  if (negative) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

void removeChar(char *text, char c) {
  if (!text) return;
  char *out = text;
  for (const char *in = text; *in; ++in)
    if (*in != c) *out++ = *in;
  *out = 0;
}

namespace {

// Drops each escape byte and keeps the byte after it, whatever it is.
void unescapeValue(char *text, char escape) {
  // The output never gets ahead of the input, so the text can shrink in place; an escape byte at
  // the very end is dropped.
  char *out = text;
  for (const char *in = text; *in; ++in) {
    if (*in == escape) {
      if (!in[1]) break;
      ++in;
    }
    *out++ = *in;
  }
  *out = 0;
}

} // namespace

CommandLineParam::~CommandLineParam() {
  delete[] name;
  delete[] value;
}

void CommandLineParam::setName(const char *text, int length) {
  // Copying before the delete lets text point into the current name.
  char *copy = copyText(text, length);
  delete[] name;
  name = copy;
}

void CommandLineParam::setValue(const char *text, int length) {
  char *copy = copyText(text, length);
  delete[] value;
  value = copy;
}

bool CommandLineParam::nameIs(const char *other) const { return sameName(name, other); }

bool CommandLineParam::getString(const char *other, char *buffer, int size) const {
  if (!nameIs(other)) return false;
  if (size <= 0 || !buffer) return true;
  const char *v = value ? value : "";
  const size_t n = strnlen(v, static_cast<size_t>(size) - 1);
  std::memcpy(buffer, v, n);
  buffer[n] = 0;
  return true;
}

bool CommandLineParam::getInt(int *out, KUtils::ProgressCallback *progress) const {
  if (KUtils::parseInt(out, value ? value : "")) return true;
  if (progress)
    progress->error("Integer value expected for parameter '%s', but got '%s'", name ? name : "", value ? value : "");
  return false;
}

bool CommandLineParam::getBool(unsigned int *out, KUtils::ProgressCallback *progress) const {
  int v = 0;
  if (KUtils::parseInt(&v, value ? value : "")) {
    *out = static_cast<unsigned int>(v);
    if (v == 0 || v == 1) return true;
  }
  if (progress)
    progress->error("Integer value of 0 or 1 expected for parameter '%s', but got '%s'", name ? name : "",
                    value ? value : "");
  return false;
}

bool CommandLineParam::getFloat(float *out, KUtils::ProgressCallback *progress) const {
  if (KUtils::parseFloat(out, value ? value : "")) return true;
  if (progress)
    progress->error("Floating point value expected for parameter '%s', but got '%s'", name ? name : "",
                    value ? value : "");
  return false;
}

CommandLineParams::~CommandLineParams() { clear(); }

void CommandLineParams::clear() {
  // Pointers handed out by param die here along with the texts they own.
  for (int i = 0; i < entries.count(); ++i) delete entries[i];
  entries.freeMem();
}

CommandLineParam *CommandLineParams::append(const char *name, int length) {
  CommandLineParam *entry = new CommandLineParam;
  entry->setName(name, length);
  entries.append(entry);
  return entry;
}

int CommandLineParams::parseArguments(const KUtils::Table<KUtils::CharString> &args, int *stray) {
  CommandLineParam *pending = nullptr;
  for (int i = 0; i < args.count(); ++i) {
    const char *arg = args[i].ptr();
    if (!arg || !*arg) continue;
    const char *rest = arg;
    // A leading dash always starts a new entry, even while another awaits its value: -5 after
    // -offset becomes a name, so a negative value has to be joined as -offset=-5.
    if (*arg == '-') {
      const char *start = arg + 1;
      if (*start == '-') ++start;
      const char *end = std::strchr(start, '=');
      if (!end) end = start + std::strlen(start);
      pending = append(start, static_cast<int>(end - start));
      rest = end;
    }
    // An equals sign may also open a separate argument: with -a, =, 5 the entry keeps waiting
    // through the lone sign and then gets 5.
    if (*rest == '=') ++rest;
    if (!pending) {
      if (stray) *stray = i;
      return -1;
    }
    int length = static_cast<int>(std::strlen(rest));
    if (length == 0) {
      // The value may still come as the next argument.
      pending->setValue("", 0);
      continue;
    }
    if (length >= 2 && rest[0] == '"' && rest[length - 1] == '"') {
      ++rest;
      length -= 2;
    }
    pending->setValue(rest, length);
    pending = nullptr;
  }
  return 0;
}

int CommandLineParams::parseString(const char *text, char escape) {
  if (!text) return 0;
  while (isBlank(*text)) ++text;
  const int n = static_cast<int>(std::strlen(text));
  int pos = 0;
  while (pos < n) {
    bool quotedEntry = false;
    if (text[pos] == '"') {
      quotedEntry = true;
      ++pos;
    }
    if (text[pos] != '-') return -1;
    ++pos;
    if (text[pos] == '-') ++pos;
    const int nameStart = pos;
    while (pos < n && text[pos] != ' ' && text[pos] != '=') ++pos;
    const int nameEnd = pos;
    while (text[pos] == ' ') ++pos;

    char *value = nullptr;
    // Spaces and repeated signs around the equals sign are skipped, so -a = 5 reads like -a=5.
    if (text[pos] == '=') {
      while (text[pos] == '=' || text[pos] == ' ') ++pos;
      // A quote before the dash wraps name and value together, as in "-name=two words", so the
      // value runs to the closing quote.
      bool quoted = quotedEntry;
      if (text[pos] == '"') {
        quoted = true;
        ++pos;
      }
      int end = pos;
      if (quoted) {
        // An escape byte takes the byte after it, a quote or another escape
        // byte, into the value as it is.
        while (end < n && text[end] != '"') end += (escape && text[end] == escape && end + 1 < n) ? 2 : 1;
        if (end >= n) return -2;
      } else {
        while (end < n && text[end] != ' ') ++end;
      }
      const int length = end - pos;
      value = new char[static_cast<size_t>(length) + 1];
      std::memcpy(value, text + pos, static_cast<size_t>(length));
      value[length] = 0;
      // Escape bytes had to stay until the end of the value was found; removing them can only
      // shorten the copy, which is why its length is measured again below.
      if (escape) unescapeValue(value, escape);
      pos = end < n ? end + 1 : end;
    }
    while (text[pos] == ' ') ++pos;
    CommandLineParam *entry = append(text + nameStart, nameEnd - nameStart);
    entry->setValue(value ? value : "", value ? static_cast<int>(std::strlen(value)) : 0);
    delete[] value;
  }
  return 0;
}

int CommandLineParams::parseCommandLine(const char *text, char escape) {
  if (!text) return 0;
  while (isBlank(*text)) ++text;
  // Quotes let the program name hold spaces; without a closing quote the text counts as used up
  // and no entries are added.
  if (*text == '"') {
    const char *close = std::strchr(text + 1, '"');
    text = close ? close + 1 : text + std::strlen(text);
  } else {
    while (*text && !isBlank(*text)) ++text;
  }
  while (isBlank(*text)) ++text;
  return parseString(text, escape);
}

int CommandLineParams::findParam(const char *name, int after) const {
  // The wider type keeps after + 1 from overflowing at INT_MAX. Passing the previous result as
  // after steps through entries with the same name.
  const long long first = static_cast<long long>(after) + 1;
  if (first < 0 || first >= entries.count()) return -1;
  for (int i = static_cast<int>(first); i < entries.count(); ++i)
    if (entries[i]->nameIs(name)) return i;
  return -1;
}

const char *CommandLineParams::getValue(const char *name) const {
  const int i = findParam(name, -1);
  return i < 0 ? nullptr : entries[i]->getValue();
}

bool CommandLineParams::findValue(const char *name, const char **value) const {
  const int i = findParam(name, -1);
  if (i < 0) return false;
  if (value) *value = entries[i]->getValue();
  return true;
}

bool CommandLineParams::getInt(const char *name, int *out) const {
  const int i = findParam(name, -1);
  if (i < 0) return false;
  *out = readLeadingInt(entries[i]->getValue());
  return true;
}

int CommandLineParams::intValue(const char *name, bool *found) const {
  const int i = findParam(name, -1);
  // A missing entry and a value of 0 both return 0; found tells them apart.
  if (found) *found = i >= 0;
  return i < 0 ? 0 : readLeadingInt(entries[i]->getValue());
}
