// Helper of the Python format test: writes render images in the orders the
// system uses, and dumps what the C++ reader delivers for a file (every
// callback call, the result code and the info-tag table) in the text form
// that the Python reader produces for the same file.
//
//   imagefiles_klimg_tool write saver|denoiser|everything|unclosed|appended <file>
//   imagefiles_klimg_tool append <file>   (a note and a 3 x 2 region of channel 0)
//   imagefiles_klimg_tool dump <file> [threads]
//   imagefiles_klimg_tool buckets <file> <writers>
//                         a 96 x 64 image of every channel written as 16 x 16
//                         buckets by that many threads at once
//   imagefiles_klimg_tool raw <file> [bare]
//                         the image writer's raw path: the saver's channels,
//                         camera, scene and (unless bare) one full-size region
//                         and three information pairs set through the raw-image
//                         settings, then writeImage(file, -1, null, 0x100, 0);
//                         prints the result

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "imagefiles/ri_file_mt.h"
#include "imagefiles/writer/default_image_writer.h"
#include "utils/escaped_exception.h"
#include "utils/file_stream.h"
#include "ri_test_support.h"
#include "utils/process_start.h"

using namespace ritest;

static int writeFile(const char *kind, const char *path) {
  bool ok = false;
  if (!std::strcmp(kind, "saver")) {
    RIFile file;
    ok = writeSaverOrder(file, path);
  } else if (!std::strcmp(kind, "denoiser")) {
    RIFile file;
    ok = writeDenoiserOrder(file, path);
  } else if (!std::strcmp(kind, "everything")) {
    RIFile file;
    ok = writeEverything(file, path, true);
  } else if (!std::strcmp(kind, "unclosed")) {
    // What a writer that stopped half way leaves: written through a stream of the
    // caller's, since a file the writer creates by name is dropped unless closed.
    PFileStream stream;
    RIFile file;
    ok = stream.create(path, 0) == 0 && writeEverything(file, path, false, &stream);
  } else if (!std::strcmp(kind, "appended")) {
    RIFile file;
    ok = writeEverything(file, path, true);
    RIFile again;
    ok = ok && appendNoteAndRegion(again, path);
  } else {
    std::fprintf(stderr, "unknown kind %s\n", kind);
    return 2;
  }
  return ok ? 0 : 1;
}

static int dumpFile(const char *path, int threads) {
  RIFileMT file(nullptr, threads);
  KUtils::ErrorChain err = file.Open(path, nullptr);
  if (err.isError()) {
    std::fprintf(stderr, "%s\n", err.getText().ptr());
    return 1;
  }
  RecordingCallback callback;
  int rc = file.readTags(&callback);
  // Regions decoded on several workers arrive in any order among themselves;
  // the single-threaded order is the file order, which the dump keeps.
  for (const auto &line : callback.lines) std::printf("%s\n", line.c_str());
  std::printf("result %d\n", rc);
  int tableRc = file.readInfoTags();
  std::printf("readInfoTags %d\n", tableRc);
  for (const auto &line : tableLines(file)) std::printf("%s\n", line.c_str());
  file.Close();
  return 0;
}

// Buckets taken by the writer threads in turn, as a renderer's threads do.
static int writeBuckets(const char *path, int writers) {
  constexpr int width = 96, height = 64, bucket = 16;
  RIFile file;
  const auto &defs = allChannels();
  if (file.Create(path, nullptr).isError() || file.WriteHeader(32).isError() ||
      file.WTResolution(width, height, 1.0f).isError())
    return 1;
  Band first(defs, 0, 0, bucket, bucket);
  if (file.WTChannelInfo(&first.region).isError()) return 1;
  const int across = width / bucket, count = across * (height / bucket);
  std::atomic<int> next{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t)
    threads.emplace_back([&] {
      for (int b = next.fetch_add(1); b < count; b = next.fetch_add(1)) {
        const int x = (b % across) * bucket, y = (b / across) * bucket;
        Band band(defs, x, y, x + bucket, y + bucket);
        KUtils::ErrorChain err = file.WTRegion(&band.region, -1, b, 0);
        if (err.isError()) {
          std::fprintf(stderr, "%s\n", err.getText().ptr());
          failures.fetch_add(1);
        }
      }
    });
  for (auto &t : threads) t.join();
  return failures.load() == 0 && !file.Close().isError() ? 0 : 1;
}

static int writeRaw(const char *path, bool bare) {
  using namespace KUtils;
  ImageWriterInterface *writer = newDefaultImageWriter();
  PluginBase *plugin = writer->getPlugin();
  auto *raw = dynamic_cast<RawImageSettingsInterface *>(plugin->getInterface(kRawImageSettingsInterfaceId));
  auto *info = dynamic_cast<KeloInfoInterface *>(plugin->getInterface(kKeloInfoInterfaceId));
  const auto &defs = allChannels();
  std::vector<std::unique_ptr<DescribedChannel>> descriptions;
  RIChannelTable table;
  for (const auto &d : defs) {
    descriptions.emplace_back(new DescribedChannel(d));
    table.append(descriptions.back().get());
  }
  raw->setBitsPerChannel(32);
  raw->setWidth(kWidth);
  raw->setHeight(kHeight);
  raw->setPixelAspect(1.0f);
  RIRenderRegion rr{0, 0, 0, kWidth, kHeight};
  raw->setRenderRegion(&rr);
  raw->setBucketWidth(16);
  raw->setBucketHeight(16);
  raw->setVariableBuckets(0);
  raw->setChannels(&table);
  RICameraInfo cam = sampleCamera();
  raw->setCameraInfo(&cam);
  RISceneInfo scene;
  scene.renderTime = 12345;
  scene.setSceneName("Living room");
  raw->setSceneInfo(&scene);
  Band band(defs, 0, 0, kWidth, kHeight);
  RIInfoMap pairs;
  if (!bare) {
    raw->setRegionData(&band.region);
    insertInfoPair(pairs, "renderer", "Kelo 4");
    insertInfoPair(pairs, "samples", "256");
  }
  info->setInfoPairs(pairs);
  KUtils::ErrorChain result = writer->writeImage(path, -1, nullptr, 0x100, 0);
  raw->setRegionData(nullptr);
  raw->setChannels(nullptr);
  deleteDefaultImageWriter(writer);
  std::printf("%s\n", result.getText().ptr());
  return result.getCode(0) ? 1 : 0;
}

namespace {

int run(int argc, char **argv) {
  if (argc >= 3 && !std::strcmp(argv[1], "raw")) return writeRaw(argv[2], argc >= 4 && !std::strcmp(argv[3], "bare"));
  if (argc >= 4 && !std::strcmp(argv[1], "write")) return writeFile(argv[2], argv[3]);
  if (argc >= 4 && !std::strcmp(argv[1], "buckets")) return writeBuckets(argv[2], std::atoi(argv[3]));
  if (argc >= 3 && !std::strcmp(argv[1], "append")) {
    RIFile file;
    return appendNoteAndRegion(file, argv[2]) ? 0 : 1;
  }
  if (argc >= 3 && !std::strcmp(argv[1], "dump")) return dumpFile(argv[2], argc >= 4 ? std::atoi(argv[3]) : 1);
  std::fprintf(stderr, "usage: %s write <kind> <file> | dump <file> [threads]\n", argv[0]);
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  KUtils::startProcess();
  // Whatever escapes (out of memory) fails the run with its reason, not by SIGABRT.
  return KUtils::runCatchingAll("imagefiles_klimg_tool", 98, [&] { return run(argc, argv); });
}
