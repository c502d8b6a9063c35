/*
 * Lists folder entries by wildcard, splits ';' lists, edits path texts in caller buffers, fills in
 * frame numbers, and copies, moves or deletes files. Several buffer writers share putText: they
 * pass the position along, and write the terminator themselves at the position it returns. The
 * frame pattern functions build a std::string instead, with padField making the number's text.
 * Copies go through copyReplacing to a replacement that swaps in whole content, while a move
 * between file systems uses copyToNewFile, which refuses an existing target. Copy, move and delete
 * leave their reason in errno, so cleanup calls save and restore it.
 */
#include "utils/file_names.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <locale.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "utils/file_replacement.h"
#include "utils/path_utils.h"

namespace KUtils {

namespace {

inline bool isSep(char c) { return c == '/' || c == '\\'; }

// Writes `text` of `len` bytes at out[pos], bounded by size - 1. Returns the
// new position; sets `cut` when not everything fitted.
int putText(char *out, int size, int pos, const char *text, size_t len, bool &cut) {
  for (size_t i = 0; i < len; ++i) {
    // The last byte stays free for the caller's terminator: with size 8, text fills out[0] to
    // out[6] and 7 is returned.
    if (pos >= size - 1) {
      cut = true;
      return pos;
    }
    out[pos++] = text[i];
  }
  return pos;
}

// The wildcard syntax of our patterns knows only '*' and '?'; fnmatch would
// also read '[' and '\\' as syntax, so those are escaped.
std::string toFnmatchPattern(const char *name) {
  std::string p;
  for (const char *c = name; *c; ++c) {
    // "a[1]*" becomes "a\[1\]*", so the brackets match themselves.
    if (*c == '[' || *c == ']' || *c == '\\') p.push_back('\\');
    p.push_back(*c);
  }
  return p;
}

int compareNames(const char *a, const char *b) {
  // Nulls need a fixed place, two of them being equal, or std::sort would get an inconsistent
  // order.
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  return std::strcmp(a, b); // strcmp compares as unsigned char
}

// A write may take fewer bytes than asked, so the rest is offered again until nothing is left. On
// false, errno is that of the failed write.
bool writeAll(int fd, const char *data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= size_t(n);
  }
  return true;
}

bool copyContents(int in, int out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!writeAll(out, buf, size_t(n))) return false;
  }
}

// Device and inode identify the file, so hard links and symbolic links to it are recognised too. A
// missing other file counts as different.
bool sameFile(const struct stat &a, const char *other) {
  struct stat b;
  return stat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Copies a regular file with its permission bits and modification time to a new file
// (an existing target is refused). Returns true on success; on failure errno tells why.
bool copyToNewFile(const char *from, const char *to, bool *created) {
  if (created) *created = false;
  const int in = ::open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0) {
    // close may change errno, so the reason is saved around it.
    const int e = errno;
    ::close(in);
    errno = e;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(in);
    errno = EISDIR;
    return false;
  }
  const int out = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    errno = e;
    return false;
  }
  // Set only once O_EXCL has made the file, so that moveFile never removes a target that was there
  // before.
  if (created) *created = true;
  bool ok = copyContents(in, out);
  int e = ok ? 0 : errno;
  if (ok) {
    // The umask may have taken bits from the mode given to open; this sets them again. The times
    // follow the last write, which would otherwise change the modification time.
    fchmod(out, st.st_mode & 07777);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
  }
  // Some file systems report a failed write only at close, so the copy counts as whole only after
  // it. An earlier reason in e is kept.
  if (::close(out) != 0 && ok) {
    ok = false;
    e = errno;
  }
  ::close(in);
  errno = e;
  return ok;
}

