// lensprobe's manual-analysis subcommands:
//
//   lensprobe trace IMAGE X0 Y0 X1 Y1   traces the stroke (X0, Y0) -> (X1, Y1) in a
//                                       black-and-white threshold image (black = edge);
//                                       prints "width <w>", then "x y" per traced point
//   lensprobe edges PHOTO OUT.png       the working image's edge map (the one-argument
//                                       "edges EDGES" is the edge fit of lensprobe_main.cpp)

#include "tools/lenscal/lensprobe/lensfun_commands.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imagefiles/bitmap/image_formats.h"
#include "tools/lenscal/edge_map_filters.h"
#include "tools/lenscal/edge_tracing.h"
#include "tools/lenscal/photo_input.h"
#include "tools/lenscal/lensprobe/probe_reply.h"

namespace {

using LensProbe::fail;
using LensProbe::number;

// The count of 7 covers the program, the subcommand, the image and four coordinates. Arguments are
// checked before the image is loaded, so a bad coordinate is reported without reading the file.
int traceCommand(int argc, char **argv) {
  if (argc != 7) return fail(1, "usage: lensprobe trace IMAGE X0 Y0 X1 Y1");
  float x0, y0, x1, y1;
  if (!number(argv[3], x0) || !number(argv[4], y0) || !number(argv[5], x1) || !number(argv[6], y1))
    return fail(2, "bad coordinate");
  Color8Bit threshold;
  IMGINFO info;
  KUtils::ErrorChain err = loadPhotoFile(argv[2], &threshold, &info);
  // A load can also end without an error code and without pixels; code 2 is then reported in place
  // of 0.
  if (err.getCode(0) || !threshold.data)
    return fail(
        err.getCode(0) ? err.getCode(0) : 2,
        ("cannot read the image" + (err.isError() ? std::string(": ") + err.getText().ptr() : std::string())).c_str());
  // The data keeps a pointer to the local image, which therefore has to outlive it. The stroke is
  // traced inside addEdge, whose returned index picks the edge that holds the width and points
  // printed below.
  ManualAnalysisData data;
  data.thresholdImage = &threshold;
  SelectedEdge &edge = data.edges[data.addEdge({x0, y0}, {x1, y1})];
  std::printf("width %.9g\n", edge.width);
  for (int i = 0; i < edge.points.count(); ++i) std::printf("%.9g %.9g\n", edge.points[i].x, edge.points[i].y);
  return 0;
}

int edgeMapCommand(char **argv) {
  int refused = 0;
  // This comes before any reading or writing, so a refused output path leaves the command at once
  // with the status put in `refused`.
  if (refuseOutputOverInput(argv[3], {argv[2]}, refused)) return refused;
  Color8Bit photo;
  IMGINFO info;
  KUtils::ErrorChain err = loadPhotoFile(argv[2], &photo, &info);
  if (err.getCode(0) || !photo.data)
    return fail(
        err.getCode(0) ? err.getCode(0) : 2,
        ("cannot read the photo" + (err.isError() ? std::string(": ") + err.getText().ptr() : std::string())).c_str());
  int w, h;
  edge_map::workingSize(photo.width, photo.height, w, h);
  // After this step the photo measures exactly w by h, the size the buffer and the output header
  // below rely on.
  if (w != photo.width || h != photo.height) photo.resize(w, h);
  Color8Bit edges;
  edge_map::buildEdgeMap(photo, edges);
  std::vector<uint32_t> argb(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < argb.size(); ++i) {
    // Pixels are read as three consecutive bytes without row padding, so pixel 2 starts at byte 6.
    // Bytes 255, 128, 0 become 0xffff8000, with the top byte making the pixel opaque.
    const unsigned char *p = edges.data + i * 3;
    argb[i] = 0xff000000u | (p[0] << 16) | (p[1] << 8) | p[2];
  }
  IMGINFO out;
  out.width = w;
  out.height = h;
  out.channels = 3;
  out.bitsPerPixel = 24;
  out.bytesPerPixel = 3;
  out.dataWindow[2] = out.displayWindow[2] = w;
  out.dataWindow[3] = out.displayWindow[3] = h;
  err = SaveImageFile(argv[3], &out, argb.data());
  if (err.getCode(0)) return fail(err.getCode(0), err.getText().ptr());
  std::printf("%d %d\n", w, h);
  return 0;
}

} // namespace

// True means the subcommand was recognised, even if it failed; the outcome is in `status`, which
// stays untouched on false. "edges" with one argument has argc 3 and is left to the caller.
bool runManualAnalysisCommand(int argc, char **argv, int &status) {
  if (argc < 2) return false;
  if (!std::strcmp(argv[1], "trace"))
    status = traceCommand(argc, argv);
  else if (!std::strcmp(argv[1], "edges") && argc == 4)
    status = edgeMapCommand(argv);
  else
    return false;
  return true;
}
