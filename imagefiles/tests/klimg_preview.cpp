// klimg_preview: writes the preview of a render image as a binary PPM, so a
// person can look at it and the tests can compare it.
//
//   klimg_preview <in.klimg> <out.ppm> <width> <height> [-keepAspect] [-background R G B]
//
// Prints "width height renderTime hasSettings sceneName" of the file on success.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imagefiles/ri_preview.h"
#include "utils/escaped_exception.h"
#include "utils/process_start.h"

namespace {

int run(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: klimg_preview <in.klimg> <out.ppm> <width> <height> [-keepAspect] [-background R G B]\n");
    return 2;
  }
  const int width = std::atoi(argv[3]), height = std::atoi(argv[4]);
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
    std::fprintf(stderr, "bad size\n");
    return 2;
  }
  bool keepAspect = false;
  uint8_t background[3] = {0, 0, 0};
  for (int a = 5; a < argc; ++a) {
    if (std::strcmp(argv[a], "-keepAspect") == 0) {
      keepAspect = true;
    } else if (std::strcmp(argv[a], "-background") == 0 && a + 3 < argc) {
      for (int k = 0; k < 3; ++k) background[k] = static_cast<uint8_t>(std::atoi(argv[++a]));
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[a]);
      return 2;
    }
  }
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  RIFileNoteInfo info;
  const bool ok = ReadRIFilePreview(argv[1], width, height, rgb.data(), &info, keepAspect, background, nullptr);
  FILE *f = std::fopen(argv[2], "wb");
  if (!f) return 2;
  std::fprintf(f, "P6\n%d %d\n255\n", width, height);
  std::fwrite(rgb.data(), 1, rgb.size(), f);
  std::fclose(f);
  std::printf("%d %d %d %d %s\n", info.width, info.height, info.renderTime, info.hasSettings,
              info.sceneName ? info.sceneName : "");
  delete[] info.sceneName;
  return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  KUtils::startProcess();
  // Whatever escapes (out of memory) fails the run with its reason, not by SIGABRT.
  return KUtils::runCatchingAll("klimg_preview", 98, [&] { return run(argc, argv); });
}