// Text of the magnitude of a number, for the padded fields below.
std::string padField(unsigned long long magnitude, bool negative, int width, bool zeroPad) {
  std::string digits = std::to_string(magnitude);
  if (width <= 0) return (negative ? "-" : "") + digits;
  std::string field(size_t(width), zeroPad ? '0' : ' ');
  const int nd = int(digits.size());
  const int keep = std::min(nd, width);
  // The last `width` digits, right-aligned.
  std::memcpy(&field[size_t(width - keep)], digits.data() + (nd - keep), size_t(keep));
  // The sign takes a place inside the width: -7 in width 4 gives "-007" with zeros and "  -7" with
  // spaces.
  if (negative) {
    if (zeroPad || keep >= width)
      field[0] = '-';
    else
      field[size_t(width - keep - 1)] = '-';
  }
  return field;
}

// A signed number (a frame) padded as above.
std::string padSigned(int number, int width, bool zeroPad) {
  // Negated as an unsigned number, since negating INT_MIN as an int would overflow.
  const unsigned long long magnitude =
      number < 0 ? 0ull - static_cast<unsigned long long>(number) : static_cast<unsigned long long>(number);
  return padField(magnitude, number < 0, width, zeroPad);
}

// Reads the optional '0' and width of a frame field at p; returns the
// position after them.
const char *parseWidth(const char *p, bool &zero, int &width) {
  zero = false;
  width = 0;
  if (*p == '0') {
    zero = true;
    ++p;
  }
  while (*p >= '0' && *p <= '9') {
    // Limiting the width at each digit keeps a long run of digits from overflowing: "100" goes 1,
    // 10, 12.
    width = std::min(12, width * 10 + (*p - '0'));
    ++p;
  }
  return p;
}

} // namespace

// --- FileNameList -------------------------------------------------------------

FileNameList::FileNameList(const char *pattern) { find(pattern); }

FileNameList::~FileNameList() { freeMem(); }

void FileNameList::freeMem() {
  // The names come from strdup and the array from realloc, hence free. The reset members let find
  // fill the list again.
  for (int i = 0; i < count_; ++i) std::free(names_[i]);
  std::free(names_);
  names_ = nullptr;
  count_ = 0;
  cursor_ = 0;
}

// Appends to what earlier calls found. Only the new names are sorted among themselves, so a list
// built by several calls needs sort for one overall order.
int FileNameList::find(const char *pattern) {
  if (!pattern || !*pattern) return 0;
  const char *lastSep = nullptr;
  for (const char *c = pattern; *c; ++c)
    if (isSep(*c)) lastSep = c;
  std::string folder;
  const char *mask = pattern;
  if (lastSep) {
    // The folder keeps its separator, so an entry's name can be appended directly.
    folder.assign(pattern, size_t(lastSep - pattern + 1));
    std::replace(folder.begin(), folder.end(), '\\', '/');
    mask = lastSep + 1;
  }
  if (!*mask) return 0;
  const std::string fnPattern = toFnmatchPattern(mask);

  DIR *dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return 0;
  // Names are UTF-8: '?' stands for one character, not one byte, whatever
  // locale the program runs in. Names that are not valid UTF-8 are matched
  // byte by byte.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  // uselocale switches the calling thread only; other threads keep their locale. It must be
  // switched back before returning.
  const locale_t previous = utf8 ? uselocale(utf8) : nullptr;
  std::vector<std::string> found;
  const bool wildcard = std::strpbrk(mask, "*?") != nullptr;
  while (struct dirent *e = readdir(dir)) {
    const char *name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || name[1] == '.')) continue;
    // Copies in progress, named as isSaveCopyingName tells, are hidden as well. A mask without a
    // wildcard can still find either kind.
    if (wildcard && (isSaveTemporaryName(name) || isSaveCopyingName(name))) continue;
    // Without FNM_PERIOD, '*' also matches names that begin with a dot.
    if (fnmatch(fnPattern.c_str(), name, 0) == 0) found.push_back(folder + name);
  }
  if (previous) uselocale(previous);
  closedir(dir);
  if (found.empty()) return 0;
  // readdir's order is that of the file system's hash; a sorted listing is what
  // callers (and their users) can rely on.
  std::sort(found.begin(), found.end());

  // On failure realloc leaves the old block alone, so names_ is replaced only after the check and
  // the list stays usable.
  char **grown = static_cast<char **>(std::realloc(names_, sizeof(char *) * (count_ + found.size())));
  if (!grown) return 0;
  names_ = grown;
  for (const std::string &n : found) {
    char *copy = strdup(n.c_str());
    if (!copy) break;
    // count_ grows only after a successful copy, so the entries below it are valid even when the
    // loop stops early.
    names_[count_++] = copy;
  }
  return 1;
}

