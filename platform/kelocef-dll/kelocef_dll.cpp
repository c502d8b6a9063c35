// Stand-in for the interface library that runs inside the host process. Each entry
// point leaves a marker file in $KELO_TEST_MARKER_DIR, so a test can see it was called.

#include <cstdlib>
#include <fstream>
#include <string>

namespace {
void mark(const char *name) {
  const char *folder = getenv("KELO_TEST_MARKER_DIR");
  if (folder != nullptr)
    std::ofstream(std::string(folder) + "/" + name) << (getenv("PATH") != nullptr ? getenv("PATH") : "") << "\n";
}
} // namespace

extern "C" __attribute__((visibility("default"))) void initCef() { mark("initCef"); }

extern "C" __attribute__((visibility("default"))) void shutdownCef() { mark("shutdownCef"); }
