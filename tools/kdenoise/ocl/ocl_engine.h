#pragma once

// The denoiser's OpenCL engine: the processor engine's filter as OpenCL
// kernels, run strip by strip on one device or on several at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/kdenoise/denoise_options.h"
#include "tools/kdenoise/ocl/device_list.h"
#include "tools/kdenoise/ocl/strip_plan.h"

class DenoiseChannel;
class DenoiseFrame;
class OCLDevice;

namespace KUtils {
class ThreadManager;
}

// The kernel text travels scrambled inside the program.
const unsigned char *findEmbeddedFile(const char *name, size_t *length);
std::string unscramble(const unsigned char *bytes, size_t length, const char *key);
std::string loadKernelSource(const char *base, const char *extension);
// Tests build another text in its place (null: the embedded one).
void setKernelSourceForTests(const char *text);

struct OCLBuffer {
  cl_mem mem = nullptr;
  uint64_t size = 0;
  int type = 3;     // 0 read-write, 1 write-only, 2 read-only, 3 none
  int zeroFlag = 0; // the last data written was one 4-byte zero
};

// A device's buffers, handed out per strip and kind, recycled after each strip
// and reused while they are large enough.
class OCLBufferCache {
public:
  explicit OCLBufferCache(OCLDevice *device) : device_(device) {}
  ~OCLBufferCache();
  // The buffer of (region, key) of at least `bytes`; null when it cannot be made.
  OCLBuffer *get(const DenoiseRegion &region, const void *key, uint64_t bytes, bool create);
  void recycle();
  void releaseAll();
  int freeCount() const { return static_cast<int>(free_.size()); }
  int usedCount() const { return static_cast<int>(used_.size()); }

  struct Key {
    int region[8];
    const void *channel;
    bool operator==(const Key &o) const;
  };
  struct KeyHash {
    size_t operator()(const Key &k) const;
  };

private:
  OCLDevice *device_;
  std::unordered_map<Key, OCLBuffer *, KeyHash> map_;
  std::vector<OCLBuffer *> used_;
  std::vector<OCLBuffer *> free_;
};

class OCLDevice {
public:
  ~OCLDevice();
  void init(const OCLDeviceInfo &info, float kernelFactor, KUtils::ProgressCallback *log);
  KUtils::ErrorChain loadKernel(const char *text, size_t length, const char *options);
  // Creates or reuses the buffer and writes the data (a repeated 4-byte zero
  // is not written again). The OpenCL status.
  int ensureBuffer(const char *name, OCLBuffer &buffer, int type, uint64_t size, const void *data);

  struct PassInputs;
  // reportProgress: the pass's progress counts these regions (off when the
  // caller counts strips from several devices itself).
  int denoiseRegions(const PassInputs &pass, const std::vector<DenoiseRegion> &regions, uint64_t *elapsedMs,
                     bool reportProgress = true);

  OCLDeviceInfo info;
  float kernelFactor = 0.45f;
  KUtils::ProgressCallback *log = nullptr;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_program program = nullptr;
  cl_kernel denoiseKernel = nullptr;
  cl_kernel pointerKernel = nullptr;
  DenoiseChannel *outputChannel = nullptr;
  std::unique_ptr<OCLBufferCache> bufferCache;
  OCLDeviceLimits limits;

private:
  int uploadKind(const PassInputs &pass, const DenoiseRegion &region, int kind, int mask[], OCLBuffer **buffer);
  std::vector<float> staging_;
};

// What one element pass gives every device.
struct OCLDevice::PassInputs {
  int frameCount = 0;
  // Per frame, per kind (input, filter, positions, normals, noise level,
  // defocus amount, diffuse, reflection and refraction filter); null where absent.
  const DenoiseChannel *channels[21][9] = {};
  float frameNumbers[21] = {};
  const DenoiseChannel *snapshot = nullptr; // the output as it was before the pass
  DenoiseOptions options;
  PreviewTarget *preview = nullptr;
  std::mutex *previewLock = nullptr;
};

class OCLDenoiseImpl {
public:
  OCLDenoiseImpl() = default;
  ~OCLDenoiseImpl();
  KUtils::ErrorChain init(int mode, const char *query, float kernelFactor, KUtils::ProgressCallback *log);
  KUtils::ErrorChain pickDevices(int mode, const char *query);
  KUtils::ErrorChain loadKernel();

  int prepare(const DenoiseChannel &remainder);
  int run(KUtils::ThreadManager *threads, int frameCount, DenoiseFrame *const *frames, DenoiseChannel *const *inputs,
          const DenoiseOptions &options, int useNoiseLevels, uint64_t *elapsedMs, DenoiseChannel *const *filters,
          int passFlag, PreviewTarget *preview);
  void readBack(DenoiseChannel &destination);
  void addBackground(const DenoiseChannel &background);
  void finish();

private:
  std::vector<int> order_;
  std::unique_ptr<OCLDeviceList> list_;
  std::vector<std::unique_ptr<OCLDevice>> devices_;
  float kernelFactor_ = 0.45f;
  KUtils::ProgressCallback *log_ = nullptr;
  std::unique_ptr<DenoiseChannel> output_;
  std::mutex regionLock_;
  std::vector<DenoiseRegion> lastRegions_;
  std::vector<int> lastRegionDevices_;
};