void FileNameList::sort() {
  if (count_ < 2) return;
  std::sort(names_, names_ + count_, [](const char *a, const char *b) { return compareNames(a, b) < 0; });
}

// --- ListTokenizer ------------------------------------------------------------

int ListTokenizer::setText(const char *list) {
  // The text is not copied: the list must stay alive and unchanged while next is being called.
  text_ = list;
  pos_ = 0;
  length_ = 0;
  if (list)
    while (length_ < kMaxLength && list[length_]) ++length_;
  return length_;
}

const char *ListTokenizer::first(const char *list) {
  setText(list);
  return next();
}

const char *ListTokenizer::next() {
  if (!text_) return nullptr;
  while (pos_ < length_) {
    int i = pos_;
    while (i < length_ && text_[i] != ';') ++i;
    const int len = i - pos_;
    const int start = pos_;
    // Steps over the ';', or to the end after the last piece. This happens before the piece is
    // cut, so the rest of an overlong piece is not returned as another one.
    pos_ = i < length_ ? i + 1 : length_;
    // "a;;b" gives "a" and then "b".
    if (len == 0) continue;
    const int n = std::min(len, kMaxToken);
    std::memcpy(token_, text_ + start, size_t(n));
    token_[n] = 0;
    return token_;
  }
  return nullptr;
}

// --- path texts in caller buffers ---------------------------------------------

int appendPath(char *path, const char *name, int size) {
  if (!path || size < 1) return 0;
  // The search stays within size, so a buffer without a terminator is refused instead of read past
  // its end.
  const void *term = std::memchr(path, 0, size_t(size));
  if (!term) return 0;
  int len = int(static_cast<const char *>(term) - path);
  bool cut = false;
  // The separator goes in before name is looked at, so a null name still leaves one at the end of
  // a non-empty path.
  if (len > 0 && !isSep(path[len - 1])) len = putText(path, size, len, "/", 1, cut);
  path[len] = 0;
  if (!name) return 0;
  if (isSep(name[0])) ++name;
  const int before = len;
  len = putText(path, size, len, name, std::strlen(name), cut);
  path[len] = 0;
  // The added "/" is not counted: "dir" and "/abc" give "dir/abc" and 3.
  return len - before;
}

void ensureTrailingSeparator(char *path, int size) {
  if (!path || size < 1) return;
  const void *term = std::memchr(path, 0, size_t(size));
  if (!term) return;
  const int len = int(static_cast<const char *>(term) - path);
  // Needs room for both the separator and the terminator; otherwise the path stays as it is.
  if (len > 0 && !isSep(path[len - 1]) && len < size - 1) {
    path[len] = '/';
    path[len + 1] = 0;
  }
}

void collapseSeparators(char *path) {
  if (!path) return;
  char *w = path;
  for (const char *r = path; *r; ++r) {
    // Works in place, as the write position never passes the read position. The last separator of
    // a run is the one kept: "a\/b" becomes "a/b".
    if (isSep(r[0]) && isSep(r[1])) continue;
    *w++ = *r;
  }
  *w = 0;
}

int stripTrailingSeparators(char *path, int size) {
  if (!path || size < 1) return 0;
  const void *term = std::memchr(path, 0, size_t(size));
  if (!term) return size;
  int len = int(static_cast<const char *>(term) - path);
  while (len > 1 && isSep(path[len - 1])) path[--len] = 0;
  return len;
}

