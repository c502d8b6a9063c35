/*
 * Wraps POSIX file calls and rewrites path texts. The functions that return a path in a CharString
 * mostly pass their input through normalized, which unifies separators and then hands the text to
 * collapseDots, and assignResult stores what comes out. The two in-place functions work on the
 * caller's buffer instead, leave dot components alone and count their edits. No state is kept
 * between calls, and the path texts are worked out without looking at the disk, so links are not
 * followed when ".." is resolved.
 */
#include "utils/path_utils.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/string_utils.h"

namespace KUtils {

namespace {

// The terminating zero is no separator, so loops that skip separators stop at the end of the text.
inline bool isSep(char c) { return c == '/' || c == '\\'; }

// Bytes outside A to Z pass unchanged, so multi-byte UTF-8 characters stay intact and the length
// never changes.
inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

void assignResult(CharString &out, const std::string &text) {
  if (text.empty())
    out = static_cast<const char *>(nullptr);
  else
    out = text.c_str();
}

// Resolves "." and ".." components of a path whose separators are all '/'.
// `r` is the result written so far (its size is the write position); the
// current component is what follows the last '/' in it. ".." removes the
// component before it only when that one is preceded by a separator, so the
// first component of a relative path survives and "/.." stays at the root.
void collapseDots(std::string &s) {
  const std::string before = s;
  std::string r;
  r.reserve(s.size());
  // Stays true while only dots and separators have been read, which marks a path such as "../../x"
  // whose ".." components have nothing to remove.
  bool leadingDots = !s.empty() && s[0] == '.';
  size_t compStart = 0;
  for (char ch : s) {
    if (ch == '/') {
      const size_t compLen = r.size() - compStart;
      if (compLen == 1 && r[compStart] == '.') {
        // "./" disappears altogether.
        r.resize(compStart);
        compStart = r.size();
        continue;
      }
      if (compLen == 2 && r[compStart] == '.' && r[compStart + 1] == '.') {
        // Looks for the separator in front of the previous component, starting left of the one
        // that ends it. For "/a/b/.." compStart is 5, the search starts at 3 and finds 2, so r is
        // cut to "/a" and gets its '/' back below.
        long found = -1;
        for (long k = long(compStart) - 2; k >= 0; --k) {
          if (r[size_t(k)] == '/') {
            found = k;
            break;
          }
        }
        const bool prevIsDots =
            found >= 0 && size_t(found) + 2 < r.size() && r[size_t(found) + 1] == '.' && r[size_t(found) + 2] == '.';
        // Without such a separator only the ".." goes: "a/../b" gives "a/b". In "../../../x"
        // leadingDots holds and all three stay.
        if (found >= 0 && !prevIsDots)
          r.resize(size_t(found));
        else if (!leadingDots)
          r.resize(compStart >= 1 ? compStart - 1 : 0);
        r.push_back('/');
        compStart = r.size();
        continue;
      }
      // An empty component lands here too, so a leading "//" survives; other runs must have been
      // shrunk by the caller.
      r.push_back('/');
      compStart = r.size();
      continue;
    }
    if (ch != '.') leadingDots = false;
    r.push_back(ch);
  }
  const size_t n = before.size();
  if (n > 3 && before.compare(n - 3, 3, "/..") == 0)
    r.resize(r.size() >= 3 ? r.size() - 3 : 0);
  else if (n > 3 && before.compare(n - 2, 2, "/.") == 0)
    r.resize(r.size() >= 2 ? r.size() - 2 : 0);
  s.swap(r);
}

std::string normalized(const char *path) {
  std::string r;
  if (!path || !*path) return r;
  size_t i = 0;
  if (isSep(path[0]) && isSep(path[1])) {
    r = "//";
    i = 2;
  }
  while (path[i]) {
    if (isSep(path[i])) {
      r.push_back('/');
      while (isSep(path[i])) ++i;
    } else {
      r.push_back(path[i++]);
    }
  }
  collapseDots(r);
  return r;
}

std::string fileNameOf(const std::string &p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Shrinks runs of `sep` from the second character on (a leading pair stays).
int shrinkRuns(char *path, char sep) {
  if (!path[0]) return 0;
  int removed = 0;
  char *w = path + 1;
  // Reading r[-1] is sound although the text is rewritten in place, because w never passes r.
  // "///a" becomes "//a" and 1 is returned.
  for (const char *r = path + 1; *r; ++r) {
    if (*r == sep && r[-1] == sep && r - 1 != path) {
      ++removed;
      continue;
    }
    *w++ = *r;
  }
  *w = 0;
  return removed;
}

} // namespace

FILE *fopenUtf8(const char *name, const char *mode) {
  if (!name || !mode || !*name) {
    errno = ENOENT;
    return nullptr;
  }
  FILE *f = std::fopen(name, mode);
  if (!f) return nullptr;
  struct stat st;
  // Opening a folder for reading can succeed, so the open stream itself is examined. errno is set
  // after fclose, which may change it.
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    errno = EISDIR;
    return nullptr;
  }
  return f;
}

int64_t getFileSize64(const char *name) {
  struct stat st;
  if (!name || stat(name, &st) != 0) return -1;
  return int64_t(st.st_size);
}

// A result of 0 can mean an empty file or a failure; getFileSize64 tells them apart.
int getFileSize(const char *name) {
  const int64_t size = getFileSize64(name);
  if (size < 0) return 0;
  return size > INT_MAX ? INT_MAX : int(size);
}

time_t getFileModificationTime(const char *name) {
  struct stat st;
  if (!name || stat(name, &st) != 0) return 0;
  return st.st_mtime;
}

time_t getFileAccessTime(const char *name) {
  struct stat st;
  if (!name || stat(name, &st) != 0) return 0;
  return st.st_atime;
}

bool setFileModificationTime(const char *name, time_t t) {
  if (!name || !*name) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = t;
  times[1].tv_nsec = 0;
  return utimensat(AT_FDCWD, name, times, 0) == 0;
}

bool fileExists(const char *name) {
  struct stat st;
  return name && *name && stat(name, &st) == 0;
}

int createDirectory(const char *name) {
  if (!name || !*name) return 0;
  if (mkdir(name, 0777) == 0) return 1;
  return errno == EEXIST ? 1 : 0;
}

void getCurrentDirectory(CharString &out) {
  // Given a null buffer, getcwd allocates the text itself, hence the free below.
  char *cwd = getcwd(nullptr, 0);
  if (!cwd) {
    out = static_cast<const char *>(nullptr);
    return;
  }
  out = cwd;
  std::free(cwd);
}

void makeTempFileName(CharString &out, const char *prefix, const char *suffix) {
  std::string name = prefix ? prefix : "";
  name += "XXXXXX";
  const std::string tail = suffix ? suffix : "";
  name += tail;
  std::string buf = name; // mkstemps writes into its argument
  // mkstemps needs the six X directly before the suffix and is told the suffix length, 4 for
  // ".txt". The file stays on disk after close, and removing it is up to the caller.
  const int fd = mkstemps(buf.data(), int(tail.size()));
  if (fd < 0) {
    out = static_cast<const char *>(nullptr);
    return;
  }
  close(fd);
  out = buf.c_str();
}

void normalizePath(CharString &out, const char *path) { assignResult(out, normalized(path)); }

void getFileName(CharString &out, const char *path) { assignResult(out, fileNameOf(normalized(path))); }

void getDirectory(CharString &out, const char *path) {
  const std::string p = normalized(path);
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0)
    assignResult(out, std::string());
  else
    assignResult(out, p.substr(0, slash));
}

