#pragma once

// The temporary files of saves ("<name>.XXXXXX.part", utils/file_replacement.h) stay
// behind when their writer is killed outright between making one and renaming it. Each
// such file is held by its writer with a lock on an open descriptor for as long as the
// file lives (utils/pending_writes.h keeps that descriptor); the lock goes with the
// process however it ends, so a file whose lock nobody holds has no writer left, and the
// next save to the same target removes it. A temporary whose folder refused its removal
// while its writer lives stays held by that writer, which removes it as soon as the folder
// lets it (removePendingFile of utils/pending_writes.h), and meanwhile empties it and
// leaves it writable by its owner only (kAbandonedTemporaryMode): should the writer end
// first, any later save into the folder removes it.
//
// A save that copies its new content into the target's own bytes (a file with other hard
// links, or attributes a new file cannot keep) first renames its complete, flushed
// temporary to "<name>.XXXXXX.<inode>.copy" (utils/file_replacement.h, isSaveCopyingName),
// still held, and removes it once the copy is on the disk. A writer killed during the copy
// leaves the target torn and that file whole: the next save into the folder copies it into
// the target and removes it, but only a file that this user's save made (a regular file of
// this user, one name, kSaveCopyingMode of utils/file_replacement.h) and only into the
// file of that inode under a name of the folder; any other such file stays, untouched.
//
// The lock is an open-file-description lock (fcntl), which neither meets the flock a copy
// into a target takes nor goes away when another descriptor of the same file is closed.

#include <sys/stat.h>

#include <string>
#include <vector>

namespace KUtils {

// The permissions of a temporary that its writer gave up (see above): write for its owner,
// which the lock of a sweep needs, and nothing else, which no save gives its files.
inline constexpr mode_t kAbandonedTemporaryMode = S_IWUSR;

// Takes the writer's lock on the temporary open as fd without waiting: exclusive on a
// descriptor open for writing, shared on a read-only one (the lock a sweep asks for is
// exclusive, so either keeps it away). False (errno set) when it cannot be taken.
bool holdSaveTemporary(int fd);

// Waits until no writer holds the file open as fd (for writing), then holds it as a
// sweep does: for a file that a live writer keeps only for a moment. False (errno set)
// when the lock cannot be taken.
bool waitForSaveTemporary(int fd);

// Removes the files prefix + six letters or digits + suffix (the temporaries that
// createPendingTemporary makes for prefix) whose writer is gone: only regular files of
// this user, whose lock it can take at once, and only when the name still leads to the
// file locked; a symbolic link is never followed and stays, and so does any other file.
// The temporaries of other targets in the folder that their writers gave up (empty, with
// kAbandonedTemporaryMode and no other name, see above) go the same way, and the copying
// files of the folder whose writer is gone are copied into their targets first (see
// above). Each file removed or copied is named on the debug output. The names removed
// (copied ones among them), for tests.
std::vector<std::string> sweepSaveLeftovers(const std::string &prefix, const std::string &suffix);

} // namespace KUtils