void insertBeforeExtension(const char *name, const char *text, char *out, int size, bool addDot) {
  if (!out || size < 1) return;
  if (!name) name = "";
  if (!text) text = "";
  const size_t len = std::strlen(name);
  long dot = -1;
  // Stops at a separator, so a dot in a folder's name is not taken for the extension. Index 0 is
  // left out: ".cfg" with "1" gives ".cfg1".
  for (long i = long(len) - 1; i >= 1; --i) {
    if (isSep(name[i])) break;
    if (name[i] == '.') {
      dot = i;
      break;
    }
  }
  bool cut = false;
  int pos = 0;
  if (dot < 0) {
    pos = putText(out, size, pos, name, len, cut);
    pos = putText(out, size, pos, text, std::strlen(text), cut);
  } else {
    pos = putText(out, size, pos, name, size_t(dot), cut);
    // No second dot where the name already has one: "img..exr" with "0001" gives "img.0001.exr".
    if (addDot && name[dot - 1] != '.') pos = putText(out, size, pos, ".", 1, cut);
    pos = putText(out, size, pos, text, std::strlen(text), cut);
    pos = putText(out, size, pos, name + dot, len - size_t(dot), cut);
  }
  out[pos] = 0;
}

void makeFrameFileName(const char *pattern, int padding, int frame, char *out, int size, bool addDot) {
  if (!out || size < 1) return;
  // Cleared before pattern is read, so pattern must not be the same buffer as out.
  out[0] = 0;
  if (!pattern) return;
  bool cut = false;
  int pos = 0;
  // Without padding no number is written; the '#' characters are just dropped.
  if (padding < 1) {
    for (const char *c = pattern; *c; ++c)
      if (*c != '#') pos = putText(out, size, pos, c, 1, cut);
    out[pos] = 0;
    return;
  }
  // No field can be wider than the output, so a larger padding changes nothing.
  const int width = std::min(padding, size);
  char format[32];
  // Width 4 makes the format "%04i", which turns frame 7 into "0007".
  std::snprintf(format, sizeof format, "%%0%ii", width);
  // The 16 spare bytes hold a number wider than the field: an int takes at most 11 characters plus
  // the terminator.
  std::vector<char> number(size_t(width) + 16);
  std::snprintf(number.data(), number.size(), format, frame);
  if (!std::strchr(pattern, '#')) {
    insertBeforeExtension(pattern, number.data(), out, size, addDot);
    return;
  }
  const size_t numberLen = std::strlen(number.data());
  for (const char *c = pattern; *c; ++c) {
    // Every '#' gets the whole number, whose width comes from padding and not from the count of
    // '#': "a##" with padding 2 and frame 5 gives "a0505".
    if (*c == '#')
      pos = putText(out, size, pos, number.data(), numberLen, cut);
    else
      pos = putText(out, size, pos, c, 1, cut);
  }
  out[pos] = 0;
}

void makeIdentifier(const char *text, char *out) {
  if (!out) return;
  if (!text) {
    out[0] = 0;
    return;
  }
  makeIdentifier(text, out, int(std::strlen(text)) + 1);
}

void makeIdentifier(const char *text, char *out, int size) {
  if (!out || size < 1) return;
  int pos = 0;
  if (text) {
    for (const char *c = text; *c && pos < size - 1; ++c) {
      // Works byte by byte, so a two-byte UTF-8 character becomes "__" and the length is kept.
      const unsigned char u = static_cast<unsigned char>(*c);
      const bool keep = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
      out[pos++] = keep ? *c : '_';
    }
  }
  out[pos] = 0;
}

