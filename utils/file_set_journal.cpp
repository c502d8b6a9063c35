#include "utils/file_set_journal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "utils/debug_output.h"
#include "utils/file_replacement.h"
#include "utils/pending_writes.h"
#include "utils/program_options.h"
#include "utils/save_leftovers.h"

namespace KUtils {

namespace {

// The first line, then the direction of the writer at a fixed place: 'F' while it puts
// the set in place, 'B' once it puts the old files back. Then every entry as fields
// ended by a zero byte (no file name holds one): target, temporary, kept, the two ways
// ('C' copy, 'R' rename; 'C' copy, 'L' link), the device and inode of the temporary.
// The last field is kEnd.
constexpr char kMagic[] = "kelo file set 1\n";
constexpr size_t kDirectionAt = sizeof kMagic - 1;
constexpr char kForward = 'F';
constexpr char kBack = 'B';
constexpr char kEnd[] = "end";
constexpr int kEntryFields = 6;

struct JournalEntry {
  FileSetEntry file;
  FileIdentity written; // the temporary's, which a rename carries to the target
};

std::string baseName(const std::string &name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string folderName(const std::string &name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// A save's temporary of target: in its folder, named after it ("o.exr.Ab12Cd.part", the
// name cut where a long one would not fit). The old content kept aside has no identity in
// the journal to check it by: one that names any other file (a journal unpacked from an
// archive, written by hand) would move a file of its choosing over a target of its choosing.
bool isTemporaryOf(const std::string &name, const std::string &target) {
  constexpr size_t kEnding = sizeof ".XXXXXX.part" - 1;
  const std::string base = baseName(name), targetBase = baseName(target);
  if (folderName(name) != folderName(target) || base.size() <= kEnding || !isSaveTemporaryName(base.c_str()))
    return false;
  const size_t stem = base.size() - kEnding;
  return stem <= targetBase.size() && base.compare(0, stem, targetBase, 0, stem) == 0;
}

// A writer names the target it resolved, never a link: content copied into a link would
// land wherever the link points.
bool isLink(const std::string &name) {
  struct stat st {};
  return lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool readNumber(const std::string &text, long long *out) {
  return readIntegerValue(text.c_str(), LLONG_MIN, LLONG_MAX, out) == ValueReading::Taken;
}

// The entries of a journal's content (after the direction); false when it is no whole
// journal, or names anything but save temporaries for the new and the old content.
bool parseEntries(const std::string &content, std::vector<JournalEntry> &entries) {
  std::vector<std::string> fields;
  size_t at = kDirectionAt + 2;
  if (content.size() < at || content[kDirectionAt + 1] != '\n') return false;
  while (at < content.size()) {
    const size_t end = content.find('\0', at);
    if (end == std::string::npos) return false;
    fields.push_back(content.substr(at, end - at));
    at = end + 1;
  }
  if (fields.empty() || fields.back() != kEnd || (fields.size() - 1) % kEntryFields != 0) return false;
  for (size_t i = 0; i + 1 < fields.size(); i += kEntryFields) {
    JournalEntry e;
    e.file.target = fields[i];
    e.file.temporary = fields[i + 1];
    e.file.kept = fields[i + 2];
    const std::string &ways = fields[i + 3];
    long long device = 0, inode = 0;
    // The new content is known by its identity; it may wait in the private temporary folder.
    if (e.file.target.empty() || baseName(e.file.target).empty() ||
        !isSaveTemporaryName(baseName(e.file.temporary).c_str()) ||
        (!e.file.kept.empty() && !isTemporaryOf(e.file.kept, e.file.target)) || ways.size() != 2 ||
        (ways[0] != 'C' && ways[0] != 'R') || (ways[1] != 'C' && ways[1] != 'L') ||
        !readNumber(fields[i + 4], &device) || !readNumber(fields[i + 5], &inode))
      return false;
    e.file.copyInPlace = ways[0] == 'C';
    e.file.keptIsCopy = ways[1] == 'C';
    e.written.device = static_cast<dev_t>(device);
    e.written.inode = static_cast<ino_t>(inode);
    entries.push_back(std::move(e));
  }
  return true;
}

// The file at name without following a link: the temporaries and kept files are never links.
bool isFile(const std::string &name, const FileIdentity *identity = nullptr) {
  struct stat st {};
  if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !identity || (st.st_dev == identity->device && st.st_ino == identity->inode);
}

int removeName(const std::string &name) {
  if (name.empty() || ::unlink(name.c_str()) == 0 || errno == ENOENT) return 0;
  return errno ? errno : EIO;
}

// The new content in the target's place: a temporary still there was not yet put in place
// (a rename takes its name away; a copy removes it only once done).
int rollForward(const JournalEntry &e) {
  int rc = 0;
  // A copy under way takes the temporary to the name that says so, and the copy is done
  // only once that file is gone.
  FileIdentity target;
  const std::string copying = e.file.copyInPlace && identifyFile(e.file.target.c_str(), target)
                                  ? saveCopyingName(e.file.temporary, target.inode)
                                  : std::string();
  if (!copying.empty() && isFile(copying, &e.written)) {
    if (isLink(e.file.target)) return EINVAL;
    rc = copyFileReplacing(copying.c_str(), e.file.target.c_str());
    if (rc == 0) rc = removeName(copying);
  } else if (isFile(e.file.temporary, &e.written)) {
    if (e.file.copyInPlace) {
      if (isLink(e.file.target)) return EINVAL;
      rc = copyFileReplacing(e.file.temporary.c_str(), e.file.target.c_str());
      if (rc == 0) rc = removeName(e.file.temporary);
    } else if (::rename(e.file.temporary.c_str(), e.file.target.c_str()) != 0) {
      rc = errno ? errno : EIO;
    }
  }
  if (rc == 0) rc = removeName(e.file.kept);
  return rc;
}

// The old content back in the target's place, or the new file removed where there was none.
int rollBack(const JournalEntry &e) {
  int rc = 0;
  if (!e.file.kept.empty()) {
    if (isFile(e.file.kept)) {
      // A second name of the old file taken back; when the target still is that file, the
      // rename changes nothing and the second name goes below.
      if (e.file.keptIsCopy && isLink(e.file.target))
        return EINVAL;
      else if (e.file.keptIsCopy)
        rc = copyFileReplacing(e.file.kept.c_str(), e.file.target.c_str());
      else if (::rename(e.file.kept.c_str(), e.file.target.c_str()) != 0)
        rc = errno ? errno : EIO;
    }
    if (rc == 0) rc = removeName(e.file.kept);
  } else {
    FileIdentity now;
    if (identifyFile(e.file.target.c_str(), now) && now == e.written) rc = removeName(e.file.target);
  }
  if (rc == 0 && isFile(e.file.temporary, &e.written)) rc = removeName(e.file.temporary);
  return rc;
}

int readAll(int fd, std::string &content) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno ? errno : EIO;
    if (n == 0) return 0;
    content.append(buffer, size_t(n));
  }
}

int writeAll(int fd, const std::string &content) {
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 && errno ? errno : ENOSPC;
    done += size_t(n);
  }
  return 0;
}

int flushed(int fd) { return fsync(fd) == 0 || errno == EINVAL || errno == EROFS ? 0 : (errno ? errno : EIO); }

} // namespace

int recoverFileSet(const std::string &name, bool *finished) {
  if (finished) *finished = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A name too long for the folder names no journal either.
    if (fd < 0) return errno == ENOENT || errno == ENAMETOOLONG ? 0 : (errno ? errno : EIO);
    struct stat held {};
    if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != geteuid()) {
      ::close(fd);
      return EINVAL;
    }
    // A live writer holds its journal only while it puts its set in place.
    if (!waitForSaveTemporary(fd)) {
      const int rc = errno ? errno : EIO;
      ::close(fd);
      return rc;
    }
    // Its writer may have removed it meanwhile, and another one made a journal of its own.
    struct stat now {};
    if (lstat(name.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
      ::close(fd);
      continue;
    }
    std::string content;
    int rc = readAll(fd, content);
    std::vector<JournalEntry> entries;
    if (rc == 0 && (content.compare(0, kDirectionAt, kMagic) != 0 || content.size() <= kDirectionAt ||
                    !parseEntries(content, entries)))
      rc = EINVAL;
    const bool back = rc == 0 && content[kDirectionAt] == kBack;
    if (rc == 0 && !back && content[kDirectionAt] != kForward) rc = EINVAL;
    for (const JournalEntry &e : entries) {
      if (rc != 0) break;
      rc = back ? rollBack(e) : rollForward(e);
    }
    // Gone only once every entry is done: a step that failed is tried again next time.
    if (rc == 0) rc = removeName(name);
    ::close(fd);
    if (rc == 0) {
      debugPrintf("[FileSet] %s: the set of %zu files left by a killed writer finished %s\n", name.c_str(),
                  entries.size(), back ? "back" : "forward");
      if (finished) *finished = true;
    }
    return rc;
  }
  return EAGAIN;
}

