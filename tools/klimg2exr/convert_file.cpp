#include "tools/klimg2exr/convert_file.h"

#include <OpenEXR/OpenEXRConfig.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "imagefiles/bitmap/exr/exr_bitmap.h"
#include "imagefiles/ri_format.h"
#include "tools/klimg2exr/contents_listing.h"
#include "tools/klimg2exr/converter_settings.h"
#include "tools/klimg2exr/exr_converter_output.h"
#include "tools/klimg2exr/klimg_callback.h"
#include "tools/klimg2exr/output_set.h"
#include "utils/char_string.h"
#include "utils/file_names.h"
#include "utils/file_replacement.h"
#include "utils/file_set_journal.h"
#include "utils/thread_manager.h"
#include "utils/console.h"
#include "utils/program_options.h"

namespace Klimg2Exr {

namespace {

// The channel names of render images written before channel lists existed,
// in the order users know them.
const char *const kLegacyChannels[26] = {
    "Atmosphere", "Background", "Diffuse",   "Reflect",  "Refract", "SelfIllum",     "Shadow",
    "Specular",   "Light",      "GI",        "Caustics", "RawGI",   "RawLight",      "RealColor",
    "MtlID",      "RenderID",   "ObjectID",  "Color",    "Alpha",   "ReflectFilter", "RefractFilter",
    "RawReflect", "RawRefract", "RawShadow", "Normal",   "ZDepth"};

// 0 when the file is missing, empty or an OpenEXR file (by its magic number); -1 for
// anything else, a user's file that a conversion must not destroy; the errno value when
// it cannot be looked at (a name too long, a folder that cannot be searched).
int holdsExrOrNothing(const char *name) {
  FILE *f = std::fopen(name, "rb");
  if (!f) return errno == ENOENT ? 0 : (errno ? errno : EIO);
  unsigned char head[4];
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  static const unsigned char kExrMagic[4] = {0x76, 0x2f, 0x31, 0x01};
  return n == 0 || (n == 4 && std::memcmp(head, kExrMagic, 4) == 0) ? 0 : -1;
}

// An existing output that is no regular file (a device, pipe or socket) is refused
// before it is opened: reading a pipe to look for the magic number would wait for ever.
bool outputRefused(const char *name, MessageCollector *messages) {
  const int kind = KUtils::checkOutputFile(name);
  if (kind == 0) return false;
  logError(messages, "Output file \"%s\" cannot be written: %s; nothing converted.", name,
           KUtils::fileWriteErrorText(kind).c_str());
  return true;
}

// Whether the conversion of input may write output: not the input itself, not a device,
// pipe or folder, and missing, empty or an OpenEXR file. Says why not. The hint about
// quoting patterns goes with the output named on the command line only: there an unquoted
// pattern that the shell expanded into two names makes a render image the output; an output
// chosen in the window or made from the input's name has nothing to do with quoting.
bool outputAllowed(const char *output, const char *input, MessageCollector *messages, bool hint) {
  if (KUtils::sameFile(output, input)) {
    logError(messages, "Output file \"%s\" is the input file itself; nothing converted.", output);
    return false;
  }
  if (outputRefused(output, messages)) return false;
  const int held = holdsExrOrNothing(output);
  if (held > 0) {
    logError(messages, "Output file \"%s\" cannot be written: %s; nothing converted.", output,
             KUtils::fileWriteErrorText(held).c_str());
    return false;
  }
  if (held < 0) {
    logError(messages, "Output file \"%s\" exists and is not an OpenEXR file; nothing converted%s", output,
             hint ? " (quote a pattern of input files, as in \"*.klimg\")." : ".");
    return false;
  }
  return true;
}

} // namespace

namespace {

// A line that the next one redraws ("Scanning...", "45% done") is on the terminal: a message
// goes below it, not over it.
bool redrawnLineShown = false;

// Progress redrawn in place, on a terminal only: a pipe or a log file gets the messages.
void showRedrawnLine(const char *format, const char *input, int percent = 0) {
  if (!settings().verbose || !isatty(STDOUT_FILENO)) return;
  std::printf(format, input, percent);
  KUtils::flushStandardOutput();
  redrawnLineShown = true;
}

// The blanks that cover the rest of a redrawn line when a line of its own takes its place.
const char *redrawnLinePadding() { return redrawnLineShown ? "                 " : ""; }

void endRedrawnLine() {
  if (!redrawnLineShown) return;
  std::fputs("\n", stdout);
  KUtils::flushStandardOutput();
  redrawnLineShown = false;
}

void writeMessage(MessageCollector *messages, FILE *console, bool lineEnd, const char *format, va_list args) {
  char text[500];
  // A long file name is cut in its middle: the reason after it stays.
  const int n = KUtils::formatKeepingEnds(text, sizeof text, format, args);
  if (n < 0) text[0] = 0;
  if (settings().verbose || !messages) {
    endRedrawnLine();
    std::fputs(text, console);
    if (lineEnd) std::fputs("\n", console);
    if (console == stdout)
      KUtils::flushStandardOutput();
    else
      std::fflush(console);
  } else {
    *messages += text;
    if (lineEnd) *messages += "\n";
  }
}

} // namespace

void logMessage(MessageCollector *messages, bool lineEnd, const char *format, ...) {
  va_list args;
  va_start(args, format);
  writeMessage(messages, stdout, lineEnd, format, args);
  va_end(args);
}

void logError(MessageCollector *messages, const char *format, ...) {
  va_list args;
  va_start(args, format);
  writeMessage(messages, stderr, true, format, args);
  va_end(args);
}

std::string usageText() {
  std::string t;
  t += "Converter of .klimg files to .exr files, version 2.0.03\nBuild from " __DATE__ "\n\n";
  t += "This program converts render images to OpenEXR files. It uses the OpenEXR\nlibrary, "
       "version " OPENEXR_VERSION_STRING ", for writing the .exr files.\n\n";
  t += "Usage:\n  klimg2exr <klimg file> <exr file> [options]\n    where <klimg file> is a .klimg file and <exr file> "
       "is an .exr file.\n    The filenames cannot contain wildcards.\nor\n  klimg2exr <klimg file> [options]\n    "
       "where <klimg file> is a .klimg file, which will be copied to an .exr\n    file with the same name but with the "
       ".exr extension.\n    In this form <klimg file> can contain wildcards.\n\n";
  t += "Options:\n  -info Prints information about the specified .klimg file(s). Does not\n        perform any "
       "conversion.\n\n";
  t += "  -half Stores the data in the .exr file as 16-bit floating point numbers.\n        If this option is not "
       "specified, the data is stored as 32-bit floating\n        point numbers.\n\n";
  t += "  -sRGB Converts the RGB data from the .klimg file to the sRGB color space\n        before writing to the .exr "
       "file. If this option is not specified, the\n        data is stored in linear RGB space.\n\n";
  t += "  -gamma <gamma value> Applies the specified gamma correction to the RGB colors\n        before writing to the "
       ".exr file (each value v becomes v^(1/gamma)).\n        If this option is not specified, the\n        data is "
       "stored in linear space.\n\n";
  t += "  -channel <name> Only reads the specified channel from the .klimg file and\n        writes it as the RGB "
       "channel in the output file. Use the -info option\n        to see the available channel names in the file. For "
       "older .klimg\n        files without channel name information, see the list below for\n        available "
       "channel names.\n\n";
  t += "  -compression <method> Sets the compression type. See below for available\n        compression methods. If "
       "not specified, the ZIP method is used.\n\n";
  t += "  -dwaCompressionLevel <level> A floating-point value that controls the\n        compression level when using "
       "the lossy DWA compression methods.\n\n";
  t += "  -bufsize <buffer size> Sets the maximum allocated buffer size. The default\n        is 500 MB. If the image "
       "does not fit into the max buffer size, it is\n        converted in several passes.\n        Use -bufsize 0 for "
       "unlimited buffer size.\n        Use -bufsize 0 in conjunction with -separateFiles or -multiPart to\n        "
       "read the whole image at once for best performance.\n        The buffer holds the image's rows; the compression "
       "threads and the\n        largest stored bucket of the file need memory besides.\n\n";
  t += "  -dataWindow Tries to find the valid data window from the .klimg file. This\n        requires that the file "
       "can be read in one pass. The non-zero pixels\n        in the alpha channel are used to determine the data "
       "window.\n\n";
  t += "  -separateFiles Writes each channel into a separate .exr file.\n\n";
  t += "  -multiPart Writes each channel into a separate OpenEXR2 'part'.\n\n";
  t += "  -longChanNames Enable channel names with more than 31 characters.\n        Produced .exr file will NOT be "
       "compatible with OpenEXR 1.x if a long\n        channel name is present.\n\n";
  t += "  -threads <num> Use <num> computation threads. Default or 0 - equal to the\n        number of processors\n\n";
  t += "Examples:\n  klimg2exr test.klimg test.exr -sRGB\n    Converts all supported channels in the .klimg file into "
       "respective\n    channels in the .exr file and converts RGB channels to sRGB color space.\n\n";
  t += "  klimg2exr \"test*.klimg\" -half -bufsize 5\n    Converts all .klimg files in the current directory to .exr "
       "files\n    and stores the data as half-precision floating-point numbers.\n    Uses max. 5 MB per channel for "
       "the conversion.\n\n";
  t += "  klimg2exr test.klimg test.exr -channel KeloGlobalIllumination -half\n    Extracts the global illumination "
       "channel from the .klimg file and\n    stores it as the RGB channel in the .exr file, with half-precision\n    "
       "floating-point numbers.\n\n";
  return t;
}

void exrNameFor(const char *input, char *output, int size) {
  if (size < 1) return;
  const size_t length = std::strlen(input);
  size_t keep = length;
  for (size_t i = length; i > 0; --i) {
    const char ch = input[i - 1];
    if (ch == '.') {
      keep = i - 1;
      break;
    }
    if (ch == '/' || ch == '\\') break;
  }
  std::snprintf(output, static_cast<size_t>(size), "%.*s.exr", static_cast<int>(keep), input);
}

namespace {

void logWriteError(MessageCollector *messages, const char *output, const ExrConverterOutput &out) {
  // One sentence: the file once and the reason in words (the output's own failure code means
  // nothing to the reader).
  logError(messages, "Error writing file \"%s\": %s.", output, out.reason.c_str());
}

// The output of one channel in one-file-per-channel mode: the given name
// without its extension (its last four characters), "_", the channel's name
// with every path separator made harmless, ".exr".
std::string separateFileName(const char *output, const char *channelName) {
  std::string base(output);
  if (base.size() >= 4) base.resize(base.size() - 4);
  std::string channel(channelName);
  for (char &ch : channel)
    if (ch == '/' || ch == '\\') ch = '_';
  return base + "_" + channel + ".exr";
}

// The journal of the set of files of one output (utils/file_set_journal.h): beside them,
// named after the output so that the next run over it finds the journal a killed one left.
// A name as long as the folder takes is cut (at the start of a UTF-8 character): two long
// names may then share a journal, which only makes one run finish the other's set.
std::string separateFilesJournalName(const char *output) {
  static const char kEnding[] = ".exr.journal";
  std::string base(output);
  if (base.size() >= 4) base.resize(base.size() - 4);
  const size_t slash = base.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // Room for the ending, and for that of the temporary under which the journal is written.
  const size_t room = NAME_MAX - (sizeof kEnding - 1) - (sizeof ".XXXXXX.part" - 1);
  if (base.size() - nameStart > room) {
    size_t cut = nameStart + room;
    while (cut > nameStart && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return base + kEnding;
}

} // namespace

int convertFile(const char *input, const char *output, MessageCollector *messages, const ConversionProgress *progress,
                bool outputFromCommandLine) {
  ConverterSettings &s = settings();
  if (!input || !output) return -1;
  if (s.info) {
    logError(messages, "Option -info not supported in this mode");
    return -1;
  }
  // A run over this output that was killed while putting its files in place left them
  // part old, part new: finished first, whatever this run then writes or fails to write.
  const std::string journal = separateFilesJournalName(output);
  bool finished = false;
  if (const int rc = KUtils::recoverFileSet(journal, &finished); rc != 0) {
    logError(messages, "Cannot finish the files that a killed run left with \"%s\": %s.", journal.c_str(),
             rc == EINVAL ? "it is not a journal of this user's" : KUtils::fileWriteErrorText(rc).c_str());
    return -1;
  }
  if (finished)
    logError(messages, "The files that a killed run left with \"%s\" were put in place as one set.", journal.c_str());
  if (!outputAllowed(output, input, messages, outputFromCommandLine)) return -1;
  showRedrawnLine("\"%s\": Scanning...\r", input);
  if (s.channelName) s.outputMode = 0;

  int outputs = 1;
  bool first = true;
  std::unique_ptr<KLImgCallback> cb(new KLImgCallback());
  // The threads that compress the output inflate the input too.
  cb->readThreads = std::max(1, s.threads);
  std::unique_ptr<ExrConverterOutput> out;
  std::vector<std::pair<std::unique_ptr<ExrConverterOutput>, std::string>> completed;
  std::string current(output);
  int wx0 = 0, wy0 = 0, wx1 = 0, wy1 = 0;
  if (s.verbose && s.outputMode == 2) std::printf("Converting \"%s\" -> \"%s\"\n", input, output);

  bool stop = false;
  bool writeFailed = false;
  int outputIndex = 0;
  // The whole file's fraction: outputs done, bands of this output done, rows of this band read.
  // Regions come in the file's order, not by rows: the fraction told only goes forward.
  double told = 0.0;
  auto fileFraction = [&](double bandFraction) {
    const double rows = cb->height > 0 ? (cb->bandStart + bandFraction * cb->bandLines) / cb->height : 0.0;
    told = std::max(told, (outputIndex + std::min(rows, 1.0)) / std::max(outputs, 1));
    return told;
  };
  if (progress) cb->progress = [&](double bandFraction) { return (*progress)(fileFraction(bandFraction)); };
  for (int i = 0; i < outputs && !stop; ++i) {
    outputIndex = i;
    cb->bandStart = 0;
    // An image held whole serves every output from its one pass; a larger one is read
    // again for each output, band by band.
    const bool readsAgain = s.bufferSizeMB > 0 && !cb->wholeImage;
    if (readsAgain) cb->setUpOutput(i);
    int passes = 0;
    do {
      ++passes;
      bool readNow = false;
      if (first || readsAgain) {
        cb->readPass(input);
        readNow = true;
        if (cb->state < 0) {
          stop = true;
          break;
        }
      }
      if (first) {
        wx0 = wy0 = 0;
        wx1 = cb->width - 1;
        wy1 = cb->height - 1;
        if (s.dataWindow) {
          if (cb->bandLines < cb->height) {
            cb->state = kStateNoDataWindow;
            stop = true;
            break;
          }
          cb->dataWindowBounds(&wx0, &wy0, &wx1, &wy1);
          if (wx0 > wx1) wx0 = 0, wx1 = 1;
          if (wy0 > wy1) wy0 = 0, wy1 = 1;
          // Never beyond the image, whatever a small image makes of 0..1.
          if (wx1 > cb->width - 1) wx1 = cb->width - 1;
          if (wy1 > cb->height - 1) wy1 = cb->height - 1;
        }
      }
      if (first || (s.outputMode == 1 && cb->bandStart == 0)) {
        if (s.outputMode == 1) {
          outputs = cb->writtenChannelCount();
          // Every channel's file is looked at before the first one is written: a refused
          // one leaves nothing converted.
          for (int c = 0; first && c < outputs && !stop; ++c)
            stop = !outputAllowed(separateFileName(output, cb->channel(cb->fileChannel(c)).name).c_str(), input,
                                  messages, false);
          if (stop) break;
          current = separateFileName(output, cb->channel(cb->fileChannel(i)).name);
        } else if (s.outputMode == 2) {
          outputs = cb->writtenChannelCount() - (cb->alphaIndex >= 0 ? 1 : 0);
        }
        out.reset();
        out.reset(new ExrConverterOutput(s.outputMode == 2, s.outputMode == 1 ? cb->fileChannel(i) : -1,
                                         current.c_str(), wx0, wy0, wx1, wy1, cb.get()));
        if (out->error != 0) {
          first = false;
          break;
        }
        out->startPart();
      }
      if (s.outputMode == 2 && cb->bandStart == 0 && !first) out->startPart();

      int rx = 0, ry = 0, rw = cb->width, rh = cb->bandLines;
      if (s.dataWindow) {
        cb->bandLines = wy1 - wy0 + 1;
        cb->bandStart = wy0;
        rx = wx0;
        ry = wy0;
        rw = wx1 - wx0 + 1;
        rh = wy1 - wy0 + 1;
      }
      if (readNow) {
        if (s.sRGB) applySRGBCurve(*cb, rx, ry, rw, rh, cb->width);
        if (s.gammaSet) applyGamma(*cb, rx, ry, rw, rh, cb->width);
      }
      out->writeBand(cb->bandStart);
      if (out->error != 0) {
        first = false;
        break;
      }
      showRedrawnLine("\"%s\": %i%% done       \r", input,
                      static_cast<int>((static_cast<int64_t>(cb->bandStart) + cb->bandLines) * 100 / cb->height));
      // Writing a band takes as long as reading it: the caller may stop between the two.
      if (progress && !(*progress)(fileFraction(1.0))) {
        cb->state = kStateCancelled;
        stop = true;
        first = false;
        break;
      }
      cb->bandStart += cb->bandLines;
      first = false;
    } while (cb->bandStart < cb->height && !s.dataWindow);
    if (stop) break;
    // The one file of a single-part or multi-part output failed: no later part is read for it.
    if (out && out->error != 0 && s.outputMode != 1) break;
    // The file of each channel waits beside its output until every channel is written:
    // a run that fails part way leaves the old set of files, not a mixture of two runs.
    if (out && s.outputMode == 1) {
      out->complete();
      if (out->error == 0) completed.emplace_back(std::move(out), current);
    }
    // Each failed output is reported when it ends: in one-file-per-channel
    // mode a later output that succeeds must not hide it.
    if (out && out->error != 0 && s.outputMode == 1) {
      logWriteError(messages, current.c_str(), *out);
      writeFailed = true;
    }
    // An output that failed was not written, whole or in part.
    if (s.verbose && !(out && out->error != 0)) {
      if (s.outputMode == 2) {
        const int ch = cb->partChannel(i);
        std::printf("Part %i (%s) written in %i pass%s%s\n", i + 1, ch >= 0 ? cb->channel(ch).name : "", passes,
                    passes > 1 ? "es" : "", redrawnLinePadding());
      } else {
        std::printf("\"%s\" -> \"%s\" in %i pass%s%s\n", input, current.c_str(), passes, passes > 1 ? "es" : "",
                    redrawnLinePadding());
      }
      redrawnLineShown = false;
      KUtils::flushStandardOutput();
    }
  }

  // Only a conversion that read its input whole puts its output in place.
  if (out && !stop && cb->state >= 0) out->finish();
  if (!completed.empty() && !stop && cb->state >= 0 && !writeFailed) {
    std::vector<ExrConverterOutput *> set;
    for (auto &entry : completed) set.push_back(entry.first.get());
    std::string failedName;
    const int rc = commitOutputSet(set, separateFilesJournalName(output), &failedName);
    if (rc != 0) {
      logError(messages, "Error writing file \"%s\": %s; the earlier files were kept.", failedName.c_str(),
               KUtils::fileWriteErrorText(rc).c_str());
      writeFailed = true;
    }
  }
  const int state = cb->state;
  int result = 0;
  switch (state) {
  case kStateOpenFailed:
    if (cb->openError != 0)
      logError(messages, "Error opening file \"%s\": %s.", input, KUtils::fileOpenErrorText(cb->openError).c_str());
    else
      logError(messages, "Error opening file \"%s\".", input);
    break;
  case kStateReadFailed:
    // The reader's own reason where it stopped the read.
    if (cb->failure)
      logError(messages, "Error reading file \"%s\": %s.", input, cb->failure);
    else if (cb->readResult != 0 && renderImageReadError(cb->readResult))
      logError(messages, "Error reading file \"%s\": %s.", input, renderImageReadError(cb->readResult));
    else
      logError(messages, "Error reading file \"%s\".", input);
    break;
  case kStateNoDataWindow:
    logError(messages, "Data Window option specified but file \"%s\" could not be read in one pass.", input);
    logError(messages, "Increase buffer size or use -bufsize 0 to load the whole image.");
    break;
  case kStateNoChannel:
    logError(messages, "Specified channel name \"%s\" not found or channel is not a RGB channel in file \"%s\".",
             s.channelName ? s.channelName : "", input);
    if (s.verbose) logError(messages, "Use the -info option to list the available channels in this file.");
    break;
  case kStateNoMemory: logError(messages, "Error reading file \"%s\" : memory allocation failed.", input); break;
  case kStateCancelled: logError(messages, "Conversion of \"%s\" cancelled: nothing written.", input); break;
  case kStateClaimsTooMuch:
    logError(messages, "Error reading file \"%s\": its %d channels of %d x %d pixels are more than its data can hold.",
             input, cb->claimedChannels, cb->width, cb->height);
    break;
  default:
    if (state < 0) logError(messages, "Error reading file \"%s\" : internal error.", input);
    break;
  }
  if (state < 0) {
    result = -1;
  } else if (stop) {
    result = -1;
  } else if (writeFailed) {
    result = -1;
  } else if (out && out->error != 0) {
    logWriteError(messages, current.c_str(), *out);
    result = -1;
  }
  out.reset();
  cb.reset();
  return result;
}

int convertBatch(const char *pattern, MessageCollector *messages) {
  ConverterSettings &s = settings();
  if (!pattern) return -1;
  KUtils::FileNameList names;
  names.find(pattern);
  if (names.empty()) {
    logError(messages, "No files match \"%s\"", pattern);
    return 10;
  }
  int converted = 0;
  bool anyFailed = false;
  // A name given without a wildcard is the user's input, refused with its reason if need be.
  const bool wildcard = std::strpbrk(pattern, "*?[") != nullptr;
  // A run again over a folder ("*") finds the outputs of the last one: each is passed over,
  // not taken for an input (its output would be itself).
  std::unordered_map<std::string, std::string> outputOf;
  if (wildcard && !s.info)
    for (int i = 0; i < names.count(); ++i) {
      char output[4096];
      exrNameFor(names[i], output, sizeof output);
      if (std::strcmp(output, names[i]) != 0) outputOf.emplace(output, names[i]);
    }
  for (int i = 0; i < names.count(); ++i) {
    const char *name = names[i];
    if (const auto made = outputOf.find(name); made != outputOf.end()) {
      logError(messages, "\"%s\" is passed over: it is the output of \"%s\".", name, made->second.c_str());
      continue;
    }
    // What a pattern matches beside the render images (a folder, a pipe, a device, a
    // link to one) is passed over with a word, never waited on or read.
    const int kind = wildcard ? KUtils::checkOutputFile(name) : 0;
    if (kind != 0) {
      logError(messages, "\"%s\" is passed over: %s.", name,
               kind == EISDIR ? "it is a folder" : KUtils::fileOpenErrorText(kind).c_str());
      continue;
    }
    if (s.info) {
      if (listContents(name, messages) != 0) anyFailed = true;
    } else {
      char output[4096];
      exrNameFor(name, output, sizeof output);
      if (convertFile(name, output, messages) == 0)
        ++converted;
      else
        anyFailed = true;
    }
    KUtils::flushStandardOutput();
  }
  if (s.verbose && !s.info) std::printf("\n%i file(s) converted.\n", converted);
  // A run that reported a failed conversion does not end as a success.
  return anyFailed ? -1 : 0;
}

namespace {

constexpr const char *kProgram = "klimg2exr";
// The converter's own version, as its usage's first line names it.
constexpr const char *kOwnVersion = "2.0.03";

// The usage with the lists of legacy channel names and compression methods.
void printUsage(FILE *out) {
  std::fputs(usageText().c_str(), out);
  std::fputs("Legacy channel names (Kelo 1.47.xx-1.48.xx):\n", out);
  for (int i = 0; i < 26; ++i) std::fprintf(out, i == 0 ? "  %s" : ", %s", kLegacyChannels[i]);
  std::fputs("\n\n", out);
  std::fputs("Compression methods:\n", out);
  for (int i = 0; i < kCompressionCount; ++i) std::fprintf(out, i == 0 ? "  %s" : ", %s", compressionName(i));
  std::fputs("\n\n", out);
}

// A gamma below the smallest normal float has no float inverse: every pixel above 1 would
// become infinite.
const KUtils::RealRange kGammaRange{FLT_MIN, FLT_MAX, true};

// An option with a value, with its own words for a missing one, one that is no number and
// one out of range; the option's name heads the message of a missing value.
KUtils::OptionSpec withWords(KUtils::OptionSpec o, const char *missing, const char *notNumber = nullptr,
                             const char *outOfRange = nullptr) {
  o.missing = missing;
  o.notValid = notNumber ? notNumber : "";
  o.outOfRange = outOfRange ? outOfRange : "";
  return o;
}

// The converter's options, each storing into `s`; the two file names go into `positional`.
KUtils::CommandLineTable klimg2exrTable(ConverterSettings &s, const char **positional, int *positionals) {
  using namespace KUtils;
  CommandLineTable t;
  t.program = kProgram;
  t.usage = printUsage;
  t.ownVersion = kOwnVersion;
  t.refusedStatus = 1;
  t.ignoreCase = true;
  OptionSpec compression = textOption("-compression", nullptr);
  compression.missing = "-compression: Compression method expected.";
  compression.wholeRefusal = true;
  compression.apply = [&s](const OptionValue &v) -> std::string {
    const int c = findCompression(v.text);
    if (c < 0) return std::string("Invalid compression method specified \"") + v.text + "\"";
    s.compression = c;
    return std::string();
  };
  t.options = {
      switchOption("-half", [&s] { s.half = 1; }),
      switchOption("-separateFiles", [&s] { s.outputMode = 1; }),
      switchOption("-multiPart",
                   [&s] {
                     s.outputMode = 2;
                     s.maxChannelNameLength = 255;
                   }),
      switchOption("-longChanNames", [&s] { s.maxChannelNameLength = 255; }),
      switchOption("-info", [&s] { s.info = 1; }),
      switchOption("-sRGB", [&s] { s.sRGB = 1; }),
      switchOption("-dataWindow", [&s] { s.dataWindow = 1; }),
      compression,
      withWords(
          realOption("-dwaCompressionLevel", kNonNegativeFloat, [&s](double v) { s.dwaCompressionLevel = float(v); }),
          "-dwaCompressionLevel: Compression level value expected.", "Invalid compression level format.",
          "Invalid compression level value"),
      withWords(textOption("-channel",
                           [&s](const char *v) {
                             std::free(s.channelName);
                             s.channelName = strdup(v);
                           }),
                "-channel: Channel name expected."),
      withWords(integerOption("-bufsize", 0, INT_MAX, [&s](long long v) { s.bufferSizeMB = int(v); }),
                "-bufsize: Buffer size expected.", "Invalid buffer size number format.", "Invalid buffer size"),
      withWords(realOption("-gamma", kGammaRange,
                           [&s](double v) {
                             s.gamma = float(v);
                             s.gammaSet = 1;
                           }),
                "-gamma: Gamma value.", "Invalid gamma format.", "Invalid gamma value"),
      withWords(integerOption("-threads", 0, 64, [&s](long long v) { s.threads = int(v); }),
                "-threads: Invalid number of threads.", "Invalid number of threads.", "Invalid number of threads."),
  };
  t.operand = [positional, positionals](const char *word) -> std::string {
    if (*positionals == 2) return std::string("Too many arguments (\"") + word + "\")";
    positional[(*positionals)++] = word;
    return std::string();
  };
  return t;
}

} // namespace

namespace {

void setThreadCount(ConverterSettings &s) {
  if (s.threads == 0) s.threads = KUtils::getDefaultNumThreads();
  if (s.threads < 2) s.threads = 0;
  if (s.threads > 64) s.threads = 64;
  setExrThreadCount(s.threads);
}

bool hasDisplay() {
  const char *display = std::getenv("DISPLAY");
  return display && display[0];
}

} // namespace

int runKlimg2Exr(int argc, char **argv, WindowEntry window) {
  ConverterSettings &s = settings();
  if (argc < 2 && window && hasDisplay()) {
    s.verbose = 0;
    setThreadCount(s);
    return window(argc, argv);
  }
  // Without a display the help shows how the console converter is used
  // instead, lists included.
  if (argc < 2) {
    KUtils::refuseCommandLine(kProgram, printUsage, "the window of klimg2exr needs a display (DISPLAY is not set).");
    return 1;
  }
  // Its own words for help, and the ones every program answers.
  if (strcasecmp(argv[1], "-help") == 0 || strcasecmp(argv[1], "-?") == 0) {
    printUsage(stdout);
    return 0;
  }

  const char *positional[2] = {nullptr, nullptr};
  int positionals = 0;
  const KUtils::CommandLineResult line =
      KUtils::parseCommandLine(klimg2exrTable(s, positional, &positionals), argc, argv);
  if (!line.run) return line.status;
  // Options alone convert nothing: say so, rather than end without a word.
  if (positionals == 0) {
    KUtils::refuseCommandLine(kProgram, printUsage, "no input file given");
    return 1;
  }

  if (s.dwaCompressionLevel >= 0 && s.compression != 8 && s.compression != 9)
    std::fprintf(stderr, "\nWarning: -dwaCompressionLevel specified but the compession type is not DWA!\n\n");
  setThreadCount(s);
  // A conversion's result is its output files; a listing's is what it prints.
  if (!s.info) KUtils::setStandardOutputRole(KUtils::StandardOutputRole::Messages);

  MessageCollector messages;
  int status;
  if (positionals == 2)
    status = convertFile(positional[0], positional[1], &messages, nullptr, true);
  else
    status = convertBatch(positional[0], &messages);
  std::free(s.channelName);
  s.channelName = nullptr;
  return status;
}

} // namespace Klimg2Exr
