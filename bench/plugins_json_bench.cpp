// How fast a whole scene is written as JSON (the interface application asks for whole
// scenes), against Python's json.dumps with compact separators on the same data in the
// same run: about 10,000 plugins of about 20 parameters each.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kelocef/kelocefapi/scene.h"
#include "utils/scratch_folder.h"

namespace {

// Fills the scene with the same data on each run, since every name and value comes from the
// indices alone. Names differ by i, and every third one has no suffix: plugin 3 is a BRDFKeloMtl
// called "/Material 3", plugin 4 a TexBitmap called "/Material 4/Texture".
void fillScene(KeloCef::Scene &scene, int plugins, int params) {
  for (int i = 0; i < plugins; ++i) {
    const std::string name = "/Material " + std::to_string(i) + (i % 3 ? "/Texture" : "");
    KeloCef::PluginRecord *p = scene.newPlugin(i % 2 ? "BRDFKeloMtl" : "TexBitmap", name, "material", false);
    for (int k = 0; k < params; ++k) {
      std::string value;
      switch (k % 5) {
      case 0: value = "Color(0.5, 0.25, " + std::to_string(i % 100) + ")"; break;
      case 1: value = std::to_string(i * 0.001); break;
      case 2: value = "/Material " + std::to_string(i) + "/Texture"; break;
      case 3: value = "List(/a,/b,/c)"; break;
      // The one value with a backslash, quotes and a newline, which JSON must escape; with 20
      // parameters it comes up four times per plugin (k = 4, 9, 14, 19).
      default: value = "C:\\maps\\wood \"oak\"\n" + std::to_string(k); break;
      }
      p->params["param_" + std::to_string(k)] = value;
    }
    p->userData["swatch_type"] = "sphere";
  }
}

// Keeps the fastest run, the one least disturbed by other load on the machine. The caller goes on
// to use the text left in json. With runs at 0 the result would be 1e30.
double bestSeconds(int runs, KeloCef::Scene &scene, std::string &json) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    scene.getPluginsJSON(json);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

} // namespace

int main() {
  KeloCef::Scene scene("bench");
  fillScene(scene, 10000, 20);
  std::string json;
  const double ours = bestSeconds(5, scene, json);

  const KUtils::ScratchFolder scratch("kelo-plugins-json-bench");
  const std::string path = scratch.file("plugins.json");
  if (path.empty()) return 1;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(path, std::ios::binary) << json;
  // Python reads the same scene back and writes it again, five times, keeping the best.
  const std::string cmd = std::string("/usr/bin/python3 -c \"") +
                          "import json, sys, time\n"
                          "data = json.loads(open(sys.argv[1], encoding='utf-8').read())\n"
                          "best = 1e30\n"
                          "for _ in range(5):\n"
                          "    t = time.perf_counter()\n"
                          "    out = json.dumps(data, separators=(',', ':'), ensure_ascii=False)\n"
                          "    best = min(best, time.perf_counter() - t)\n"
                          "assert json.loads(out) == data\n"
                          "print(best)\n" +
                          "\" " + path;
  // The shell gets the script between double quotes, so the script itself may use only single
  // quotes.
  FILE *pipe = popen(cmd.c_str(), "r");
  double python = 0;
  // popen succeeds once the shell starts, so a missing interpreter or a failed assert shows up
  // here, as output with no number in it.
  if (pipe == nullptr || std::fscanf(pipe, "%lf", &python) != 1) {
    std::fprintf(stderr, "python3 did not answer\n");
    return 1;
  }
  pclose(pipe);
  std::printf("getPluginsJSON, %zu plugins, %zu bytes: %.1f ms\n", scene.plugins().size(), json.size(), ours * 1e3);
  std::printf("python json.dumps (compact) of the same data: %.1f ms\n", python * 1e3);
  // Above 1 ours is faster: 120 ms for Python against 40 ms gives 3.00.
  std::printf("ratio python / ours: %.2f\n", python / ours);
  return 0;
}
