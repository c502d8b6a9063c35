// Test helper: reads an EXR file through the EXR render-image reader into a
// callback and prints what the callback receives, one line per call; the
// pixels of region i go to <prefix><i>.raw as 32-bit floats, row by row.
//
//   exr_read_dump <file.exr> <prefix>
//
// The exit status is the reader's result (0, or 1 for -1).

#include <cstdio>
#include <string>
#include <vector>

#include "imagefiles/exr_file.h"
#include "imagefiles/paged_buffer.h"
#include "utils/process_start.h"

namespace {

class DumpCallback : public RIFileCallback {
public:
  explicit DumpCallback(std::string p) : prefix(std::move(p)) {}
  bool resolution(int w, int h, float aspect) override {
    std::printf("resolution %d %d %g\n", w, h, aspect);
    return true;
  }
  bool channelCount(int count) override {
    std::printf("count %d\n", count);
    return true;
  }
  bool channelInfo(int index, int type, int alias, const char *name) override {
    std::printf("channel %d %d %d %s\n", index, type, alias, name ? name : "");
    return true;
  }
  bool region(KUtils::PagedBuffer &data, int n, int c, int x, int y, int w, int h, int, int) override {
    std::printf("region %d %d %d %d %d %d %d\n", c, x, y, w, h, n, data.getElementSize());
    std::vector<char> bytes(static_cast<size_t>(n) * data.getElementSize());
    data.copyTo(bytes.data(), n);
    std::string name = prefix + std::to_string(c) + ".raw";
    FILE *f = std::fopen(name.c_str(), "wb");
    if (f) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    return true;
  }

private:
  std::string prefix;
};

} // namespace

int main(int argc, char **argv) {
  KUtils::startProcess();
  if (argc < 3) return 2;
  ExrFile file(1);
  KUtils::ErrorChain err = file.Open(argv[1], nullptr);
  if (err.isError()) std::printf("open %s\n", err.getText().ptr());
  DumpCallback cb(argv[2]);
  int rc = file.readTags(&cb);
  std::printf("result %d\n", rc);
  file.Close();
  return rc == 0 ? 0 : 1;
}
