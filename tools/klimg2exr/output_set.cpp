#include "tools/klimg2exr/output_set.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "imagefiles/exr_streams.h"
#include "tools/klimg2exr/exr_converter_output.h"
#include "utils/file_replacement.h"
#include "utils/file_set_journal.h"
#include "utils/pending_writes.h"

namespace Klimg2Exr {

namespace {

struct SetEntry {
  ExrConverterOutput *output = nullptr;
  std::string target;
  // Where the old file is kept while the set is put in place (empty: there was none).
  std::string kept;
  // The old file was copied, not linked: its target is replaced in place.
  bool copied = false;
  bool committed = false;
};

// A second name for the old file of the entry, entered for removal at the end of the
// process. A file of this user with no other link is replaced by a rename, so a link
// keeps its old content; any other is written in place and is copied instead.
int keepOldFile(SetEntry &e) {
  struct stat st {};
  if (stat(e.target.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  e.copied = st.st_nlink > 1 || st.st_uid != geteuid();
  // Held like every temporary of a save, so that a later save removes it only when this
  // process was killed before it could.
  if (!e.copied) {
    const int rc =
        KUtils::createPendingLink(e.kept, KUtils::saveTemporaryPrefix(e.target) + ".", ".part", e.target.c_str());
    if (rc != EAGAIN) return rc;
    e.copied = true; // another process keeps the old file aside through a link of its own
  }
  return KUtils::createPendingCopy(e.kept, KUtils::saveTemporaryPrefix(e.target) + ".", ".part", e.target.c_str());
}

// The old file back in the target's place, or the target removed when it had none; false
// when that was refused (a folder whose permissions were taken away meanwhile).
bool restore(const SetEntry &e) {
  if (e.kept.empty()) return ::unlink(e.target.c_str()) == 0 || errno == ENOENT;
  if (e.copied) return KUtils::copyFileReplacing(e.kept.c_str(), e.target.c_str()) == 0;
  return ::rename(e.kept.c_str(), e.target.c_str()) == 0;
}

// The old files kept aside removed, once the set is whole; one that its folder does not let
// go at the moment goes as soon as it does.
void dropKept(std::vector<SetEntry> &entries) {
  for (SetEntry &e : entries)
    if (!e.kept.empty()) KUtils::removePendingFile(e.kept);
}

// The old files kept aside let go, for the recovery from the journal to put them back.
void leaveKept(std::vector<SetEntry> &entries) {
  for (SetEntry &e : entries)
    if (!e.kept.empty()) KUtils::forgetPendingFile(e.kept);
}

} // namespace

int commitOutputSet(const std::vector<ExrConverterOutput *> &outputs, const std::string &journalName,
                    std::string *failedName) {
  std::vector<SetEntry> entries(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    entries[i].output = outputs[i];
    const KUtils::FileReplacement *replacement = outputs[i]->fileReplacement();
    entries[i].target = replacement ? replacement->target() : std::string();
  }
  // Everything that takes time (the data flushed to the disk) comes before the first
  // file is put in place: from there to the last, only renames.
  for (SetEntry &e : entries) {
    const int rc = e.output->seal();
    if (rc != 0) {
      if (failedName) *failedName = e.target;
      return rc;
    }
  }
  // What the journal names, gathered before anything is put in place: running out of memory
  // on the way is a failure like any other, and leaves none of the old files kept aside.
  std::vector<KUtils::FileSetEntry> files;
  for (SetEntry &e : entries) {
    int rc = 0;
    try {
      rc = keepOldFile(e);
      const KUtils::FileReplacement *replacement = e.output->fileReplacement();
      if (rc == 0 && replacement && !journalName.empty())
        files.push_back({e.target, replacement->temporary(), replacement->copiesInPlace(), e.kept, e.copied});
    } catch (const std::bad_alloc &) {
      rc = ENOMEM;
    }
    if (rc != 0) {
      if (failedName) *failedName = e.target;
      dropKept(entries);
      return rc;
    }
  }
  int result = 0;
  bool whole = true;
  {
    // From the first file put in place to the last (or to the last one put back), an
    // ending signal waits: the set is never left part old, part new.
    KUtils::EndingHold hold;
    // A kill nothing holds back: the journal lets the next run finish the set.
    KUtils::FileSetJournal journal;
    if (!journalName.empty()) {
      int rc = 0;
      try {
        rc = journal.begin(journalName, files);
      } catch (const std::bad_alloc &) {
        rc = ENOMEM;
      }
      // A folder that takes no new file takes no journal either; its files are copied
      // into place as before, without one.
      if (rc != 0 && rc != EACCES && rc != EPERM) {
        if (failedName) *failedName = journalName;
        dropKept(entries);
        return rc;
      }
    }
    for (SetEntry &e : entries) {
      e.output->commit();
      if (e.output->error == 0) {
        e.committed = true;
        continue;
      }
      result = e.output->commitCode() ? e.output->commitCode() : EIO;
      if (failedName) *failedName = e.target;
      // Killed while the old files go back, the next run goes on putting them back.
      journal.turnBack();
      for (SetEntry &done : entries)
        if (done.committed && !restore(done)) whole = false;
      break;
    }
    // An old file that could not be put back stays aside with the journal, which the next
    // writer or reader of the set finishes from; the set is whole again otherwise.
    if (whole || !journal.active()) {
      journal.end();
      dropKept(entries);
    } else {
      journal.leave();
      leaveKept(entries);
    }
  }
  return result;
}

} // namespace Klimg2Exr
