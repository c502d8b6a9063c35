#include "tools/klimg2exr/contents_listing.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imagefiles/ri_format.h"
#include "imagefiles/ri_info_map.h"
#include "tools/klimg2exr/klimg_callback.h"
#include "utils/file_access.h"
#include "utils/file_replacement.h"
#include "utils/file_stream.h"

namespace Klimg2Exr {

namespace {

using namespace RIFormat;

// A comment or stamp text longer than this is shown cut: no render image
// stores more, and a hostile size must not make the listing allocate gigabytes.
constexpr uint32_t kMaxShownText = 65536;

const char *aliasNameOf(int alias) {
  if (alias >= kAliasUserFirst) return "REG_CHAN_USER";
  return channelAliasName(alias);
}

bool readFully(PFileStream &file, void *data, int length) {
  int got = 0;
  return file.read(data, length, &got) == 0 && got == length;
}

// The text of a tag's data, ended at its first NUL or at the end of what the
// tag holds, whichever comes first: a text without a NUL never reads past its tag.
bool readTagText(PFileStream &file, uint32_t dataBytes, std::string *text) {
  const uint32_t n = dataBytes < kMaxShownText ? dataBytes : kMaxShownText;
  std::vector<char> buffer(n + 1, 0);
  if (n > 0 && !readFully(file, buffer.data(), static_cast<int>(n))) return false;
  *text = std::string(buffer.data(), strnlen(buffer.data(), n));
  return true;
}

// False when the tag claims more entries than it holds: the listing would read the tags
// after it as channels.
bool listChannels(PFileStream &file, const TAGHEADER &tag, MessageCollector *messages, std::vector<int> *types) {
  if (tag.p1 != static_cast<uint32_t>(kChannelEntrySize)) {
    logMessage(messages, true, "  Incorrect channel info structure size.");
    return true;
  }
  const uint64_t held = (static_cast<uint64_t>(tag.size) - kTagHeaderSize) / kChannelEntrySize;
  if (tag.p0 > held) {
    logMessage(messages, true, "  Error reading channel info: the channel list holds %llu channels, not %u.",
               static_cast<unsigned long long>(held), tag.p0);
    return false;
  }
  logMessage(messages, true, "  Number of channels: %i", static_cast<int>(tag.p0));
  types->assign(tag.p0, -1);
  for (uint32_t i = 0; i < tag.p0; ++i) {
    RIChannelEntry entry;
    if (!readFully(file, &entry, kChannelEntrySize)) {
      logMessage(messages, true, "    Error reading channel info.");
      return false;
    }
    if (entry.index < tag.p0 && (*types)[entry.index] < 0) (*types)[entry.index] = static_cast<int>(entry.type);
    char name[kChannelNameMax + 2] = {};
    std::memcpy(name, entry.name, sizeof entry.name < sizeof name - 1 ? sizeof entry.name : sizeof name - 1);
    logMessage(messages, false, "    \"%s\"; ", name);
    logMessage(messages, false, " type: %s; ", channelTypeName(static_cast<int>(entry.type)));
    // A channel the file leaves out of EXR output is listed, and said to be left out.
    logMessage(messages, true, " alias: %s%s", aliasNameOf(static_cast<int>(entry.aliasId)),
               (entry.flags & kChannelFlagNoOutput) ? ";  left out of EXR output" : "");
  }
  return true;
}

void listCamera(PFileStream &file, MessageCollector *messages) {
  logMessage(messages, true, "  Camera information:");
  float matrix[16];
  if (!readFully(file, matrix, sizeof matrix)) {
    logMessage(messages, true, "    Error reading camera info.");
    return;
  }
  logMessage(messages, true, "    %s: ...", "Transformation");
  uint32_t projection = 0;
  if (!readFully(file, &projection, sizeof projection)) {
    logMessage(messages, true, "    Error reading camera info.");
    return;
  }
  logMessage(messages, true, "    %s: %i", "Projection type", static_cast<int>(projection));
  static const char *const kLabels[9] = {"Film gate", "FOV",      "Target distance",   "Near range",       "Far range",
                                         "Near clip", "Far clip", "Lens focal length", "Aperture f-number"};
  for (const char *label : kLabels) {
    float value = 0;
    if (!readFully(file, &value, sizeof value)) {
      logMessage(messages, true, "    Error reading camera info.");
      return;
    }
    logMessage(messages, true, "    %s: %g", label, value);
  }
}

void listRenderRegion(PFileStream &file, bool resolutionShown, int width, int height, MessageCollector *messages) {
  int32_t words[5];
  if (!readFully(file, words, sizeof words)) {
    logMessage(messages, true, "    Error reading render region info.");
    return;
  }
  if (resolutionShown && words[1] == 0 && words[2] == 0 && words[3] == width && words[4] == height) return;
  logMessage(messages, true, "  Render region information:");
  static const char *const kLabels[4] = {"Left", "Top", "Width", "Height"};
  for (int i = 0; i < 4; ++i) logMessage(messages, true, "    %s: %i", kLabels[i], words[i + 1]);
}

// False when the tag cannot be read: the listing then ends with -1.
bool listSceneInfo(PFileStream &file, const TAGHEADER &tag, MessageCollector *messages) {
  uint32_t milliseconds = 0;
  if (!readFully(file, &milliseconds, sizeof milliseconds)) return false;
  std::string scene;
  if (!readTagText(file, tag.size >= 44 ? tag.size - 44 : 0, &scene)) return false;
  logMessage(messages, true, "  Scene name: %s", scene.empty() ? "N/A" : scene.c_str());
  const float t = static_cast<float>(milliseconds) / 1000.0f;
  const int hours = static_cast<int>(t / 3600.0f);
  const int minutes = static_cast<int>(t / 60.0f - static_cast<float>(hours) * 60.0f);
  const float seconds = t - static_cast<float>(hours) * 3600.0f - static_cast<float>(minutes) * 60.0f;
  logMessage(messages, true, "  Render time: %ih %im %.1fs", hours, minutes, static_cast<double>(seconds));
  return true;
}

// The pairs of the tag at hand, read once from its own data (the walk checked that the
// tag lies within the file).
void listInfoPairs(PFileStream &file, const TAGHEADER &tag, MessageCollector *messages) {
  const int64_t size = static_cast<int64_t>(tag.size) - kTagHeaderSize;
  std::vector<char> data(static_cast<size_t>(size) + 1, 0);
  if (size > 0x7FFFFFFF || (size > 0 && !readFully(file, data.data(), static_cast<int>(size)))) {
    logMessage(messages, true, "    Error reading Kelo information.");
    return;
  }
  RIInfoMap pairs;
  parseInfoPairs(pairs, data.data(), size);
  logMessage(messages, true, "  Kelo information:");
  for (auto it = pairs.begin(); it != pairs.end(); ++it)
    logMessage(messages, true, "    %s: %s", infoKeyText(it), infoValueText(it));
}

bool isRegionTag(uint32_t type) {
  return type == TAG_REGION_3F || type == TAG_REGION_2F || type == TAG_REGION_1F || type == TAG_REGION_INT ||
         type == TAG_REGION_4F;
}

// 0, or the reader's code for a tag that contradicts the frame listed before it: another
// resolution, another channel list, a region beyond the frame or the channel list, or one
// whose pixels are not of its channel's type.
int disagreement(const TAGHEADER &tag, bool resolutionShown, int width, int height, int64_t channelCount,
                 const std::vector<int> &types) {
  if (tag.type == TAG_RESOLUTION)
    return resolutionShown && (tag.p0 != static_cast<uint32_t>(width) || tag.p1 != static_cast<uint32_t>(height))
               ? kCodeSecondResolution
               : 0;
  if (tag.type == TAG_CHANNEL_LIST)
    return channelCount >= 0 && tag.p1 == static_cast<uint32_t>(kChannelEntrySize) ? kCodeSecondChannelList : 0;
  if (!isRegionTag(tag.type)) return 0;
  if (!resolutionShown || channelCount < 0) return kCodeRegionFirst;
  if (tag.p7 >= channelCount) return kCodeRegionChannel;
  uint32_t expected = 0;
  if (tag.p7 < types.size() && types[tag.p7] >= 0 && channelTypeLayout(types[tag.p7], &expected, nullptr) &&
      expected != tag.type)
    return kCodeRegionType;
  if (resolutionShown &&
      (static_cast<int64_t>(tag.p1) + tag.p3 > width || static_cast<int64_t>(tag.p2) + tag.p4 > height))
    return -7;
  return 0;
}

} // namespace

int listContents(const char *fileName, MessageCollector *messages) {
  if (!fileName) return -1;
  // A file that cannot be listed at all is an error, on standard error with its name; the
  // listing of one that opens begins with its name.
  PFileStream file;
  const int opened = file.open(fileName, GENERIC_READ, FILE_SHARE_READ, KFILE_OPEN_EXISTING);
  if (opened != 0) {
    if (opened == ENOENT)
      logError(messages, "File \"%s\": File not found.", fileName);
    else
      logError(messages, "File \"%s\": Cannot open the file: %s.", fileName, KUtils::fileOpenErrorText(opened).c_str());
    return 1;
  }
  unsigned char header[kHeaderSize];
  if (!readFully(file, header, kHeaderSize)) {
    file.close();
    logError(messages, "File \"%s\": Error reading header.", fileName);
    return 2;
  }
  uint32_t magic = 0;
  std::memcpy(&magic, header, 4);
  if (magic != kMagic) {
    file.close();
    logError(messages, "File \"%s\": Invalid magic number.", fileName);
    return 3;
  }
  logMessage(messages, true, "File \"%s\":", fileName);
  // A closed file that does not end with its table was cut: its tags are not listed.
  RIFileHeader fileHeader;
  std::memcpy(&fileHeader, header, sizeof fileHeader);
  const int table = checkInfoTable(&file, fileHeader);
  if (table != 0 || file.seek(kHeaderSize) != 0) {
    file.close();
    logMessage(messages, true, "  Error reading file: %s.", renderImageReadError(table ? table : kCodeTableNotLast));
    return 2;
  }
  const int64_t fileSize = file.size();

  bool resolutionShown = false, channelsSeen = false, indexSeen = false;
  bool hasComment = false, hasStamp = false;
  int width = 0, height = 0;
  int64_t channelCount = -1;
  std::vector<int> channelTypes;
  std::string comment, stamp;
  for (;;) {
    TAGHEADER tag;
    int got = 0;
    const int rc = file.read(&tag, kTagHeaderSize, &got);
    if (rc != 0 || got < kTagHeaderSize) {
      // Only a walk that stopped exactly between two tags reached the end;
      // a file cut inside a tag header is damaged.
      const bool atEnd = rc == 0 && got == 0;
      file.close();
      if (!atEnd) {
        logMessage(messages, true, "  Error reading tag: %s.", renderImageReadError(kCodeFileCut));
        return 2;
      }
      if (hasComment) logMessage(messages, true, "  Comment: %s", comment.c_str());
      if (hasStamp) logMessage(messages, true, "  Stamp text: %s", stamp.c_str());
      if (!channelsSeen) logMessage(messages, true, "  No channel information present.");
      if (!indexSeen) logMessage(messages, true, "  File was not closed properly (no index tag present).");
      logMessage(messages, false, "\n");
      return 0;
    }
    const int64_t dataStart = file.tell();
    // A tag shorter than its own header would lead the walk back onto itself; one that
    // runs past the end of the file, or over the table, shows a cut file.
    const int place = checkTagPlace(dataStart - kTagHeaderSize, tag, fileSize, fileHeader.infoTagsOffset);
    if (tag.size < static_cast<uint32_t>(kTagHeaderSize) || place != 0) {
      file.close();
      if (place != 0)
        logMessage(messages, true, "  Error reading tag: %s.", renderImageReadError(place));
      else
        logMessage(messages, true, "  Error reading tag.");
      return 2;
    }
    // Parts that disagree are refused here as the conversion and the denoiser refuse them.
    const int disagree = disagreement(tag, resolutionShown, width, height, channelCount, channelTypes);
    if (disagree != 0) {
      file.close();
      logMessage(messages, true, "  Error reading tag: %s.", renderImageReadError(disagree));
      return 2;
    }
    // A camera, render region or scene record that its tag does not hold would be listed from
    // the bytes of the tags after it; the conversion and the denoiser refuse such a tag.
    const int64_t held = static_cast<int64_t>(tag.size) - kTagHeaderSize;
    if ((tag.type == TAG_CAMERA && held < kCameraInfoSize) ||
        (tag.type == TAG_RENDER_REGION && held < kRenderRegionSize) || (tag.type == TAG_SCENE_INFO && held < 4)) {
      file.close();
      logMessage(messages, true, "  Error reading tag: %s.", renderImageReadError(-1));
      return 2;
    }
    switch (tag.type) {
    case TAG_RESOLUTION:
      if (!resolutionShown) {
        // A resolution stored without its aspect (0) means square pixels, as every reader takes it.
        float aspect = 1.0f;
        if (tag.p2 != 0) std::memcpy(&aspect, &tag.p2, sizeof aspect);
        width = static_cast<int>(tag.p0);
        height = static_cast<int>(tag.p1);
        logMessage(messages, true, "  Resolution: %i x %i", width, height);
        logMessage(messages, true, "  Pixel aspect: %g", static_cast<double>(aspect));
        resolutionShown = true;
      }
      break;
    case TAG_CHANNEL_LIST:
      if (!listChannels(file, tag, messages, &channelTypes)) {
        file.close();
        return 2;
      }
      channelsSeen = true;
      if (tag.p1 == static_cast<uint32_t>(kChannelEntrySize)) channelCount = tag.p0;
      break;
    case TAG_INFO_TABLE: indexSeen = true; break;
    case TAG_CAMERA: listCamera(file, messages); break;
    case TAG_RENDER_REGION: listRenderRegion(file, resolutionShown, width, height, messages); break;
    case TAG_SCENE_INFO:
      if (!listSceneInfo(file, tag, messages)) {
        file.close();
        return -1;
      }
      break;
    case TAG_NOTE: hasComment = readTagText(file, tag.size - kTagHeaderSize, &comment) || hasComment; break;
    case TAG_STAMP_TEXT: hasStamp = readTagText(file, tag.size - kTagHeaderSize, &stamp) || hasStamp; break;
    case TAG_INFO_PAIRS: listInfoPairs(file, tag, messages); break;
    default: break;
    }
    if (file.seek(dataStart + tag.size - kTagHeaderSize) != 0) {
      file.close();
      return 2;
    }
  }
}

} // namespace Klimg2Exr