void getExtension(CharString &out, const char *path) {
  const std::string name = fileNameOf(normalized(path));
  // Only the file name is searched, so "a.b/c" has no extension, while ".rc" gives "rc".
  const size_t dot = name.rfind('.');
  assignResult(out, dot == std::string::npos ? std::string() : name.substr(dot + 1));
}

void makeAbsolutePath(CharString &out, const char *base, const char *path) {
  if (!base || !*base) {
    normalizePath(out, path);
    return;
  }
  if (!path || !*path) {
    normalizePath(out, base);
    return;
  }
  std::string p = normalized(path);
  if (isAbsolutePath(p.c_str())) {
    assignResult(out, p);
    return;
  }
  std::string joined = normalized(base);
  joined += '/';
  joined += p;
  // A second pass, since ".." at the start of p can only be resolved once base stands before it:
  // "/a/b" with "../c" gives "/a/c".
  collapseDots(joined);
  assignResult(out, joined);
}

bool pathsEqual(const char *a, const char *b) {
  if (!a || !b) return !a && !b;
  if (!*a || !*b) return !*a && !*b;
  const std::string na = normalized(a), nb = normalized(b);
  // A trailing separator survives normalising, so "a/" and "a" differ.
  if (na.size() != nb.size()) return false;
  for (size_t i = 0; i < na.size(); ++i)
    if (lowerAscii(na[i]) != lowerAscii(nb[i])) return false;
  return true;
}

bool isAbsolutePath(const char *path) { return path && isSep(path[0]); }

bool isRelativePath(const char *path) { return !isAbsolutePath(path); }

int unifyPathSeparators(char *path, char sep) {
  if (!path || !*path) return 0;
  if (!sep) sep = '/';
  int changed = 0;
  for (char *p = path; *p; ++p) {
    if (isSep(*p) && *p != sep) {
      *p = sep;
      ++changed;
    }
  }
  // A character can count twice: two backslashes between names count 2 as changed and 1 more as
  // removed.
  return changed + shrinkRuns(path, sep);
}

int cleanPath(char *path) {
  if (!path || !*path) return 0;
  int count = trimSpaces(path);
  count += unifyPathSeparators(path, '/');
  // Scanning from the end, the blanks that stand directly before a separator go.
  const int squeezed = squeezeChars(path, '/', " \t\n\v\f\r", 1);
  if (squeezed > 0) count += squeezed;
  // Dropping blanks can bring separators together, as "a/ /b" turns into "a//b", so runs are
  // shrunk once more.
  count += unifyPathSeparators(path, '/');
  return count;
}

} // namespace KUtils
