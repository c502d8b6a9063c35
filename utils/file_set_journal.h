#pragma once

// Several files that take the place of their old ones as one save (the files of one
// conversion, one per channel): a process killed outright (SIGKILL, a power cut of the
// process) between the first and the last of them would leave some new and some old.
// Nothing holds that back, so the writer leaves a journal first: a small file beside the
// set, flushed to the disk before the first file is put in place, that names every new
// file waiting under its temporary name, its target, and where the old file is kept. The
// journal goes once the set is whole again. The next writer of the same set (or anyone
// who opens it) finishes the set a killed writer left before anything else: forward, the
// waiting files put in place, when the writer was putting the set in place; back, the old
// files put back, when it had turned back after a failure. Either way the set is wholly
// new or wholly old again, and the journal and the files kept aside are removed.
//
// The journal is held by its writer with the lock of a save's temporary file
// (utils/save_leftovers.h) for as long as it exists: a journal whose lock nobody holds
// has no writer left. Only a journal of this user, naming save temporaries beside their
// targets, is acted on.

#include <string>
#include <vector>

namespace KUtils {

// One file of a set.
struct FileSetEntry {
  // The name that takes the new content.
  std::string target;
  // The whole new content, flushed to the disk (a FileReplacement's sealed temporary).
  std::string temporary;
  // The new content is copied into the target (which keeps its inode) instead of renamed.
  bool copyInPlace = false;
  // The old content kept aside while the set is put in place; empty when there was none.
  std::string kept;
  // The old content kept is a copy (written back by a copy), not a second name.
  bool keptIsCopy = false;
};

// The journal of one writer of a set, removed when it goes out of scope.
class FileSetJournal {
public:
  FileSetJournal() = default;
  ~FileSetJournal();
  FileSetJournal(const FileSetJournal &) = delete;
  FileSetJournal &operator=(const FileSetJournal &) = delete;

  // Writes the journal at name, flushed to the disk, naming every entry (each temporary
  // existing now): it must be there before the first entry is put in place. A journal
  // another writer left is finished first (recoverFileSet). 0 or the errno value; nothing
  // is left at name on failure.
  int begin(const std::string &name, const std::vector<FileSetEntry> &entries);
  // The writer puts the old files back after a failure: a recovery goes back, not forward.
  int turnBack();
  // The set is whole: the journal removed (from then on there is nothing to finish). One
  // that its folder does not let go at the moment is removed as soon as it does
  // (removePendingFile of utils/pending_writes.h).
  void end();
  // The set could not be made whole (an old file that could not be put back): the journal
  // stays, let go, for the next writer or reader of the set to finish it (recoverFileSet).
  void leave();
  // Whether a journal was begun and is neither ended nor left.
  bool active() const { return !name_.empty(); }

private:
  std::string name_;
  std::string held_; // the temporary name under which the journal was made and is locked
};

// Finishes the set a writer killed outright left with its journal at name, as said above;
// nothing when no journal is there, and it waits while a live writer holds one. 0 (with
// *finished true when a set was finished) or the errno value of the first step that
// failed; a journal that is not one (or not of this user) is left and refused (EINVAL).
int recoverFileSet(const std::string &name, bool *finished = nullptr);

} // namespace KUtils