int replaceText(char *out, int size, const char *text, const char *find, const char *replacement, bool dotBefore) {
  if (!out || size < 1) return 0;
  out[0] = 0;
  if (!text) return 0;
  if (!replacement) replacement = "";
  const size_t lf = find ? std::strlen(find) : 0;
  const size_t lr = std::strlen(replacement);
  bool cut = false, replaced = false;
  int pos = 0;
  for (size_t i = 0; text[i] && !cut;) {
    // An empty find would match everywhere without moving i forward, so it counts as no match.
    if (lf > 0 && std::strncmp(text + i, find, lf) == 0) {
      // Looks at the source text, not the output: "img#.exr" with "#" replaced by "0001" gives
      // "img.0001.exr".
      if (dotBefore && i > 0 && text[i - 1] != '.') pos = putText(out, size, pos, ".", 1, cut);
      pos = putText(out, size, pos, replacement, lr, cut);
      replaced = true;
      // Skips the whole match, so matches do not overlap and the replacement is not searched
      // again.
      i += lf;
    } else {
      pos = putText(out, size, pos, text + i, 1, cut);
      ++i;
    }
  }
  out[pos] = 0;
  return (replaced || cut) ? 1 : 0;
}

// --- frame-number patterns ----------------------------------------------------

CharString expandFramePattern(const char *pattern, int frame) {
  if (!pattern) return CharString();
  std::string result;
  // Start of the text not yet copied; it is appended in one go when a field or the end is reached.
  const char *literal = pattern;
  const char *p = pattern;
  while (*p) {
    if (p[0] == '%' && p[1] == '%') {
      p += 2; // not a field; stays in the literal text as both characters
      continue;
    }
    bool zero = false;
    int width = 0;
    if (*p == '%') {
      const char *q = parseWidth(p + 1, zero, width);
      const char conv = *q;
      // strchr also finds the terminator, so a pattern ending inside a field needs the test of
      // conv first.
      if (conv && std::strchr("dDiIuU", conv)) {
        result.append(literal, size_t(p - literal));
        // The unsigned forms show a negative frame wrapped round: "%u" with -1 gives 4294967295.
        if (conv == 'u' || conv == 'U')
          result += padField(static_cast<unsigned>(frame), false, width, zero);
        else
          result += padSigned(frame, width, zero);
        p = q + 1;
        literal = p;
        continue;
      }
    } else if (std::strncmp(p, "<frame", 6) == 0) {
      const char *q = parseWidth(p + 6, zero, width);
      if (*q == '>') {
        result.append(literal, size_t(p - literal));
        result += padSigned(frame, width, zero);
        p = q + 1;
        literal = p;
        continue;
      }
    }
    // A '%' or "<frame" that begins no complete field ends up here and stays literal text.
    ++p;
  }
  result.append(literal, size_t(p - literal));
  return CharString(result.c_str());
}

CharString toFramePattern(const char *printfPattern) {
  if (!printfPattern) return CharString();
  std::string result;
  const char *p = printfPattern;
  while (*p) {
    if (p[0] == '%' && p[1] == '%') {
      // Kept doubled, as expandFramePattern also passes "%%" through as two characters.
      result += "%%";
      p += 2;
      continue;
    }
    if (*p == '%') {
      const char *q = p + 1;
      while (*q >= '0' && *q <= '9') ++q;
      if (*q && std::strchr("dDiIuU", *q)) {
        result += "<frame";
        // The digits go over with their leading zero: "%04d" becomes "<frame04>".
        result.append(p + 1, size_t(q - p - 1));
        result += '>';
        p = q + 1;
        continue;
      }
    }
    result.push_back(*p++);
  }
  return CharString(result.c_str());
}

// --- files and folders --------------------------------------------------------

