/*
 * Delivers the characters of nested source files from a stack whose top is the file being read. A
 * directive found at the start of a line is run at once: an include pushes a file, which is opened
 * only when its first character is wanted, and a time directive changes the current time. At the
 * end of an included file its stream moves to the kept ones and reading goes on in the file below.
 * Line, position and buffer belong to each file, while the line-start flag and the times are
 * shared by the whole stack. Kept streams are destroyed only by closeAll, so locations that point
 * into them hold until then.
 */
#include "scenelang/preprocessor.h"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "scenelang/pz_file_stream.h"
#include "scenelang/scene_exceptions.h"
#include "utils/file_names.h"
#include "utils/file_replacement.h"
#include "utils/file_stream.h"
#include "utils/path_utils.h"

namespace KUtils {

namespace {

bool switchIsOne(const char *name) {
  const char *value = std::getenv(name);
  return value && strcmp(value, "1") == 0;
}

bool missingIncludeIsWarning() {
  static bool on = false;
  static std::once_flag once;
  std::call_once(once, [] { on = switchIsOne("KELO_NO_ERROR_ON_MISSING_INCLUDE"); });
  return on;
}

bool chdirOnInclude() {
  static bool on = false;
  static std::once_flag once;
  std::call_once(once, [] { on = switchIsOne("KELO_CHDIR_ON_INCLUDE"); });
  return on;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Names written on Windows with a drive letter ("C:\lib\a.klscene") are absolute there;
// here they name nothing, so the include search goes straight to their last element.
bool hasDriveLetter(const char *name) {
  // Each test runs only when the one before it held, so a short name is not read past its end.
  // "C:a", without a separator, does not count.
  return ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':' &&
         isSeparator(name[2]);
}

// 0 when path is a regular file that opens for reading, else why not (ENOENT when nothing is
// there). Only a regular file is opened: a pipe would hold the open until a writer came.
int openForReading(const std::string &path) {
  int fd = -1;
  const int code = openRegularInput(path.c_str(), fd);
  // Only the answer is wanted here; the file's stream opens it again when reading starts.
  if (fd >= 0) close(fd);
  return code;
}

// The key under which an opened file is remembered: its canonical path, so that one file
// reached by two names (a search folder, a symbolic link, "..") is the same file.
std::string canonicalKey(const std::string &path) {
  char *real = realpath(path.c_str(), nullptr);
  // A path that leads to nothing has no canonical form and serves as its own key.
  if (!real) return path;
  std::string key(real);
  free(real);
  return key;
}

std::string currentDirectoryText() {
  CharString cwd;
  getCurrentDirectory(cwd);
  return cwd.ptr() ? cwd.ptr() : "";
}

// "%f" of the C library in the C locale, whatever locale the process runs in.
bool parseFloat(const char *text, float &value) {
  // Made on the first call and kept for the life of the process.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  char *end = nullptr;
  value = strtof_l(text, &end, cLocale);
  // Fails only when no number was read at all; text after the number is ignored, so "1.5 x" gives
  // 1.5.
  return end != text;
}

CharString quoted(const char *before, const char *name, const char *after) {
  CharString text(before);
  text += name;
  text += after;
  return text;
}

} // namespace

Preprocessor::~Preprocessor() { closeAll(); }

void Preprocessor::addIncludePaths(const char *text) {
  if (!text || !*text) return;
  std::string entry;
  // "a;;b;" gives three entries: "a", an empty one and "b". Characters past the length limit are
  // dropped up to the next ";".
  for (const char *p = text; *p; ++p) {
    if (*p == ';') {
      includePaths_.push_back(entry);
      entry.clear();
    } else if (entry.size() < size_t(kMaxIncludePathLength)) {
      entry += *p;
    }
  }
  if (!entry.empty()) includePaths_.push_back(entry);
}

bool Preprocessor::begin(const char *fileName, ProgressCallback *progress) {
  progress_ = progress;
  // Must come before openFile, which may already move the current directory to the main file's
  // folder.
  if (chdirOnInclude()) savedDirectory_ = currentDirectoryText();
  return openFile(fileName, 0);
}

void Preprocessor::restoreDirectory() {
  // Forgotten only once the change succeeded, so a later call can try again.
  if (!savedDirectory_.empty() && chdir(savedDirectory_.c_str()) == 0) savedDirectory_.clear();
}

int Preprocessor::includeDepth() const {
  int depth = 0;
  // The main file has include 0 and each included file 1, so a main file with two nested includes
  // gives a depth of 2.
  for (const auto &file : stack_) depth += file->include;
  return depth;
}

// True with the resolved name for a file to be read, false for one this run has already opened,
// and an exception when nothing usable is found. The name is tried as it stands first; an include
// is then looked for in the search list, and last in the including file's folder.
bool Preprocessor::findFile(const char *name, bool search, CharString &resolved) {
  // Includes are found from the including file's folder; the main file of a run from the
  // current directory.
  std::string base;
  if (search && top())
    base = top()->folder.ptr() ? top()->folder.ptr() : "";
  else
    base = currentDirectoryText();

  const bool drive = hasDriveLetter(name);
  const bool absolute = drive || isSeparator(name[0]);
  CharString candidateText;
  if (absolute)
    normalizePath(candidateText, name);
  else
    makeAbsolutePath(candidateText, base.c_str(), name);
  const std::string candidate = candidateText.ptr() ? candidateText.ptr() : "";

  // A file already opened ends the matter here, before the search list could lead to another file
  // of the same name.
  if (included_.count(canonicalKey(candidate))) return false;

  std::string found;
  // The first name that leads to something decides: a folder, pipe or device there is
  // refused with its reason, not taken for a missing file nor searched past.
  std::string refused;
  int refusal = 0;
  auto tryPath = [&](const std::string &path) {
    const int code = openForReading(path);
    if (code == 0) found = path;
    if (code != 0 && code != ENOENT && code != ENOTDIR) {
      refused = path;
      refusal = code;
    }
    // Both a file that opens and a refusal end the search; only a name that leads to nothing lets
    // it go on.
    return code == 0 || refusal != 0;
  };
  // Nothing is left to do when the name itself led somewhere. A drive-letter name skips this try,
  // and a main file gets no further one.
  if (!drive && tryPath(candidate)) {
  } else if (search) {
    CharString element;
    if (absolute) getFileName(element, name);
    // An absolute "/lib/a.klscene" is searched for as "a.klscene" alone, while a relative
    // "sub/a.klscene" keeps its folder.
    const std::string tail = absolute ? (element.ptr() ? element.ptr() : "") : std::string(name);
    std::vector<std::string> folders = includePaths_;
    folders.push_back(base);
    for (const std::string &folder : folders) {
      if (tryPath(folder + "/" + tail)) break;
    }
  }
  if (refusal != 0)
    throw InvalidSourceFile(
        quoted("Cannot open file \"", refused.c_str(), ("\": " + fileOpenErrorText(refusal)).c_str()), true);
  if (found.empty()) throw InvalidSourceFile(quoted("No file \"", candidate.c_str(), "\" exists"));

  const std::string key = canonicalKey(found);
  // Checked again, since the search may have reached an opened file under another path.
  if (included_.count(key)) return false;
  // Recorded before any of its text is read, so a file that includes itself, directly or through
  // others, is passed over.
  included_.insert(key);
  normalizePath(resolved, found.c_str());
  return true;
}

// False, with error_ filled, when the file is not found or is refused. True does not mean that a
// file was pushed: one already opened in this run is passed over with success.
bool Preprocessor::openFile(const char *name, int include) {
  if (!name) name = "";
  CharString resolved;
  try {
    if (!findFile(name, include != 0, resolved)) return true;
  } catch (const InvalidSourceFile &e) {
    error_.setMessage(e.message());
    error_.setFileName(CharString(name));
    error_.setLine(currentLine());
    return false;
  }

  auto file = std::make_unique<SourceFile>();
  file->fullName = resolved;
  getDirectory(file->folder, resolved.ptr());
  file->include = include;
  // The time in force at the directive; openStream makes it the current time when the included
  // text begins.
  file->timeAtInclude = currentTime_;
  if (isPZFileStream(resolved.ptr()))
    file->stream = std::make_unique<PZFileStream>();
  else
    file->stream = std::make_unique<PFileStream>();
  // Both kinds of stream are set up through PFileStream. This only names the file; openStream
  // opens it.
  static_cast<PFileStream *>(file->stream.get())
      ->setFile(resolved.ptr(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, KFILE_OPEN_EXISTING);
  // Kept apart from the stack, so the name can still be found after the file has been popped.
  streamNames_[file->stream.get()] = resolved;
  stack_.push_back(std::move(file));
  atLineStart_ = 1;

  if (chdirOnInclude()) {
    char folder[1024];
    if (changeDirToFile(resolved.ptr(), folder, sizeof folder) && progress_)
      progress_->info("Current directory changed to \"%s\"", folder);
  }
  return true;
}

// Runs at the first read of a file rather than when it is pushed, so a failure to open surfaces
// from the read.
void Preprocessor::openStream(SourceFile &file) {
  if (file.stream->open() != 0) throw InvalidSourceFile(quoted("Cannot open file \"", file.fullName.ptr(), "\""), true);
  file.opened = 1;
  if (file.include) {
    previousTime_ = currentTime_;
    currentTime_ = file.timeAtInclude;
  }
  file.size = file.stream->size();
  file.capacity = SourceFile::kBufferSize;
  // A small file gets a buffer of its size plus one, but at least 4096 bytes: 10000 bytes take
  // 10001, and 100 take 4096. Larger files, and a negative size, use the full buffer size.
  if (file.size >= 0 && file.size < SourceFile::kBufferSize)
    file.capacity = std::max<int32_t>(int32_t(file.size) + 1, 4096);
  file.buffer.reset(new uint8_t[size_t(file.capacity)]);
  if (progress_) {
    progress_->setTask(file.fullName.ptr());
    progress_->beginProgress();
    progress_->setTotal(int(file.size >> 10));
  }
  if (file.size > 2) {
    int got = 0;
    if (file.stream->read(file.buffer.get(), 3, &got) != 0)
      throw InvalidSourceFile(quoted("Cannot read from file \"", file.fullName.ptr(), "\""), true);
    // A UTF-8 byte order mark is not delivered, but position still counts its three bytes, so
    // offsets stay true to the file. With fill and readIndex equal, the next read refills the
    // buffer.
    if (got == 3 && file.buffer[0] == 0xEF && file.buffer[1] == 0xBB && file.buffer[2] == 0xBF) {
      file.fill = 3;
      file.readIndex = 3;
      file.position = 3;
    } else {
      file.stream->seek(0);
    }
  }
}

void Preprocessor::refill(SourceFile &file) {
  int got = 0;
  // A read that succeeds with no bytes leaves readIndex equal to fill, which readRaw takes as the
  // end of the file.
  if (file.stream->read(file.buffer.get(), file.capacity, &got) != 0)
    throw InvalidSourceFile(quoted("Cannot read from file \"", file.fullName.ptr(), "\""), true);
  file.fill = got;
  file.readIndex = 0;
}

void Preprocessor::reportPosition(SourceFile &file) {
  // Reports only when a KiB is completed: position 1024 does, 1025 does not. The inline path of
  // getChar leaves that byte to the slow path so that it passes here.
  if (progress_ && (file.position >> 10) != ((file.position - 1) >> 10))
    progress_->setProgress(int(file.position >> 10));
}

int Preprocessor::readRaw() {
  SourceFile *file = top();
  if (!file) return -1;
  if (!file->opened) openStream(*file);
  if (file->readIndex == file->fill) refill(*file);
  if (file->readIndex >= file->fill) return -1;
  const int c = file->buffer[file->readIndex++];
  ++file->position;
  if (progress_) reportPosition(*file);
  return c;
}

// Ends the top file and resumes the one below. The stream object is kept, not destroyed, because
// locations taken while reading refer to it.
void Preprocessor::popIncluded() {
  std::unique_ptr<SourceFile> file = std::move(stack_.back());
  stack_.pop_back();
  // Its text is read: the descriptor goes until a later read of an encoded list needs it.
  if (file->stream->isOpen()) {
    // Readers of encoded lists move kept streams under this lock, so the close and its record in
    // closedKept_ are made as one step.
    lock_.enter();
    file->stream->close();
    closedKept_.insert(file->stream.get());
    lock_.leave();
  }
  kept_.push_back(std::move(file->stream));
  // The directive consumed its line's end, or stopped just before it, so the including file
  // resumes as at the start of a line.
  atLineStart_ = 1;
  SourceFile *now = top();
  if (progress_ && now) {
    progress_->setTask(now->fullName.ptr());
    progress_->beginProgress();
    progress_->setTotal(int(now->size >> 10));
    progress_->setProgress(int(now->position >> 10));
  }
}

int Preprocessor::getCharSlow() {
  for (;;) {
    const int c = readRaw();
    if (c == '#' && atLineStart_) {
      std::string text("#");
      int end = 0;
      while (text.size() < size_t(kMaxDirectiveLength)) {
        end = readRaw();
        // With "\r\n" the loop stops at the "\r"; the "\n" is then read as an ordinary character,
        // which counts the line.
        if (end == -1 || end == '\r' || end == '\n') break;
        text += char(end);
      }
      // Counted before the directive runs, while the top is still the file that holds it; an
      // include would put another file there.
      if (end == '\n') ++top()->line;
      runDirective(text);
      continue;
    }
    if (c == -1) {
      SourceFile *file = top();
      if (progress_ && file) progress_->endProgress();
      // The main file stays on the stack at its end, so further calls give -1 again and its name
      // and line can still be asked for.
      if (!file || !file->include) return -1;
      popIncluded();
      continue;
    }
    if (c == '\n') {
      ++top()->line;
      // Blanks leave the flag as it is, so a "#" after leading spaces or tabs still starts a
      // directive.
      atLineStart_ = 1;
    } else if (c != ' ' && c != '\t') {
      atLineStart_ = 0;
    }
    return c;
  }
}

void Preprocessor::runDirective(const std::string &text) {
  const char *p = text.c_str() + 1;
  if (strncmp(p, "include", 7) == 0) {
    p += 7;
    while (*p == ' ' || *p == '\t') ++p;
    const char *close = *p == '"' ? strchr(p + 1, '"') : nullptr;
    if (close) {
      const std::string name(p + 1, close);
      // Tested before opening: at a depth of 63 one more include is accepted, at 64 it is refused.
      if (includeDepth() >= kMaxIncludeDepth) throw InvalidSourceFile(CharString("Include nesting too deep"));
      if (!openFile(name.c_str(), 1)) {
        // As a warning, the missing include counts as empty and reading goes on after the
        // directive.
        if (!missingIncludeIsWarning()) throw InvalidSourceFile(error_.message());
        if (progress_) progress_->warning("%s", error_.message().ptr() ? error_.message().ptr() : "");
      }
      return;
    }
  } else if (strncmp(p, "time", 4) == 0) {
    p += 4;
    while (*p == ' ' || *p == '\t') ++p;
    float t = 0.0f;
    // Without a number the times stay as they were and control falls through to the syntax error
    // below, as it does for an include without a closed pair of quotes.
    if (parseFloat(p, t)) {
      previousTime_ = currentTime_;
      currentTime_ = t;
      return;
    }
  }
  throw InvalidSourceFile(quoted("Syntax error in preprocessor directive \"", text.c_str(), "\""));
}

// Passes over characters without running directives or counting lines in them, so the caller must
// know what the text holds.
void Preprocessor::skip(int64_t n) {
  SourceFile *file = top();
  if (!file || n <= 0) return;
  file->position += n;
  if (int64_t(file->readIndex) + n < file->fill) {
    file->readIndex += int32_t(n);
    return;
  }
  // The stream already stands at the end of the buffer, so only the rest is sought. With readIndex
  // 100, fill 4096 and n 5000, that is 1004 bytes; the emptied buffer is then refilled from there.
  const int64_t beyond = int64_t(file->readIndex) + n - file->fill;
  if (beyond > 0 && file->opened) file->stream->seekCurrent(beyond);
  file->fill = 0;
  file->readIndex = 0;
}

SourceLocation Preprocessor::currentLocation() {
  SourceLocation location;
  if (SourceFile *file = top()) {
    location.preprocessor = this;
    location.stream = file->stream.get();
    // Position counts the characters consumed, so the last one returned lies one before it.
    location.offset = file->position - 1;
  }
  return location;
}

CharString Preprocessor::currentFileName() const { return top() ? top()->fullName : CharString("<nofile>"); }

int Preprocessor::currentLine() const {
  if (!top()) return 0;
  return top()->line > INT_MAX ? INT_MAX : int(top()->line);
}

CharString Preprocessor::currentDirectory() const { return top() ? top()->folder : CharString("<nofile>"); }

CharString Preprocessor::streamFileName(const PStream *stream) const {
  auto it = streamNames_.find(stream);
  return it == streamNames_.end() ? CharString("<nofile>") : it->second;
}

bool Preprocessor::reopen(PStream *stream) {
  if (!stream) return false;
  // A stream that was not closed at the end of its include is not opened here; the answer just
  // says whether it is open.
  if (!closedKept_.count(stream) || stream->isOpen()) return stream->isOpen() != 0;
  if (int(reopened_.size()) >= kMaxReopened) {
    // The one opened longest ago is closed to keep the limit, however recently it was used. It
    // stays in closedKept_, so a later call can open it again.
    PStream *oldest = reopened_.front();
    reopened_.erase(reopened_.begin());
    if (oldest->isOpen()) oldest->close();
  }
  if (stream->open() != 0) return false;
  reopened_.push_back(stream);
  return true;
}

// Files still on the stack, as after an error, join the kept ones so that all are closed in one
// place. The sets and maps keyed by stream are emptied along with the streams, as their pointers
// would otherwise dangle; locations taken earlier must not be used after this.
void Preprocessor::closeAll() {
  while (!stack_.empty()) {
    kept_.push_back(std::move(stack_.back()->stream));
    stack_.pop_back();
  }
  for (auto &stream : kept_) {
    if (stream && stream->isOpen()) stream->close();
  }
  kept_.clear();
  closedKept_.clear();
  reopened_.clear();
  streamNames_.clear();
  included_.clear();
}

} // namespace KUtils
