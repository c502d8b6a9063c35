/*
 * Splits a pixel buffer into one image file per channel. SaveChannelFiles_pb finds the alpha
 * channel first; then, for each channel that passes the filters, it builds a name with
 * makeChannelFileName, creates the channel folder if there is one, and hands the channel to
 * SaveImageFile_pb, which picks the format's saver by a short key. A failed channel adds a record
 * to the result and the loop goes on, so one bad file does not hold back the others. No state is
 * kept between calls.
 */
#include "imagefiles/writer/channel_files.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "imagefiles/bitmap/bmp/bmp_file.h"
#include "imagefiles/bitmap/exr/exr_bitmap.h"
#include "imagefiles/bitmap/hdr/hdr_file.h"
#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/bitmap/jpeg/jpeg_file.h"
#include "imagefiles/bitmap/pic/pic_file.h"
#include "imagefiles/bitmap/png/png_file.h"
#include "imagefiles/bitmap/sgi/sgi_file.h"
#include "imagefiles/bitmap/tga/tga_file.h"
#include "imagefiles/bitmap/tiff/tiff_file.h"
#include "utils/file_names.h"
#include "utils/img_error.h"
#include "utils/path_utils.h"
#include "utils/char_string.h"

namespace KUtils {

namespace {

// Names of any length the system takes.
constexpr int kNameSize = kMaxPathBytes;

// Both kinds count on every platform, so a name written with either is split the same way.
bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isAlphaId(int id) { return id == kPixelChannelIdAlpha || id == kPixelChannelIdSimpleAlpha; }
bool isColorId(int id) { return id == kPixelChannelIdColor || id == kPixelChannelIdSimpleColor; }

// The signature shared by the savers in the table below. It has no pixel aspect, which is why EXR
// is called separately.
typedef ErrorChain (*PixelBufferSaver)(const char *fileName, PixelBufferInterface *pb, int channel, int alphaChannel,
                                       int flags);

struct PixelBufferSaverDesc {
  const char *key;
  PixelBufferSaver save;
};

// Searched by exact key. A format that is known by extension but has no row here ends as
// ImgNotSupported.
const PixelBufferSaverDesc kPixelBufferSavers[] = {
    {"png", SavePNGFile_pb}, {"bmp", SaveBMPFile_pb}, {"tga", SaveTGAFile_pb}, {"hdr", SaveHDRFile_pb},
    {"pic", SavePICFile_pb}, {"sgi", SaveSGIFile_pb}, {"jpg", SaveJPGFile_pb}, {"tif", SaveTIFFile_pb},
};

// A channel's folder is its name as it stands ("Raw GI") unless that could
// leave the output folder: a name with a separator, or "." / "..", gets the
// identifier form instead.
void channelFolderName(const char *name, char *out, int outSize) {
  // An empty name is caught too, since it would add no folder level at all. With a name of .. the
  // file would land one level above the output folder.
  bool unsafe = std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || !*name;
  for (const char *c = name; *c && !unsafe; ++c) unsafe = isSeparator(*c);
  if (unsafe)
    makeIdentifier(name, out, outSize);
  else
    copyString(out, name, outSize);
}

} // namespace

bool makeChannelFileName(const char *fileName, const PixelChannelInfo *channel, char separator, bool insertFrame,
                         int frame, int frameDigits, char *out, int outSize, bool channelFolders,
                         bool colorChannelFolder) {
  char name[kNameSize];
  bool folder = false;
  const char *channelName = channel->name ? channel->name : "";
  const bool color = isColorId(channel->id);
  // The colour channel keeps the plain file name unless both folder options are on; then it is
  // treated like the others under the fixed name rgba.
  if (color && !(channelFolders && colorChannelFolder)) {
    copyString(name, fileName, kNameSize);
  } else {
    char identifier[kNameSize];
    char folderName[kNameSize];
    if (color) {
      copyString(identifier, "rgba", kNameSize);
      copyString(folderName, "rgba", kNameSize);
    } else {
      // The file name gets the identifier form, while the folder may keep the channel's name as it
      // stands.
      makeIdentifier(channelName, identifier, kNameSize);
      channelFolderName(channelName, folderName, kNameSize);
    }
    // One byte more than a name, for the separator in front.
    char suffix[kNameSize + 1];
    suffix[0] = separator;
    copyString(suffix + 1, identifier, kNameSize);
    insertBeforeExtension(fileName, suffix, name, kNameSize, false);
    if (channelFolders) {
      folder = true;
      const int length = int(std::strlen(name));
      int last = -1;
      for (int i = length - 1; i >= 1; --i)
        if (isSeparator(name[i])) {
          last = i;
          break;
        }
      if (last >= 0) {
        // The folder goes between the directory and the file name and reuses the separator found
        // there: out/beauty.Diffuse.png has it at index 3 and becomes
        // out/Diffuse/beauty.Diffuse.png.
        const std::string withFolder =
            std::string(name, size_t(last) + 1) + folderName + name[last] + (name + last + 1);
        copyString(name, withFolder.c_str(), kNameSize);
      }
    }
  }
  // Without room for even the terminator nothing is written to out, but the folder answer still
  // holds.
  if (outSize < 1) return folder;
  // The frame number goes in last, so it is applied to the name that already carries the channel
  // suffix.
  if (insertFrame) {
    char framed[kNameSize];
    makeFrameFileName(name, frameDigits, frame, framed, kNameSize, true);
    copyString(out, framed, outSize);
  } else {
    copyString(out, name, outSize);
  }
  return folder;
}

ErrorChain SaveImageFile_pb(const char *fileName, PixelBufferInterface *buffer, int channel, int alphaChannel,
                            int formatIndex, int flags, float pixelAspect) {
  ErrorChain result;
  char key[64] = {};
  if (formatIndex == -1) {
    if (getImageFormatIndex(fileName, key) < 0) {
      makeImgErrorFromCode(result, ImgNotSupported);
      return result;
    }
  } else if (formatIndex < -1 || formatIndex >= kImageFormatCount) {
    makeImgErrorFromCode(result, ImgNotSupported);
    return result;
  } else {
    // The extensions are a list separated by semicolons, and the first entry serves as the key:
    // tif;tiff would give tif. It is cut at 19 characters, well inside the 64 bytes of key.
    const char *entries = kImageFormatDescs[formatIndex].extensions;
    int n = 0;
    while (entries[n] && entries[n] != ';' && n < 19) ++n;
    std::memcpy(key, entries, size_t(n));
    key[n] = 0;
  }
  // Only this saver takes the pixel aspect; for the formats in the table the value is dropped.
  if (std::strcmp(key, "exr") == 0) return SaveEXRFile_pb(fileName, buffer, channel, alphaChannel, flags, pixelAspect);
  for (const PixelBufferSaverDesc &saver : kPixelBufferSavers)
    if (std::strcmp(key, saver.key) == 0) return saver.save(fileName, buffer, channel, alphaChannel, flags);
  makeImgErrorFromCode(result, ImgNotSupported);
  return result;
}

// Same as above with no flags and square pixels.
ErrorChain SaveImageFile_pb(const char *fileName, PixelBufferInterface *buffer, int channel, int alphaChannel,
                            int formatIndex) {
  return SaveImageFile_pb(fileName, buffer, channel, alphaChannel, formatIndex, 0, 1.0f);
}

namespace {

// The saver's messages without their contexts, joined by ": ", from past its own mention of the
// file ("Cannot write \"x.jpg\": No space left on device" gives "No space left on device").
std::string saverReason(const ErrorChain &saved, const char *name) {
  std::string text;
  for (const ErrorRecord *r = saved.first(); r; r = r->next) {
    if (!r->message[0]) continue;
    if (!text.empty()) text += ": ";
    text += r->message;
  }
  const std::string named = std::string("\"") + name + "\": ";
  // The search runs from the end, so when several records in the chain name the file, all text up
  // to the last mention goes. If nothing follows that mention, the fallback text below is used.
  const size_t at = text.rfind(named);
  if (at != std::string::npos) text.erase(0, at + named.size());
  return text.empty() ? std::string("the writer gave no reason") : text;
}

} // namespace

ErrorChain SaveChannelFiles_pb(const char *fileName, PixelBufferInterface *buffer, int formatIndex, int frame,
                               char separator, int frameDigits, bool channelFolders, int flags, bool colorChannelFolder,
                               float pixelAspect) {
  ErrorChain result;
  if (!buffer || !fileName) {
    result.add(nullptr, ImgWriteError, "%s", "");
    return result;
  }
  // A name the system cannot take is refused whole, never cut into another, shorter one.
  if (std::strlen(fileName) >= size_t(kNameSize)) {
    result.add(nullptr, ImgWriteError, "Could not write \"%s\": %s", fileName, std::strerror(ENAMETOOLONG));
    return result;
  }
  const int n = buffer->getNumChannels();
  PixelChannelInfo info;
  int alpha = -1;
  // Flag 0x8 turns the pairing off, and alpha stays -1. Otherwise the first channel with either
  // alpha id is used for all channels.
  if (!(flags & 0x8))
    for (int j = 0; j < n && alpha < 0; ++j)
      if (buffer->getChannelInfo(j, &info) && isAlphaId(info.id)) alpha = j;

  // Optional: when the buffer has no plug-in or does not offer this interface, v3 stays null and
  // no channel is held back by its own flags.
  PixelBufferInterface3 *v3 = nullptr;
  if (PluginBase *plugin = buffer->getPlugin())
    v3 = dynamic_cast<PixelBufferInterface3 *>(plugin->getInterface(kPixelBufferInterface3Id));

  for (int j = 0; j < n; ++j) {
    // A channel without info is passed over with no error record.
    if (!buffer->getChannelInfo(j, &info)) continue;
    if (v3 && (v3->getChannelFlags(j) & kPixelChannelDoNotSave)) continue;
    // Flag 0x2 leaves out the alpha files only; the alpha index found above is still handed to the
    // savers of the other channels.
    if ((flags & 0x2) && isAlphaId(info.id)) continue;
    // Compares with one id, not through isColorId, so a channel with the simple colour id is still
    // written.
    if ((flags & 0x20) && info.id == kPixelChannelIdColor) continue;
    char name[kNameSize];
    if (makeChannelFileName(fileName, &info, separator, (flags & 0x4) != 0, frame, frameDigits, name, kNameSize,
                            channelFolders, colorChannelFolder)) {
      // One level only; when it cannot be made the writer's open reports it.
      int last = -1;
      for (int i = 0; name[i]; ++i)
        if (isSeparator(name[i])) last = i;
      if (last >= 0) {
        char folder[kNameSize];
        // The size covers the path with its last separator and the terminator: for
        // out/Diffuse/beauty.Diffuse.png last is 11, so 12 characters and the zero make 13.
        copyString(folder, name, last + 2);
        createDirectory(folder);
      }
    }
    ErrorChain saved = SaveImageFile_pb(name, buffer, j, alpha, formatIndex, flags, pixelAspect);
    // Which file failed and the saver's reason, in one record per file, in words: the saver's
    // function names stay out, and so does its naming of the file again.
    if (saved.isError())
      result.add(nullptr, ImgWriteError, "Could not write \"%s\": %s", name, saverReason(saved, name).c_str());
  }
  return result;
}

} // namespace KUtils
