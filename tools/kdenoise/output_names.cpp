#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "tools/kdenoise/kdenoise_app.h"
#include "utils/file_names.h"
#include "utils/file_replacement.h"
#include "utils/console.h"

namespace {

// Where the file-name component starts: after the last separator.
size_t fileNameStart(const char *name) {
  size_t start = 0;
  for (size_t i = 0; name[i]; ++i)
    if (name[i] == '/' || name[i] == '\\') start = i + 1;
  return start;
}

void noFilesFound(const KDenoiseApp &app) {
  KUtils::flushStandardOutput();
  std::fprintf(stderr, "No files found matching \"%s\"\n", app.inputFile.c_str());
}

} // namespace

std::string makeOutputName(const char *input, bool sequence, const char *suffix) {
  const size_t length = std::strlen(input);
  const size_t base = fileNameStart(input);
  size_t insert = std::string::npos;
  if (sequence) {
    size_t end = length;
    while (end > base && !std::isdigit(static_cast<unsigned char>(input[end - 1]))) --end;
    if (end > base) {
      size_t start = end;
      while (start > base && std::isdigit(static_cast<unsigned char>(input[start - 1]))) --start;
      if (start > base && (input[start - 1] == '.' || input[start - 1] == '_')) --start;
      insert = start;
    }
  }
  if (insert == std::string::npos) {
    const char *dot = std::strrchr(input + base, '.');
    insert = dot ? static_cast<size_t>(dot - input) : length;
  }
  return std::string(input, insert) + suffix + (input + insert);
}

int frameNumberOf(const char *fileName) {
  const char *name = fileName + fileNameStart(fileName);
  size_t end = std::strlen(name);
  while (end > 0 && !std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
  size_t start = end;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
  long long value = 0;
  for (size_t i = start; i < end; ++i) {
    value = value * 10 + (name[i] - '0');
    if (value > 0x7fffffff) value = 0x7fffffff;
  }
  return static_cast<int>(value);
}

int collectFiles(KDenoiseApp &app) {
  KUtils::FileNameList matched;
  if (!matched.find(app.inputFile.c_str()) || matched.count() == 0) {
    noFilesFound(app);
    return STATUS_NO_FILES;
  }
  matched.sort();
  app.sequence = matched.count() > 1 ? 1 : 0;
  // A file that is the output of another one was written by an earlier run, in
  // either mode (a lone file or a frame of a sequence) and by either engine: it is
  // neither denoised again nor used as a neighbour, and this run's outputs never
  // replace an input.
  std::unordered_set<std::string> outputs;
  // A name given without a wildcard is the user's input, refused with its reason when read.
  const bool wildcard = std::strpbrk(app.inputFile.c_str(), "*?[") != nullptr;
  for (int i = 0; i < matched.count(); ++i)
    for (const bool sequence : {false, true})
      for (const char *s : {"_denoised", "_denoised_ocl"}) outputs.insert(makeOutputName(matched[i], sequence, s));
  for (int i = 0; i < matched.count(); ++i) {
    if (outputs.count(matched[i])) continue;
    // What a pattern matches beside the images (a folder, a pipe, a device, a link to
    // one) is passed over with a word, never waited on or read.
    const int kind = wildcard ? KUtils::checkOutputFile(matched[i]) : 0;
    if (kind != 0) {
      std::fflush(stdout);
      std::fprintf(stderr, "\"%s\" is passed over: %s.\n", matched[i],
                   kind == EISDIR ? "it is a folder" : KUtils::fileOpenErrorText(kind).c_str());
      continue;
    }
    app.files.emplace_back(matched[i]);
  }
  for (const std::string &file : app.files) {
    KUtils::FileIdentity identity;
    if (KUtils::identifyFile(file.c_str(), identity)) app.inputFiles.insert(identity);
  }
  if (app.files.empty()) {
    noFilesFound(app);
    return STATUS_NO_FILES;
  }
  if (app.sequence) {
    app.neighbours = std::max(0, std::min(app.frameBlend, KDenoiseApp::kMaxFrameBlend));
    std::printf("Denoising %i file(s), blending %i frame(s).\n", static_cast<int>(app.files.size()),
                2 * app.neighbours + 1);
    KUtils::flushStandardOutput();
  }
  return -1;
}
