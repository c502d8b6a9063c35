// How fast the XML document reads and writes a large lens database, and how
// fast paths are normalised (the scene loader normalises every file name).

#include <benchmark/benchmark.h>

#include <string>

#include "utils/char_string.h"
#include "utils/mem_stream.h"
#include "utils/path_utils.h"
#include "utils/xml_document.h"

namespace {

std::string lensDatabase(int lenses) {
  std::string text = "<?xml version=\"1.0\"?>\n<lensdatabase version=\"2\">\n";
  for (int i = 0; i < lenses; ++i) {
    text += "  <lens>\n    <maker>Kelo &amp; Sons</maker>\n    <model>Lens " + std::to_string(i) +
            "</model>\n    <calibration>\n";
    for (int f = 0; f < 4; ++f)
      text += "      <distortion model=\"ptlens\" focal=\"" + std::to_string(18 + f * 10) +
              "\" a=\"0.0123\" b=\"-0.0345\" c=\"0.0011\"/>\n";
    text += "    </calibration>\n  </lens>\n";
  }
  return text + "</lensdatabase>\n";
}

void BM_XmlParse(benchmark::State &state) {
  const std::string text = lensDatabase(int(state.range(0)));
  for (auto _ : state) {
    PXML doc;
    doc.parse(text.c_str());
    benchmark::DoNotOptimize(doc.nodeCount());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_XmlParse)->Arg(100)->Arg(10000);

void BM_XmlWrite(benchmark::State &state) {
  const std::string text = lensDatabase(int(state.range(0)));
  PXML doc;
  doc.parse(text.c_str());
  PMemStream mem(1 << 16);
  for (auto _ : state) {
    mem.reset(false);
    benchmark::DoNotOptimize(doc.writeStream(&mem));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * mem.size());
}
BENCHMARK(BM_XmlWrite)->Arg(100)->Arg(10000);

void BM_NormalizePath(benchmark::State &state) {
  KUtils::CharString out;
  for (auto _ : state) {
    KUtils::normalizePath(out, "/data/projects\\scene 01/./textures/../maps//wood/oak_diffuse.0001.exr");
    benchmark::DoNotOptimize(out.ptr());
  }
}
BENCHMARK(BM_NormalizePath);

} // namespace

BENCHMARK_MAIN();
