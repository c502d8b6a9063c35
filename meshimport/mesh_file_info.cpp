/*
 * Opens a mesh file, walks the voxels of each frame to be listed, and prints counts, channels, set
 * names and bounds to standard output. `printMeshFileInfo` creates the reader, reads the file,
 * applies the settings and hands over to `printMeshFileDetails`, which selects a frame before
 * asking for its voxels and releases each voxel it obtained. Totals, box and set names start
 * afresh for each frame, while `SeenState` gathers channels and texts over the frames listed so
 * far. Damaged voxels do not stop the listing: they are printed after the voxel pass and the first
 * one also becomes the returned error.
 */
#include "meshimport/mesh_file_info.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "meshfile/box.h"
#include "meshfile/mesh_channel.h"
#include "meshfile/mesh_voxel.h"
#include "meshimport/conversion_driver.h"
#include "utils/format_text.h"
#include "utils/console.h"

namespace KUtils {

namespace {

// Milliseconds of a clock that changes of the system time do not move. The value is cut to 32 bits
// and wraps after about 49.7 days, so compare two readings only by their unsigned difference.
uint32_t tickMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

// A text channel's data up to its first zero byte, never past the channel's end.
CharString channelText(const MeshChannel &c) {
  // Channels without data or with no bytes give an empty string, so `memchr` is never handed a
  // null pointer.
  if (!c.data || c.byteSize() <= 0) return CharString();
  const char *p = static_cast<const char *>(c.data);
  const size_t size = size_t(c.byteSize());
  const void *zero = memchr(p, 0, size);
  // The bytes 'a', 'b', 0, 'c' give "ab"; with no zero byte the whole channel is taken, as nothing
  // promises a terminator.
  return CharString(p, int(zero ? static_cast<const char *>(zero) - p : ptrdiff_t(size)));
}

// The channel lines of the listing, in their printed order.
struct ChannelLine {
  int id;
  const char *format;
};
// Each format takes the indent as its single argument. `SeenState::channels` is indexed by
// position in this table, not by channel id, so a new line here needs no other change.
const ChannelLine kChannelLines[] = {
    {CH_VERTICES, "  %sVertices\n"},
    {CH_FACES, "  %sFaces\n"},
    {CH_VELOCITIES, "  %sVertex velocity\n"},
    {CH_VOXEL_INFO, "  %sVoxel info\n"},
    {CH_NORMALS, "  %sVertex normals\n"},
    {CH_NORMAL_FACES, "  %sNormals faces\n"},
    {CH_FACE_INFO, "  %sFace info\n"},
    {CH_POINT_CLOUD_LEVELS, "  %sPoint cloud info\n"},
    {CH_POINT_CLOUD_DISKS, "  %sPoint cloud geometry\n"},
};
constexpr int kNumChannelLines = int(sizeof(kChannelLines) / sizeof(kChannelLines[0]));

// What the listing remembers across the frames it lists.
struct SeenState {
  bool channels[kNumChannelLines] = {};
  bool setsSeen = false, setsValid = false;
  bool userAttrSeen = false;
  CharString userAttrText;
  bool storedTextSeen = false;
  CharString storedText;
  // One flag for each map channel, indexed by id minus `CH_MAP_CHANNEL`; the range test that sets
  // it and the loop that prints it rely on the same 100.
  bool texture[100] = {};
};

void printCounts(const char *indent, const char *totalLabel, const char *previewLabel, int64_t total, int64_t preview) {
  // A total of zero prints nothing, not even a preview count.
  if (total == 0) return;
  char number[kThousandsTextSize];
  printf("%sTotal number of %s: ", indent, totalLabel);
  printf("%s\n", formatThousands(total, number));
  printf("%sPreview %s: %u\n", indent, previewLabel, uint32_t(preview));
}

} // namespace

// With no sets the line ends after the count, without brackets. A set without a name still shows
// as '' so that the positions in the list stay right.
void printMeshSets(DefaultMeshSetsData &sets, int kind, const char *indent, const char *label) {
  const int n = sets.getNumSets(kind);
  printf("  %s%s sets: %i", indent, label, n);
  if (n > 0) {
    printf(" (");
    for (int i = 0; i < n; ++i) {
      const char *name = sets.getSetName(kind, i);
      printf("%s'%s'", i > 0 ? ", " : "", name ? name : "");
    }
    printf(")");
  }
  printf("\n");
}

void printMeshFileDetails(ErrorChain &error, MeshFile *file, ConverterSettings &settings, float frameOffset) {
  const int frames = file->getNumFrames();
  printf("  Number of frames: %i\n", frames);
  const char *indent = frames > 1 ? "    " : "  ";
  int firstFrame = 0, endFrame = frames;
  float given = 0.0f;
  if (settings.frameGiven) {
    // The number given counts from time 0, as the headers below do.
    const float requested = settings.frame - settings.frameOffset;
    // With 10 frames, index 9.0 is listed and 10.0 is refused. Both tests below are written
    // negated so that a NaN, which fails every comparison, is refused too.
    const float index = listedFrameIndex(requested + frameOffset);
    // Compared as a number first: one past an int's range has no whole frame to list.
    if (!(index >= 0.0f) || !(index < float(frames))) {
      error = frameOutOfRange(requested, frames, frameOffset, -3);
      return;
    }
    // The frame asked for, as -frame converts it: a number between two of the listed ones
    // is a blend of them, not the earlier one.
    const int n = int(index);
    // The range of one makes the loop run once; the frame selected there is `given`, with its
    // fraction, not this whole number.
    firstFrame = n;
    endFrame = n + 1;
    given = index;
  }
  SeenState seen;
  for (int f = firstFrame; f < endFrame; ++f) {
    const float current = settings.frameGiven ? given : float(f);
    if (frames > 1) printf("  Frame %s\n", frameLabel(current, frameOffset).c_str());
    file->setCurrentFrame(current);
    const int voxels = file->getNumVoxels();
    printf("%sNumber of voxels: %i\n", indent, voxels);
    DefaultMeshSetsData sets;
    int64_t totals[3] = {0, 0, 0};
    int64_t previewTotals[3] = {0, 0, 0};
    // The count redrawn in place is for someone watching a terminal; a listing in a pipe or a
    // file holds the line once, as it ends.
    const bool redraw = isatty(STDOUT_FILENO) == 1;
    if (redraw) {
      printf("%sReading voxels...", indent);
      // The text has no newline yet, so it could stay in the output buffer while the first voxels
      // load.
      KUtils::flushStandardOutput();
    }
    // Starting the clock here means a frame that loads within 200 ms shows no percentage at all.
    uint32_t lastPrint = tickMs();
    // Stays as it is when the frame yields no voxel other than previews, since only those others
    // fetch the reader's box.
    Box box(0);
    std::vector<CharString> damaged;
    for (int j = 0; j < voxels; ++j) {
      const uint32_t flags = file->getVoxelFlags(j);
      // A voxel the reader could not load leaves a new error behind; one that is simply
      // empty (an Alembic mesh without faces) leaves none. The copy keeps the old record
      // alive, so a new one is a different record.
      const ErrorChain before = file->getLastError();
      MeshVoxel *v = file->getVoxel(j, nullptr);
      if (!v) {
        ErrorChain after = file->getLastError();
        if (after.isError() && after.first() != before.first()) {
          damaged.push_back(after.getText());
          // Only the first damaged voxel of the whole listing sets the error; later ones appear
          // just in their frame's list.
          if (!error.isError())
            error = ErrorChain(after, nullptr, -3, "\"%s\" holds damaged voxels", settings.inputFile);
        }
        continue;
      }
      const uint32_t now = tickMs();
      // The unsigned difference survives a wrap of the clock: from 4294967200 to 154 it is 250, so
      // the line is redrawn.
      if (redraw && uint32_t(now - lastPrint) > 200) {
        // With a single voxel there is nothing left to count: it shows as 100 %.
        const double percent = voxels > 1 ? double(j) * 100.0 / double(voxels - 1) : 100.0;
        printf("\r%sReading voxels... %.2f%%", indent, percent);
        static const char *const kNames[3] = {"triangles", "hairs", "particles"};
        char number[kThousandsTextSize];
        for (int k = 0; k < 3; ++k)
          if (totals[k] != 0) printf(" (%s %s)", formatThousands(totals[k], number), kNames[k]);
        KUtils::flushStandardOutput();
        lastPrint = now;
      }
      const int64_t counts[3] = {v->getNumFaces(), v->getNumHairs(), v->getNumParticles()};
      // Preview voxels are counted apart, so that the sampled copy does not inflate the totals.
      // Set names and the converter's text are looked for in them alone.
      if (flags & VOXEL_PREVIEW) {
        for (int k = 0; k < 3; ++k) previewTotals[k] += counts[k];
        for (int c = 0; c < v->numChannels; ++c) {
          const MeshChannel &ch = v->channels[c];
          if (ch.id == CH_MESH_SETS) {
            seen.setsSeen = true;
            // The order matters: data and size are tested first, so a null pointer is not parsed
            // and the size is within the limit before it is narrowed to int.
            seen.setsValid = ch.data && ch.byteSize() <= kMaxChannelBytes &&
                             !sets.readFromBuffer(static_cast<const char *>(ch.data), int(ch.byteSize())).isError();
          } else if (ch.id == CH_CONVERTER_TEXT) {
            seen.storedTextSeen = true;
            seen.storedText = channelText(ch);
          }
        }
      } else {
        for (int k = 0; k < 3; ++k) totals[k] += counts[k];
        for (int c = 0; c < v->numChannels; ++c) {
          const MeshChannel &ch = v->channels[c];
          const int id = ch.id;
          if (id >= CH_MAP_CHANNEL && id < CH_MAP_CHANNEL + 100) {
            seen.texture[id - CH_MAP_CHANNEL] = true;
          } else if (id <= 100) {
            for (int k = 0; k < kNumChannelLines; ++k)
              if (kChannelLines[k].id == id) seen.channels[k] = true;
            if (id == CH_USER_ATTRIBUTES && ch.numElements > 0) {
              seen.userAttrSeen = true;
              CharString text = channelText(ch);
              // A text of 250 characters prints as its first 100 and "...". When several voxels
              // carry attributes, the last one read is shown.
              if (text.length() > 100) {
                CharString cut(text.ptr(), 100);
                cut += "...";
                text = cut;
              }
              seen.userAttrText = text;
            }
          }
        }
        box = file->getBBox();
      }
      // Reached only with a voxel in hand, and given the same null memory argument as `getVoxel`.
      // Channel data is not used past this point; the texts kept were copied out before.
      file->releaseVoxel(v, nullptr);
    }
    // The carriage return rewrites the progress line, and the 28 blanks cover what a longer
    // percentage text left behind "done".
    if (redraw)
      printf("\r%sReading voxels... done%28s\n", indent, "");
    else
      printf("%sReading voxels... done\n", indent);
    for (const CharString &text : damaged) printf("%sDamaged voxel: %s\n", indent, text.ptr());
    if (seen.storedTextSeen && !seen.storedText.isEmpty()) {
      const char *p = seen.storedText.ptr();
      // Prints one line for each part between semicolons and skips empty parts: "a;;b" gives "a"
      // and "b". The step over ';' is taken only when one is there, so `p` stops at the
      // terminator.
      while (*p) {
        const char *end = strchr(p, ';');
        const size_t n = end ? size_t(end - p) : strlen(p);
        if (n > 0) printf("%s%.*s\n", indent, int(n), p);
        p += n;
        if (*p == ';') ++p;
      }
    }
    printCounts(indent, "triangles", "triangles", totals[0], previewTotals[0]);
    printCounts(indent, "hairs", "hairs", totals[1], previewTotals[1]);
    printCounts(indent, "particles", "particles", totals[2], previewTotals[2]);
    printf("%sChannels:\n", indent);
    for (int k = 0; k < kNumChannelLines; ++k)
      if (seen.channels[k]) printf(kChannelLines[k].format, indent);
    if (seen.userAttrSeen)
      printf("  %sUser Attribtues: '%s'\n", indent, seen.userAttrText.ptr() ? seen.userAttrText.ptr() : "");
    if (seen.setsSeen) printf("  %sMaya info channel (data is %s)\n", indent, seen.setsValid ? "valid" : "broken");
    int textureCount = 0;
    for (bool t : seen.texture) textureCount += t ? 1 : 0;
    if (textureCount > 0) {
      printf("  %sNumber of texture channels: %i\n", indent, textureCount);
      printf("  %sTexture channels list: ", indent);
      const int uvSets = sets.getNumSets(MESH_SET_UV);
      const int colourSets = sets.getNumSets(MESH_SET_COLOR);
      int p = 0;
      for (int m = 0; m < 100; ++m) {
        if (!seen.texture[m]) continue;
        printf("%s%i", p > 0 ? ", " : "", m);
        const char *name = nullptr;
        // Names go by position among the channels found, not by channel number: UV sets first,
        // then colour sets. With channels 1 and 3, one UV set and one colour set, channel 1 gets
        // the UV name (p = 0) and channel 3 the colour name (p - uvSets = 0).
        if (p < uvSets)
          name = sets.getSetName(MESH_SET_UV, p);
        else if (p - uvSets < colourSets)
          name = sets.getSetName(MESH_SET_COLOR, p - uvSets);
        if (name) printf(" - '%s'", name);
        ++p;
      }
      printf("\n");
    }
    printf("%sBounding box: [%.3f, %.3f, %.3f] - [%.3f, %.3f, %.3f]\n", indent, box.pmin.x, box.pmin.y, box.pmin.z,
           box.pmax.x, box.pmax.y, box.pmax.z);
    if (seen.setsValid) {
      printMeshSets(sets, MESH_SET_UV, indent, "UV");
      printMeshSets(sets, MESH_SET_COLOR, indent, "Color");
      printMeshSets(sets, MESH_SET_SHADER, indent, "Shader");
    }
  }
}

ErrorChain printMeshFileInfo(ConverterSettings &settings) {
  std::unique_ptr<MeshFile> file(newDefMeshFile(settings.inputFile));
  if (!file) return ErrorChain(nullptr, -3, "Could not create default mesh file");
  ErrorChain error;
  if (!file->readFile(settings.inputFile)) {
    ErrorChain cause = file->getLastError();
    // A reader that fails without recording an error still gives one here, only without a cause
    // chained to it.
    if (cause.isError())
      error = ErrorChain(cause, nullptr, -3, "Could not initialize default mesh file for \"%s\"", settings.inputFile);
    else
      error = ErrorChain(nullptr, -3, "Could not initialize default mesh file for \"%s\"", settings.inputFile);
  } else {
    float offset = 0.0f;
    // Must come before the listing, which turns frame numbers into indices with the offset passed
    // here.
    applyMeshFileSettings(file.get(), settings, &offset);
    printf("Information for \"%s\"\n", settings.inputFile);
    printMeshFileDetails(error, file.get(), settings, offset);
  }
  KUtils::flushStandardOutput();
  file.reset();
  return error;
}

} // namespace KUtils
