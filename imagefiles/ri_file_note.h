#pragma once

// One-call access to single items of a render image: read or replace the
// note, read the renderer-settings and colour-correction bytes. Each call
// opens the file with its own RIFile, reads it through one of the small
// callbacks below and closes it again.

#include "imagefiles/ri_file_callback.h"
#include "utils/buf_stream.h"

// What ReplaceRIFileNote learns of the file on its way.
struct RIFileNoteInfo {
  int width = 0;
  int height = 0;
  int renderTime = 0; // milliseconds
  int hasSettings = 0;
  char *sceneName = nullptr; // heap copy (new[]) that the caller frees with delete[]
};

// Reads only the note tags; the last one stays in the caller's buffer.
class ReadNoteCallback : public RIFileCallback {
public:
  ReadNoteCallback(char *buffer, int size) : buffer(buffer), size(size) {}
  int filterTag(const TAGHEADER *tag) override;
  bool resolution(int, int, float) override { return true; }
  bool channelCount(int) override { return true; }
  bool channelInfo(int, int, int, const char *) override { return true; }
  bool region(KUtils::PagedBuffer &, int, int, int, int, int, int, int, int) override { return true; }
  bool note(const char *text) override;
  const char *replacementNote() override { return buffer; }

  char *buffer;
  int size;
  bool found = false;
};

// Rewrites every note tag with a new text and collects the resolution and
// scene information on the way.
class ReplaceNoteCallback : public RIFileCallback {
public:
  explicit ReplaceNoteCallback(const char *newNote) : newNote(newNote) {}
  int filterTag(const TAGHEADER *tag) override;
  bool resolution(int w, int h, float) override {
    width = w;
    height = h;
    return true;
  }
  bool channelCount(int) override { return true; }
  bool channelInfo(int, int, int, const char *) override { return true; }
  bool region(KUtils::PagedBuffer &, int, int, int, int, int, int, int, int) override { return true; }
  bool sceneInfo(RISceneInfo info) override {
    sceneInfoKept = info;
    return true;
  }
  bool note(const char *) override { return false; } // replace, do not read
  const char *replacementNote() override { return newNote; }
  RISceneInfo getSceneInfo() const { return sceneInfoKept; }

  int width = 0;
  int height = 0;
  const char *newNote;
  RISceneInfo sceneInfoKept;
  bool noteFound = false;
};

// Keeps the bytes of the last settings (or colour-correction) tag.
class ReadBlobCallback : public RIFileCallback {
public:
  explicit ReadBlobCallback(uint32_t tagType) : tagType(tagType) {}
  int filterTag(const TAGHEADER *tag) override { return tag->type == tagType ? 1 : 2; }
  bool resolution(int, int, float) override { return true; }
  bool channelCount(int) override { return true; }
  bool channelInfo(int, int, int, const char *) override { return true; }
  bool region(KUtils::PagedBuffer &, int, int, int, int, int, int, int, int) override { return true; }
  // Copies the kept bytes into out (a new buffer of their size); false for a null out.
  bool getData(PBufStream *out);

protected:
  bool keep(PBufStream *source);

  uint32_t tagType;
  PBufStream data;
};

class ReadKeloSettingsCallback : public ReadBlobCallback {
public:
  ReadKeloSettingsCallback() : ReadBlobCallback(RIFormat::TAG_KELO_SETTINGS) {}
  bool keloSettings(PBufStream *source) override { return keep(source); }
};

class ReadColorCorrectionsCallback : public ReadBlobCallback {
public:
  ReadColorCorrectionsCallback() : ReadBlobCallback(RIFormat::TAG_COLOR_CORRECTIONS) {}
  bool colorCorrections(PBufStream *source) override { return keep(source); }
};

// Each answers true when the file opened and its tags were read without error.
bool ReadRIFileNote(const char *fileName, char *note, int size);
// Replaces the note in place (the file keeps its size), or appends a note tag
// to a file that has none. False when the file could not be read or written.
bool ReplaceRIFileNote(const char *fileName, const char *note, RIFileNoteInfo *info);
// A file without such a tag leaves out with an empty buffer.
bool ReadRIFileKeloSettings(const char *fileName, PBufStream *out);
bool ReadRIFileColorCorrections(const char *fileName, PBufStream *out);
