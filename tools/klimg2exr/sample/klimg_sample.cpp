// klimg_sample: writes a render image with deterministic content, for the
// converter's tests, the demo and the benchmark.
//
//   klimg_sample <out.klimg> [-size W H] [-channels N] [-tile T] [-border B]
//                [-nocamera] [-noinfo] [-nocolor]
//
// Channels, in order: "RGB color" (colour), "Alpha", "ZDepth", "Normals"
// (3D vector), "UV" (2D vector), "ObjectID" (integer), "Beauty4" (RGBA),
// "Diffuse" (colour), then "Extra_<k>" alternating colour and float, cut to
// N channels (-nocolor leaves the colour channel out). Component k of pixel (x, y) of channel c is
//   float(((x*7 + y*13 + c*31 + k*17) % 1024) / 64.0 - 4.0 + ((x*y + c) % 7) * 0.001)
// and integer pixels are (x*3 + y*5 + c) % 100000; the alpha is 1 inside
// and 0 within B pixels of the border. Regions are written as T x T buckets,
// bottom row of buckets first, the way a renderer hands them out.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"
#include "imagefiles/ri_file.h"
#include "utils/console.h"
#include "utils/process_start.h"
#include "utils/program_options.h"

using namespace RIFormat;

namespace {

struct ChannelPlan {
  std::string name;
  int type;
  int alias;
};

float value(int c, int x, int y, int k) {
  double v =
      ((x * 7 + y * 13 + c * 31 + k * 17) % 1024) / 64.0 - 4.0 + ((static_cast<long long>(x) * y + c) % 7) * 0.001;
  return static_cast<float>(v);
}

void printUsage(FILE *out) {
  std::fputs("Usage: klimg_sample <out.klimg> [-size W H] [-channels N] [-tile T] [-border B] [-nocamera] "
             "[-noinfo] [-nocolor]\n",
             out);
}

} // namespace

