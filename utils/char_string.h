#pragma once

#include <cstdarg>

// The library's string: a one-pointer handle to a shared, reference-counted,
// copy-on-write text buffer. A null handle is the empty string; most callers
// treat it as "no text" rather than "text of length 0", so the two are kept
// apart (see operator==). The handle stays one pointer wide: the buffer keeps
// its allocated size and, while only the string's own operations wrote it,
// the length of its text, so appending grows the buffer geometrically and
// never rescans the text (a text built piece by piece costs time linear in
// its length). Once the buffer is handed out for writing (getBuffer, reserve)
// the length is measured again at the next append.
//
// Reference counts are plain integers: a string and every copy that shares its
// buffer belong to one thread at a time. Hand a deep copy to another thread.

namespace KUtils {

// The shared storage behind CharString. `text` comes from the C allocator and
// may be null when the allocation failed; every reader then sees an empty text.
struct CharStringBuf {
  char *text = nullptr;
  int refCount = 1;
  int size = 0;        // bytes allocated at text
  int textLength = -1; // strlen(text) when known; -1 when it must be measured

  explicit CharStringBuf(int size);
  CharStringBuf(const CharStringBuf &) = delete;
  CharStringBuf &operator=(const CharStringBuf &) = delete;

  // Resizes the storage to `size` bytes, keeping the old bytes up to the new
  // size; 0 frees the storage. Returns the new `text` (null when it failed).
  // The length of the text is then unknown.
  virtual char *grow(int size);
  virtual ~CharStringBuf();
};

class CharString {
public:
  CharString() = default;
  CharString(const char *text); // NOLINT: implicit on purpose, strings are made from literals everywhere
  CharString(const char *text, int length);
  explicit CharString(int length); // `length` blanks
  CharString(const CharString &other);
  CharString(CharString &&other) noexcept;
  ~CharString();

  CharString &operator=(const CharString &other);
  CharString &operator=(CharString &&other) noexcept;
  CharString &operator=(const char *text);
  CharString &set(const char *text) { return *this = text; }

  void assign(const char *text, int length);
  void resize(int length, char fill);

  // Makes sure the handle owns a buffer of at least length + 1 bytes. A shared
  // buffer is replaced by a private one (holding the text cut to `length`
  // characters when `keep` is set); a private one is resized in place and
  // keeps its bytes. No terminator is guaranteed: the caller writes one.
  void reserve(int length, bool keep);
  void makeUnique();
  char *getBuffer();

  CharString &operator+=(const CharString &other);
  CharString &operator+=(const char *text);
  void append(const char *text, int count);

  const char *ptr() const { return buf_ ? buf_->text : nullptr; }
  int length() const;
  bool isEmpty() const { return !buf_ || !buf_->text || buf_->text[0] == 0; }

  // With null: true when there is no text at all. Otherwise an exact byte
  // comparison; a string without text never equals anything, not even "".
  bool operator==(const char *text) const;
  bool operator!=(const char *text) const { return !(*this == text); }

  // For tests and diagnostics: how many handles share this string's buffer
  // (0 for the empty string).
  int refCount() const { return buf_ ? buf_->refCount : 0; }

private:
  void release();
  void share(CharStringBuf *buf);
  // Appends `count` characters at most; `text` must not point into our buffer.
  void appendChars(const char *text, int count);
  // Appends the n characters at text (none of them 0), likewise.
  void appendExactly(const char *text, int n);

  CharStringBuf *buf_ = nullptr;
};

struct CharStringPair {
  CharString first;
  CharString second;

  CharStringPair() = default;
  CharStringPair(const CharString &a, const CharString &b) : first(a), second(b) {}
};

// Copies `src` into `dst` of `size` bytes: at most size - 1 characters, always
// terminated. Returns the number of characters copied plus one; a size below 1
// writes nothing and returns 0.
int copyString(char *dst, const char *src, int size);

// Formats into dst of size bytes (always terminated). A text too long for it keeps its
// start and its end with "..." between them, never a part of a UTF-8 character: the end
// of a message (the reason after a long file name) tells as much as its start. The
// length of the whole formatted text, or -1 when the formatting fails.
int formatKeepingEnds(char *dst, int size, const char *format, va_list args) __attribute__((format(printf, 3, 0)));

// Compares at most `count` characters as signed chars (at least one character
// is always compared). Returns the difference at the first mismatch, 0 when
// the first `count` characters agree.
int compareStringsN(const char *a, const char *b, int count);

} // namespace KUtils
