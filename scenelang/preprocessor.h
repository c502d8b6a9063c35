#pragma once

// Turns a scene file and the files it includes into one stream of characters for the
// tokenizer. Lines whose first non-blank character is "#" are directives, never
// delivered: `#include "name"` reads another file at that point, `#time t` sets the
// time that later parts of the text belong to.
//
// Every file is read through a buffer of its own and opened at most once per run: a file
// is known by its canonical path, so a file reached again through the search list or a
// symbolic link is not read twice, and includes nest at most kMaxIncludeDepth deep. The
// streams of all files of a run are kept until closeAll, so encoded lists can be read
// from them later; readers that do so hold lock() while they move a stream, and call
// reopen first. An include's stream is closed once its text is read (a scene of a
// thousand includes would otherwise hold a descriptor for each), and reopen opens it
// again for a later read, with at most kMaxReopened of them open at once.
//
// Environment switches, each read once per process:
//   KELO_NO_ERROR_ON_MISSING_INCLUDE exactly "1": a missing include is a warning.
//   KELO_CHDIR_ON_INCLUDE exactly "1": the current directory follows every opened file.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "scenelang/error_info.h"
#include "scenelang/source_file.h"
#include "scenelang/source_location.h"
#include "utils/char_string.h"
#include "utils/locks.h"
#include "utils/progress_callback.h"

namespace KUtils {

class Preprocessor {
public:
  static constexpr int kMaxDirectiveLength = 511;
  static constexpr int kMaxIncludePathLength = 511;
  static constexpr int kMaxIncludeDepth = 64;
  static constexpr int kMaxReopened = 16;

  Preprocessor() = default;
  ~Preprocessor();
  Preprocessor(const Preprocessor &) = delete;
  Preprocessor &operator=(const Preprocessor &) = delete;

  // Appends the folders of a ";"-separated list to the include search list: an empty
  // entry between two ";" counts, a trailing one does not; entries keep 511 characters.
  void addIncludePaths(const char *text);
  const std::vector<std::string> &includePaths() const { return includePaths_; }

  // Starts a run on the main file (the progress callback may be null). False, with the
  // error record filled, when the file cannot be found.
  bool begin(const char *fileName, ProgressCallback *progress);

  // The next character (0-255), or -1 at the end of the main file. Throws
  // InvalidSourceFile for a file that cannot be opened or read, an include that cannot
  // be found (unless that is only a warning) and a directive that is not valid.
  int getChar() {
    // The common case inline: a byte in the current buffer that is neither a line feed
    // nor a directive's "#" and does not finish a KiB that progress reports.
    if (!stack_.empty()) {
      SourceFile *file = stack_.back().get();
      if (file->readIndex < file->fill) {
        const int c = file->buffer[file->readIndex];
        if (c != '\n' && !(c == '#' && atLineStart_) && (!progress_ || ((file->position + 1) & 1023) != 0)) {
          ++file->readIndex;
          ++file->position;
          if (c != ' ' && c != '\t') atLineStart_ = 0;
          return c;
        }
      }
    }
    return getCharSlow();
  }
  // Passes over n characters of the current file without looking at them.
  void skip(int64_t n);

  // The location of the character returned last.
  SourceLocation currentLocation();
  CharString currentFileName() const;
  int currentLine() const;
  CharString currentDirectory() const;
  double previousTime() const { return previousTime_; }
  double currentTime() const { return currentTime_; }
  // The full name of the file a stream of this run belongs to; "<nofile>" for others.
  CharString streamFileName(const PStream *stream) const;

  const ErrorInfo &errorInfo() const { return error_; }
  CriticalSection &lock() { return lock_; }
  // Under lock(): the stream of a file of this run open for reading, reopened when its
  // include was read to its end and closed. False when it cannot be opened again.
  bool reopen(PStream *stream);

  // The current directory when the run began, kept while KELO_CHDIR_ON_INCLUDE moves
  // it; restoreDirectory goes back there (the end of a parse run calls it).
  void restoreDirectory();

  // Ends a run: every stream is closed and the set of opened files emptied. The search
  // list and the time values stay.
  void closeAll();

private:
  int getCharSlow();
  bool openFile(const char *name, int include);
  bool findFile(const char *name, bool search, CharString &resolved);
  int readRaw();
  void openStream(SourceFile &file);
  void refill(SourceFile &file);
  void popIncluded();
  void runDirective(const std::string &text);
  void reportPosition(SourceFile &file);
  SourceFile *top() const { return stack_.empty() ? nullptr : stack_.back().get(); }
  int includeDepth() const;

  std::vector<std::unique_ptr<SourceFile>> stack_;
  std::vector<std::unique_ptr<PStream>> kept_;
  std::set<const PStream *> closedKept_; // kept streams closed after their include was read
  std::vector<PStream *> reopened_;      // kept streams open again, oldest first
  std::vector<std::string> includePaths_;
  std::set<std::string> included_; // canonical paths opened since closeAll
  std::map<const PStream *, CharString> streamNames_;
  double previousTime_ = 0.0;
  double currentTime_ = 0.0;
  ProgressCallback *progress_ = nullptr;
  int atLineStart_ = 1;
  ErrorInfo error_;
  CriticalSection lock_;
  std::string savedDirectory_;
};

} // namespace KUtils