int main(int argc, char **argv) {
  KUtils::startProcess();
  const char *out = nullptr;
  int width = 64, height = 48, count = 8, tile = 32, border = 0;
  bool camera = true, info = true, color = true;
  // A size, count or border: a whole number up to 65536 (a sample is never larger).
  KUtils::CommandLineTable table;
  table.program = "klimg_sample";
  table.usage = printUsage;
  table.options = {
      KUtils::integersOption("-size", 2, 1, 65536,
                             [&](const std::vector<long long> &v) {
                               width = int(v[0]);
                               height = int(v[1]);
                             }),
      KUtils::integerOption("-channels", 1, 65536, [&](long long v) { count = int(v); }),
      KUtils::integerOption("-tile", 1, 65536, [&](long long v) { tile = int(v); }),
      KUtils::integerOption("-border", 0, 65536, [&](long long v) { border = int(v); }),
      KUtils::switchOption("-nocamera", [&] { camera = false; }),
      KUtils::switchOption("-noinfo", [&] { info = false; }),
      KUtils::switchOption("-nocolor", [&] { color = false; }),
  };
  table.operand = [&out](const char *word) {
    if (out) return std::string("unexpected argument \"") + word + "\"";
    out = word;
    return std::string();
  };
  table.usageAfterOperand = true;
  const KUtils::CommandLineResult line = KUtils::parseCommandLine(table, argc, argv);
  // The answer is the output asked for: one that cannot be written fails.
  if (line.answered) return KUtils::finishStandardOutput(line.status);
  if (!line.run) return line.status;
  if (!out) {
    KUtils::refuseCommandLine("klimg_sample", printUsage, "no output file named");
    return 1;
  }

  std::vector<ChannelPlan> plans = {{"RGB color", CHANNEL_RGB, kAliasColor}, {"Alpha", CHANNEL_RGB, kAliasAlpha},
                                    {"ZDepth", CHANNEL_FLOAT, kAliasZDepth}, {"Normals", CHANNEL_VECTOR3, 123},
                                    {"UV", CHANNEL_VECTOR2, 1001},           {"ObjectID", CHANNEL_INT, 116},
                                    {"Beauty4", CHANNEL_RGBA, 1002},         {"Diffuse", CHANNEL_RGB, 101}};
  // The colour channel goes before the list is filled up to the count, so that leaving it out
  // never leaves an empty plan at the end.
  if (!color) plans.erase(plans.begin());
  for (int k = 0; static_cast<int>(plans.size()) < count; ++k)
    plans.push_back({"Extra_" + std::to_string(k), k % 2 ? CHANNEL_FLOAT : CHANNEL_RGB, 1010 + k});
  plans.resize(static_cast<size_t>(count));

  RIFile file;
  KUtils::ErrorChain err = file.Create(out, nullptr);
  if (!err.isError()) err = file.WriteHeader(32);
  if (!err.isError()) err = file.WTResolution(width, height, 1.0f);
  KUtils::KLRegionData list;
  list.setRect(0, 0, width, height);
  for (const ChannelPlan &s : plans) list.addChannel(s.type, s.name.c_str(), s.alias, 0, nullptr);
  if (!err.isError()) err = file.WTChannelInfo(&list);
  if (!err.isError() && camera) {
    RICameraInfo cam = {};
    for (int i = 0; i < 16; ++i) cam.transform[i] = (i % 5 == 0) ? 1.0f : 0.25f * i;
    cam.projection = 1;
    cam.aperture = 36.0f;
    cam.fov = 0.785398f;
    cam.targetDistance = 200.0f;
    cam.nearRange = 1.0f;
    cam.farRange = 1000.0f;
    cam.nearClip = 0.1f;
    cam.farClip = 10000.0f;
    cam.focalLength = 35.0f;
    cam.fNumber = 8.0f;
    err = file.WTCameraInfo(&cam);
  }
  if (!err.isError() && info) {
    RIInfoMap pairs;
    insertInfoPair(pairs, "renderTime", "12.5");
    insertInfoPair(pairs, "sceneName", "sample scene");
    err = file.WTKeloInfo(&pairs);
  }

  KUtils::PagedBuffer store(4, kPageBytes);
  for (int ty = (height - 1) / tile; ty >= 0 && !err.isError(); --ty)
    for (int tx = 0; tx * tile < width && !err.isError(); ++tx) {
      const int x0 = tx * tile, y0 = ty * tile;
      const int w = std::min(tile, width - x0), h = std::min(tile, height - y0);
      for (int c = 0; c < count && !err.isError(); ++c) {
        const ChannelPlan &s = plans[static_cast<size_t>(c)];
        uint32_t tag;
        int bpp;
        channelTypeLayout(s.type, &tag, &bpp);
        store.resize(w * h, bpp, kPageBytes, w);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            char *p = static_cast<char *>(store.getElement(y * w + x));
            const int ix = x0 + x, iy = y0 + y;
            if (s.type == CHANNEL_INT) {
              int32_t id = (ix * 3 + iy * 5 + c) % 100000;
              std::memcpy(p, &id, 4);
            } else if (s.alias == kAliasAlpha) {
              const bool inside = ix >= border && iy >= border && ix < width - border && iy < height - border;
              const float a[3] = {inside ? 1.0f : 0.0f, inside ? 1.0f : 0.0f, inside ? 1.0f : 0.0f};
              std::memcpy(p, a, 12);
            } else {
              for (int k = 0; k < bpp / 4; ++k) {
                float v = value(c, ix, iy, k);
                std::memcpy(p + 4 * k, &v, 4);
              }
            }
          }
        err = file.WTChan(&store, c, s.type, x0, y0, w, h, 0, 0);
      }
    }
  KUtils::ErrorChain closed = file.Close();
  if (!err.isError()) err = closed;
  if (err.isError()) {
    std::fprintf(stderr, "klimg_sample: %s\n", err.getText().ptr());
    return 1;
  }
  return 0;
}
