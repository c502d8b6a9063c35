// How fast the XML document reads and writes a large lens database, and how
// fast paths are normalised (the scene loader normalises every file name).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench/peer_ratios.h"

#include "utils/char_string.h"
#include "utils/mem_stream.h"
#include "utils/path_utils.h"
#include "utils/scratch_folder.h"
#include "utils/xml_document.h"

namespace {

// Measures parsing and writing of generated lens databases, and the normalising of one awkward
// path. The same generator feeds our benchmarks and a Python script, so both sides work on
// identical text. Path normalising has its peer inside this program, while the XML peer times come
// from a child process and are joined to our runs by name.
std::string lensDatabase(int lenses) {
  std::string text = "<?xml version=\"1.0\"?>\n<lensdatabase version=\"2\">\n";
  for (int i = 0; i < lenses; ++i) {
    text += "  <lens>\n    <maker>Kelo &amp; Sons</maker>\n    <model>Lens " + std::to_string(i) +
            "</model>\n    <calibration>\n";
    // Four calibrations per lens, with focal lengths 18, 28, 38 and 48.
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
    // A new document per iteration, so each parse starts empty and freeing the tree is timed too.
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
    // Starts the output over before each write. The size read after the loop is multiplied by the
    // iterations, so it has to be that of a single document.
    mem.reset(false);
    benchmark::DoNotOptimize(doc.writeStream(&mem));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * mem.size());
}
BENCHMARK(BM_XmlWrite)->Arg(100)->Arg(10000);

void BM_NormalizePath(benchmark::State &state) {
  KUtils::CharString out;
  for (auto _ : state) {
    // The path mixes a backslash, a dot step, a parent step and a doubled slash.
    KUtils::normalizePath(out, "/data/projects\\scene 01/./textures/../maps//wood/oak_diffuse.0001.exr");
    benchmark::DoNotOptimize(out.ptr());
  }
}
BENCHMARK(BM_NormalizePath);

// std::filesystem's lexical normal form of the same path: a peer in the C++ library.
void BM_StdLexicallyNormal(benchmark::State &state) {
  // On POSIX the backslash is an ordinary character here, so the two results may differ in that
  // place.
  for (auto _ : state) {
    std::filesystem::path p("/data/projects\\scene 01/./textures/../maps//wood/oak_diffuse.0001.exr");
    benchmark::DoNotOptimize(p.lexically_normal().native().data());
  }
}
BENCHMARK(BM_StdLexicallyNormal);

// Python's ElementTree (expat's parser in C) reading and writing the same documents, the
// best of five runs of each: the peer of the XML document.
std::map<std::string, double> pythonElementTree() {
  std::map<std::string, double> times;
  const KUtils::ScratchFolder scratch("kelo-xml-bench");
  // The same sizes as the Arg values above; the keys end in them, as in "python ElementTree
  // parse/100", to match BM_XmlParse/100.
  for (int lenses : {100, 10000}) {
    const std::string path = scratch.file("lenses" + std::to_string(lenses) + ".xml");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(path, std::ios::binary) << lensDatabase(lenses);
    // The script sits inside shell double quotes and therefore uses only single quotes itself. It
    // reads the file before starting the clock, so disk time is left out.
    const std::string cmd =
        "/usr/bin/python3 -c \""
        "import sys, time, xml.etree.ElementTree as ET\n"
        "text = open(sys.argv[1], 'rb').read()\n"
        "parse = write = 1e30\n"
        "for _ in range(5):\n"
        "    t = time.perf_counter(); root = ET.fromstring(text); parse = min(parse, time.perf_counter() - t)\n"
        "    t = time.perf_counter(); ET.tostring(root); write = min(write, time.perf_counter() - t)\n"
        "print(parse, write)\n"
        "\" " +
        path;
    FILE *pipe = popen(cmd.c_str(), "r");
    double parse = 0, write = 0;
    // Unless both numbers arrive, this size gets no entries, for instance when Python is absent.
    if (pipe && std::fscanf(pipe, "%lf %lf", &parse, &write) == 2) {
      times["python ElementTree parse/" + std::to_string(lenses)] = parse;
      times["python ElementTree write/" + std::to_string(lenses)] = write;
    }
    if (pipe) pclose(pipe);
  }
  return times;
}

} // namespace

// Written out instead of using the macro, because pythonElementTree has to be passed along as the
// source of the outside times.
int main(int argc, char **argv) {
  return kelobench::runWithPeerRatios(
      argc, argv,
      {{"BM_XmlParse", "python ElementTree parse", "Python 3's xml.etree (expat), best of five"},
       {"BM_XmlWrite", "python ElementTree write", "Python 3's xml.etree, best of five"},
       {"BM_NormalizePath", "BM_StdLexicallyNormal", "libstdc++ std::filesystem::path::lexically_normal"}},
      pythonElementTree);
}
