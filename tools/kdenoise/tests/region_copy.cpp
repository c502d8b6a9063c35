// Test program: reads an image into a region as the denoiser does, prints one
// line per region channel ("index type alias name"), and writes the colour
// back with the denoiser's writer.
//
//   region_copy IN OUT [BUFFER]
//
// With BUFFER the region's serialised form goes to that file too, so tests
// can compare every pixel read. Exit status: 0, 1 when the read failed
// (nothing is written then), 2 when the write failed.

#include <cstdio>
#include <vector>

#include "imagefiles/region_data.h"
#include "utils/default_progress.h"
#include "tools/kdenoise/region_image.h"
#include "utils/process_start.h"

int main(int argc, char **argv) {
  KUtils::startProcess();
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: region_copy IN OUT [BUFFER]\n");
    return 1;
  }
  KUtils::DefaultProgress log(KUtils::DefaultProgress::FLAG_STDOUT);
  log.setVerboseLevel(1); // errors only: stdout carries the channel list
  KUtils::KLRegionData region;
  if (!readRegionImage(&log, argv[1], &region)) return 1;
  for (int i = 0; i < region.getNumChannels(); ++i) {
    const KUtils::KLRegionChannel *c = region.channel(i);
    std::printf("%d %d %d %s\n", i, c->type, c->aliasId, c->name);
  }
  std::fflush(stdout);
  if (argc == 4) {
    std::vector<unsigned char> buffer(static_cast<size_t>(region.getBufferSize()));
    FILE *f = std::fopen(argv[3], "wb");
    if (!f || region.getBuffer(buffer.data(), static_cast<int64_t>(buffer.size())) != 1 ||
        std::fwrite(buffer.data(), 1, buffer.size(), f) != buffer.size()) {
      if (f) std::fclose(f);
      return 2;
    }
    if (std::fclose(f) != 0) return 2;
  }
  return reportError(&log, writeRegionImage(&log, &region, argv[2]), argv[2]) ? 2 : 0;
}