FileSetJournal::~FileSetJournal() { end(); }

namespace {

// The journal written at held takes its name, never over another writer's journal: one
// left by a killed writer is finished first. 0 or the errno value.
int placeJournal(const std::string &held, const std::string &name) {
  int rc = 0;
  for (int attempt = 0; rc == 0; ++attempt) {
    if (renameat2(AT_FDCWD, held.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) break;
    rc = errno ? errno : EIO;
    if (rc == EINVAL || rc == ENOSYS) {
      // A file system without the flag: a second name made only where none is.
      rc = ::link(held.c_str(), name.c_str()) == 0 ? 0 : (errno ? errno : EIO);
      if (rc == 0) {
        ::unlink(held.c_str());
        break;
      }
    }
    if (rc != EEXIST || attempt == 3) break;
    rc = recoverFileSet(name);
  }
  return rc;
}

} // namespace

int FileSetJournal::begin(const std::string &name, const std::vector<FileSetEntry> &entries) {
  end();
  std::string content(kMagic);
  content += kForward;
  content += '\n';
  for (const FileSetEntry &e : entries) {
    struct stat st {};
    if (lstat(e.temporary.c_str(), &st) != 0) return errno ? errno : EIO;
    const std::string fields[kEntryFields] = {e.target,
                                              e.temporary,
                                              e.kept,
                                              std::string(1, e.copyInPlace ? 'C' : 'R') + (e.keptIsCopy ? 'C' : 'L'),
                                              std::to_string(static_cast<long long>(st.st_dev)),
                                              std::to_string(static_cast<long long>(st.st_ino))};
    for (const std::string &field : fields) content.append(field).push_back('\0');
  }
  content.append(kEnd).push_back('\0');

  // Should the folder refuse their removal once the set is whole, the files named here keep
  // their content: the journal may stay with them, and its recovery read them.
  for (const FileSetEntry &e : entries) {
    keepPendingContent(e.temporary);
    if (!e.kept.empty()) keepPendingContent(e.kept);
  }
  std::string held;
  int rc = createPendingTemporary(held, name + ".", ".part");
  if (rc != 0) return rc;
  // Written through a descriptor of its own; the lock stays with the entry's.
  const int fd = ::open(held.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  rc = fd < 0 ? (errno ? errno : EIO) : writeAll(fd, content);
  if (rc == 0) rc = flushed(fd);
  if (fd >= 0) ::close(fd);
  // Running out of memory in the recovery of a journal found in the way is a failure like
  // any other: the journal made here goes. The names kept for its end are copied first: once
  // in place, the journal is this object's to remove without another allocation.
  std::string placedName, placedHeld;
  if (rc == 0) {
    try {
      placedName = name;
      placedHeld = held;
      rc = placeJournal(held, name);
    } catch (const std::bad_alloc &) {
      rc = ENOMEM;
    }
  }
  if (rc != 0) {
    removePendingFile(held);
    return rc;
  }
  name_.swap(placedName);
  held_.swap(placedHeld);
  return 0;
}

int FileSetJournal::turnBack() {
  if (name_.empty()) return 0;
  const int fd = ::open(name_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno ? errno : EIO;
  int rc = pwrite(fd, &kBack, 1, kDirectionAt) == 1 ? 0 : (errno ? errno : EIO);
  if (rc == 0) rc = flushed(fd);
  ::close(fd);
  return rc;
}

void FileSetJournal::end() {
  if (name_.empty()) return;
  // The lock goes with the entry, after the name: a recovery that waited finds nothing. A
  // folder that refuses the removal for a moment keeps the journal held until it goes.
  removePendingFile(name_, held_);
  name_.clear();
  held_.clear();
}

void FileSetJournal::leave() {
  if (name_.empty()) return;
  // The lock goes: the next writer or reader of the set finishes it from the journal.
  forgetPendingFile(held_);
  name_.clear();
  held_.clear();
}

} // namespace KUtils