bool isDirectory(const char *name) {
  struct stat st;
  // stat follows links, so a link to a folder counts as one.
  return name && *name && stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

int createFolders(const char *path) {
  if (!path || !*path) return 0;
  std::string p(path);
  if (p.size() >= PATH_MAX) return 0;
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t i = 0;
  while (i < p.size() && p[i] == '/') ++i; // the root is there already
  for (; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    // i is at least 1 here, because the loop starts on a character that is no separator.
    if (p[i - 1] == '/') continue; // a run of separators names one folder
    const std::string prefix = p.substr(0, i);
    // A folder that exists already, perhaps just made by another process, is no failure.
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return 0;
  }
  return 1;
}

int changeDirToFile(const char *fileName, char *outDir, int size) {
  if (outDir && size > 0) outDir[0] = 0;
  if (!fileName || !*fileName) return 0;
  CharString cwd, full;
  getCurrentDirectory(cwd);
  if (cwd.isEmpty() && isRelativePath(fileName)) return 0;
  makeAbsolutePath(full, cwd.ptr(), fileName);
  std::string dir = full.ptr() ? full.ptr() : "";
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return 0;
  // Keeping the slash makes the folder of "/name" the root and not an empty text.
  dir.resize(slash + 1);
  if (chdir(dir.c_str()) != 0) return 0;
  if (outDir && size > 0) copyString(outDir, dir.c_str(), size);
  return 1;
}

namespace {

// The copy goes through a FileReplacement: the target changes only once the copy is
// whole. A copy onto the source itself is refused (EINVAL): it can only be a mistake.
// False with errno set on failure; *source gets the source's state.
bool copyReplacing(const char *from, const char *to, struct stat *source) {
  if (!from || !to || !*from || !*to) {
    errno = ENOENT;
    return false;
  }
  if (stat(from, source) != 0) return false;
  if (sameFile(*source, to)) {
    errno = EINVAL;
    return false;
  }
  const int code = copyFileReplacing(from, to);
  if (code == 0) return true;
  // copyFileReplacing returns its reason, which may be kNotRegularFile; callers here expect it in
  // errno.
  errno = writeErrorErrno(code);
  return false;
}

} // namespace

int copyFileData(const char *from, const char *to) {
  struct stat source;
  return copyReplacing(from, to, &source) ? 1 : 0;
}

int copyFile(const char *from, const char *to) {
  struct stat target;
  // Has to be asked before the copy, after which the target exists in either case.
  const bool replaces = to && stat(to, &target) == 0;
  struct stat source;
  if (!copyReplacing(from, to, &source)) return 0;
  // A copy keeps the source's modification time; a new file also takes its permissions,
  // while a file written over keeps its own.
  if (!replaces) chmod(to, source.st_mode & 07777);
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  utimensat(AT_FDCWD, to, times, 0);
  return 1;
}

int moveFile(const char *from, const char *to) {
  if (!from || !to || !*from || !*to) {
    errno = ENOENT;
    return 0;
  }
  // The system checks and renames in one step, so a target made meanwhile by another process is
  // not overwritten.
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 1;
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without the no-replace flag: check, then rename.
    struct stat st;
    // lstat also sees a link that leads nowhere, which rename would replace.
    if (lstat(to, &st) == 0) {
      errno = EEXIST;
      return 0;
    }
    return ::rename(from, to) == 0 ? 1 : 0;
  }
  if (errno != EXDEV) return 0;
  // Another file system: a file is copied and its source removed; a folder
  // cannot be moved this way.
  struct stat st;
  if (lstat(from, &st) != 0) return 0;
  if (!S_ISREG(st.st_mode)) {
    errno = EXDEV;
    return 0;
  }
  bool created = false;
  if (!copyToNewFile(from, to, &created)) {
    const int e = errno;
    // Only a partial file made by this call is removed; a target that was already there stays.
    if (created) ::unlink(to);
    errno = e;
    return 0;
  }
  // When the source cannot be removed, the copy goes again, so a failed move does not leave two
  // files.
  if (::unlink(from) != 0) {
    const int e = errno;
    ::unlink(to);
    errno = e;
    return 0;
  }
  return 1;
}

int deleteFile(const char *name) {
  if (!name || !*name) {
    errno = ENOENT;
    return 0;
  }
  // unlink removes a link itself, not the file it leads to.
  return ::unlink(name) == 0 ? 1 : 0;
}

} // namespace KUtils
