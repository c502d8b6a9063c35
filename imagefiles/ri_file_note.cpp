/*
 * Reads, replaces or appends the note of a render image, and copies its settings and color
 * correction blobs into caller streams. The work is done by small callbacks passed to
 * RIFile::readTags: filterTag picks the few tags that matter, and the callback keeps what arrives,
 * since the reader's data lives only during the call.
 */
#include "imagefiles/ri_file_note.h"

#include <cstring>

#include "imagefiles/ri_file.h"
#include "utils/file_stream.h"

using namespace RIFormat;

int ReadNoteCallback::filterTag(const TAGHEADER *tag) {
  if (tag->type != TAG_NOTE) return 2;
  found = true;
  return 1;
}

bool ReadNoteCallback::note(const char *text) {
  if (text && buffer && size > 0) {
    // With size 8, a text of 10 characters keeps its first 7 and the terminator goes to buffer[7].
    size_t n = strnlen(text, static_cast<size_t>(size - 1));
    std::memcpy(buffer, text, n);
    buffer[n] = 0;
  }
  return true;
}

int ReplaceNoteCallback::filterTag(const TAGHEADER *tag) {
  switch (tag->type) {
  case TAG_NOTE: noteFound = true; return 1;
  // Read for the width, height and scene record that ReplaceRIFileNote reports through info.
  case TAG_RESOLUTION:
  case TAG_SCENE_INFO: return 1;
  default: return 2;
  }
}

static bool copyStream(PBufStream &to, PBufStream *from) {
  int64_t size = from->size();
  // allocBuffer takes an int, so a larger size would not survive the cast below.
  if (size < 0 || size > 0x7FFFFFFF) return false;
  to.allocBuffer(static_cast<int>(size));
  from->open();
  to.open();
  int64_t got = 0, put = 0;
  int rc = size ? to.copyFrom(from, size, &got, &put, 32768) : 0;
  from->close();
  to.close();
  return rc == 0 && put == size;
}

bool ReadBlobCallback::keep(PBufStream *source) { return source && copyStream(data, source); }

bool ReadBlobCallback::getData(PBufStream *out) { return out && copyStream(*out, &data); }

bool ReadRIFileNote(const char *fileName, char *note, int size) {
  RIFile file;
  if (file.Open(fileName, nullptr).isError()) return false;
  ReadNoteCallback callback(note, size);
  int rc = file.readTags(&callback);
  // A file without a note gives an empty string, also when the read failed before reaching one.
  if (!callback.found && note && size > 0) note[0] = 0;
  file.Close();
  return rc == 0;
}

bool ReplaceRIFileNote(const char *fileName, const char *note, RIFileNoteInfo *info) {
  if (!fileName || !note) return false;
  int rc;
  ReplaceNoteCallback callback(note);
  {
    PFileStream stream;
    // Write access is needed because a stored note is overwritten in place during readTags.
    stream.setFile(fileName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                   KFILE_OPEN_EXISTING | KFILE_SEQUENTIAL_SCAN);
    if (stream.open() != 0) return false;
    RIFile file;
    if (file.Open(fileName, &stream).isError()) return false;
    rc = file.readTags(&callback);
    // The first error code is kept; a failed close also rules out the append below.
    if (file.Close().isError()) rc = rc ? rc : -1;
  }
  // Only a file that read cleanly and has no note gets one appended: a file
  // that failed to parse is never cut at a table offset it claims.
  if (rc == 0 && !callback.noteFound) {
    RIFile file;
    if (file.Append(fileName, nullptr).isError()) return false;
    if (file.readInfoTags() != 0) {
      file.Close();
      return false;
    }
    bool ok = !file.WTNote(note).isError();
    if (file.Close().isError()) ok = false;
    if (!ok) return false;
  }
  // Filled even when readTags failed, but untouched after the early returns. sceneName is
  // allocated with new[] and assigned only for a non-empty name.
  if (info) {
    info->width = callback.width;
    info->height = callback.height;
    RISceneInfo scene = callback.getSceneInfo();
    info->renderTime = static_cast<int>(scene.renderTime);
    if (scene.sceneName && scene.sceneName[0]) {
      size_t n = std::strlen(scene.sceneName) + 1;
      info->sceneName = new char[n];
      std::memcpy(info->sceneName, scene.sceneName, n);
    }
  }
  return rc == 0;
}

// True means the tags were read through, not that the blob was present.
template <class Callback> static bool readBlob(const char *fileName, PBufStream *out) {
  RIFile file;
  if (file.Open(fileName, nullptr).isError()) return false;
  Callback callback;
  int rc = file.readTags(&callback);
  file.Close();
  if (out) callback.getData(out);
  return rc == 0;
}

bool ReadRIFileKeloSettings(const char *fileName, PBufStream *out) {
  return readBlob<ReadKeloSettingsCallback>(fileName, out);
}

bool ReadRIFileColorCorrections(const char *fileName, PBufStream *out) {
  return readBlob<ReadColorCorrectionsCallback>(fileName, out);
}
