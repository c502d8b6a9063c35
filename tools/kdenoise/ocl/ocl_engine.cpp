/*
 * Denoises frames on OpenCL devices, strip by strip. init() picks the devices and gives each its
 * own context, queue and compiled kernels; prepare() then sets the output channel the devices
 * share, which run() needs. run() cuts the output into strips, gathers the frames' input channels
 * and gives the strips to one device directly or to several through a shared counter. A device
 * uploads a strip, runs its kernels and stores the inner part in the output, which addBackground()
 * and readBack() work on afterwards. Each device's cache keeps buffers between strips until
 * finish() frees them.
 */
#include "tools/kdenoise/ocl/ocl_engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "tools/kdenoise/denoise_channel.h"
#include "tools/kdenoise/denoise_frame.h"
#include "tools/kdenoise/ocl/kernel_key.h"
#include "utils/lookup3.h"
#include "utils/multi_threaded_for.h"
#include "utils/progress_callback.h"
#include "utils/timer.h"

extern const unsigned char kEmbeddedKernel[];
// Counts the kernel bytes alone: the build step ends the array with an extra 0 that is not part of
// the scrambled text.
extern const size_t kEmbeddedKernelSize;

namespace {

// Input kinds per frame. The same index picks the slot in PassInputs::channels, the mask bit, the
// cache key and the kernel argument, so all four change together.
constexpr int kKinds = 9;
// Sizes the per-frame arrays on the stack in denoiseRegions(); run() cuts frameCount down to it,
// and without that cut they would overflow.
constexpr int kMaxFrames = 21;
// Cache keys of the strip buffers that hold no single channel.
const char kOutputKey = 0;
// Only the addresses count, the values are not read: nine distinct addresses give the nine kinds
// of one region separate cache entries.
const char kKindKeys[kKinds] = {};

// Plain text, used without unscrambling when set. The pointer alone is kept, so the text has to
// live as long as kernels may be loaded from it.
const char *g_testKernel = nullptr;

// The access is the kernel's, not the host's: type 1 may only be written by a kernel, type 2 only
// read. Cached strip buffers use type 0, so one piece of memory can serve as input now and as
// output later.
cl_mem_flags flagsOf(int type) {
  switch (type) {
  case 1: return CL_MEM_WRITE_ONLY;
  case 2: return CL_MEM_READ_ONLY;
  default: return CL_MEM_READ_WRITE;
  }
}

// The search starts at 0, so an empty channel or one with only negative values gives 0. A NaN
// pixel is passed over, because the comparison inside std::max is false for it.
float channelMaximum(const DenoiseChannel &c) {
  float best = 0.0f;
  for (int y = 0; y < c.height; ++y) {
    float v[3];
    for (int x = 0; x < c.width; ++x) {
      c.getGrey(x, y, v);
      best = std::max(best, v[0]);
    }
  }
  return best;
}

} // namespace

// --- Kernel source

const unsigned char *findEmbeddedFile(const char *name, size_t *length) {
  // Names are matched with dots turned into underscores, so "kernel.cl" is looked up as
  // "kernel_cl". A null name counts as empty and is not found, which gives null and length 0.
  std::string key(name ? name : "");
  int replaced = 0;
  for (char &c : key)
    if (c == '.' && replaced < 100) c = '_', ++replaced;
  if (key != "kernel_cl") {
    if (length) *length = 0;
    return nullptr;
  }
  if (length) *length = kEmbeddedKernelSize;
  return kEmbeddedKernel;
}

// XOR with the same repeating key undoes what the build step did: with 15 letters, byte 17 uses
// key letter 17 % 15 = 2. Missing bytes or an empty key give an empty string, which the engine's
// loadKernel() reports as an error.
std::string unscramble(const unsigned char *bytes, size_t length, const char *key) {
  if (!bytes || !key || !*key || length == 0) return std::string();
  const size_t keyLength = std::strlen(key);
  std::string text(length, '\0');
  for (size_t j = 0; j < length; ++j)
    text[j] = static_cast<char>(bytes[j] ^ static_cast<unsigned char>(key[j % keyLength]));
  return text;
}

std::string loadKernelSource(const char *base, const char *extension) {
  if (g_testKernel) return g_testKernel;
  size_t length = 0;
  const unsigned char *bytes = findEmbeddedFile((std::string(base) + extension).c_str(), &length);
  return unscramble(bytes, length, kKernelKey);
}

void setKernelSourceForTests(const char *text) { g_testKernel = text; }

// --- Buffer cache

bool OCLBufferCache::Key::operator==(const Key &o) const {
  // The channel is compared by address, so two channels with equal pixels are still different
  // keys.
  return std::memcmp(region, o.region, sizeof region) == 0 && channel == o.channel;
}

size_t OCLBufferCache::KeyHash::operator()(const Key &k) const {
  // The eight ints (32 bytes) and the pointer (8 bytes) are packed without gaps, so the hash
  // covers exactly the fields that operator== compares.
  unsigned char bytes[40];
  std::memcpy(bytes, k.region, 32);
  std::memcpy(bytes + 32, &k.channel, 8);
  return KUtils::hashLittle(bytes, 40, 0);
}

OCLBufferCache::~OCLBufferCache() { releaseAll(); }

// Returns the buffer for this region and key, which stays owned by the cache. A hit is returned
// without looking at `bytes`, so the same region and key must ask for the same size until
// recycle(). The contents of a new entry are undefined or left from an earlier strip, so the
// caller has to upload before use. Null means a bad region or key, no entry with create off, or a
// failed allocation.
OCLBuffer *OCLBufferCache::get(const DenoiseRegion &region, const void *key, uint64_t bytes, bool create) {
  if (!key || region.width <= 0 || region.height <= 0) return nullptr;
  Key k;
  const int fields[8] = {region.x,       region.y,       region.width,   region.height,
                         region.innerX0, region.innerX1, region.innerY0, region.innerY1};
  std::memcpy(k.region, fields, sizeof fields);
  k.channel = key;
  auto found = map_.find(k);
  if (found != map_.end()) return found->second;
  if (!create) return nullptr;
  OCLBuffer *buffer = nullptr;
  // Takes the first buffer from the back that is large enough, not the tightest fit: with free
  // sizes 400, 900 and 1200, a request for 800 gets 1200. An oversized buffer does no harm, as
  // transfers state their own byte count. The last element fills the gap, so removal moves nothing
  // else.
  for (size_t i = free_.size(); i-- > 0;)
    if (free_[i]->size >= bytes && free_[i]->mem) {
      buffer = free_[i];
      free_[i] = free_.back();
      free_.pop_back();
      break;
    }
  if (!buffer) {
    buffer = new OCLBuffer;
    // No data is passed, so this only allocates. On failure nothing has entered the map or the
    // used list yet, and deleting the record is enough.
    if (device_->ensureBuffer(std::to_string(region.innerY0).c_str(), *buffer, 0, bytes, nullptr) != 0) {
      delete buffer;
      return nullptr;
    }
  }
  map_[k] = buffer;
  used_.push_back(buffer);
  return buffer;
}

// Ends the use of every buffer handed out but keeps the device memory for the next strip. Pointers
// from get() must not be used after this, since a later get() may give the same buffer to another
// key. The search keeps a buffer from entering the free list twice, which would make releaseAll()
// delete it twice.
void OCLBufferCache::recycle() {
  map_.clear();
  for (OCLBuffer *b : used_)
    if (std::find(free_.begin(), free_.end(), b) == free_.end()) free_.push_back(b);
  used_.clear();
}

void OCLBufferCache::releaseAll() {
  // Moves the used buffers to the free list first, so one loop releases them all. A second call
  // finds the list empty and does nothing.
  recycle();
  for (OCLBuffer *b : free_) {
    if (b->mem) ocl().clReleaseMemObject(b->mem);
    delete b;
  }
  free_.clear();
}

// --- One device

OCLDevice::~OCLDevice() {
  // The cache goes first because its destructor releases memory objects made in the context;
  // kernels go before their program, and the context goes last.
  bufferCache.reset();
  const OpenCLApi &cl = ocl();
  if (denoiseKernel) cl.clReleaseKernel(denoiseKernel);
  if (pointerKernel) cl.clReleaseKernel(pointerKernel);
  if (program) cl.clReleaseProgram(program);
  if (queue) cl.clReleaseCommandQueue(queue);
  if (context) cl.clReleaseContext(context);
}

// Failures here are logged, not returned. A missing context surfaces later, when loadKernel()
// returns an error.
void OCLDevice::init(const OCLDeviceInfo &device, float factor, KUtils::ProgressCallback *progress) {
  info = device;
  kernelFactor = factor;
  log = progress;
  const OpenCLApi &cl = ocl();
  // The list is made of name and value pairs and ends with 0; it ties the context to the platform
  // the device was found on.
  cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(info.platformId),
                                        0};
  cl_int status = 0;
  context = cl.clCreateContext(properties, 1, &info.deviceId, nullptr, nullptr, &status);
  OCL_CHECK(status);
  if (status != CL_SUCCESS && log) log->warning("KDenoise: Failed to create OpenCL context (%i)", status);
  if (context) {
    // Properties 0 make the queue run its commands in order. denoiseRegions() depends on this: it
    // enqueues kernels and the read one after another without linking them by events.
    queue = cl.clCreateCommandQueue(context, info.deviceId, 0, &status);
    OCL_CHECK(status);
    if (status != CL_SUCCESS && log) log->warning("KDenoise: Failed to create OpenCL command queue (%i)", status);
  }
  // The cache calls back into this device to allocate, so the device must keep its address; the
  // engine therefore holds devices by unique_ptr.
  bufferCache = std::make_unique<OCLBufferCache>(this);
  limits = queryDeviceLimits(info);
}

// Compiles the text for this one device and creates both kernels. On failure the error carries as
// much as the driver tells, up to the build log; whatever was already created stays in the members
// for the destructor to release.
KUtils::ErrorChain OCLDevice::loadKernel(const char *text, size_t length, const char *options) {
  const OpenCLApi &cl = ocl();
  // Preset so that a device without a context reports this error instead of success.
  cl_int status = CL_INVALID_CONTEXT;
  if (context) program = cl.clCreateProgramWithSource(context, 1, &text, &length, &status);
  OCL_CHECK(status);
  if (!program || status != CL_SUCCESS)
    return KUtils::ErrorChain("OCLDevice::loadKernel", -1, "Error creating OpenCL program (%i)", status);
  const cl_int built = cl.clBuildProgram(program, 1, &info.deviceId, options, nullptr, nullptr);
  OCL_CHECK(built);
  if (built == CL_SUCCESS) {
    if (log) log->info("KDenoise: OpenCL compiled successfuly");
    cl_int s1 = 0, s2 = 0;
    denoiseKernel = cl.clCreateKernel(program, "denoiseRegion", &s1);
    OCL_CHECK(s1);
    pointerKernel = cl.clCreateKernel(program, "getRealPointer", &s2);
    OCL_CHECK(s2);
    if (s1 != CL_SUCCESS || s2 != CL_SUCCESS) {
      // When both kernels fail, the code of the second one is reported.
      const int failed = s2 != CL_SUCCESS ? s2 : s1;
      return KUtils::ErrorChain("OCLDevice::loadKernel", failed, "Error creating OpenCL kernel (%i)", failed);
    }
    return KUtils::ErrorChain();
  }
  cl_build_status buildStatus = -1;
  cl_int s = cl.clGetProgramBuildInfo(program, info.deviceId, CL_PROGRAM_BUILD_STATUS, sizeof buildStatus, &buildStatus,
                                      nullptr);
  if (s != CL_SUCCESS)
    return KUtils::ErrorChain("OCLDevice::loadKernel", -1,
                              "Error building OpenCL program (error %i), cannot get build status (%i)", built, s);
  // 0 is CL_BUILD_SUCCESS: the build call failed although the driver records a good build, so the
  // log is not fetched.
  if (buildStatus == 0)
    return KUtils::ErrorChain("OCLDevice::loadKernel", -1, "Error building OpenCL program (error %i, build status %i)",
                              built, buildStatus);
  // The log is asked for twice: first with no buffer to learn its length, then with a buffer of
  // that size.
  size_t logLength = 0;
  s = cl.clGetProgramBuildInfo(program, info.deviceId, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logLength);
  if (s != CL_SUCCESS)
    return KUtils::ErrorChain(
        "OCLDevice::loadKernel", -1,
        "Error building OpenCL program (error %i, build status %i), can't get build log length (%i)", built,
        buildStatus, s);
  // The extra byte keeps the text terminated whatever the driver writes, and gives valid storage
  // for a log of length 0.
  std::string buildLog(logLength + 1, '\0');
  s = cl.clGetProgramBuildInfo(program, info.deviceId, CL_PROGRAM_BUILD_LOG, logLength, buildLog.data(), nullptr);
  if (s != CL_SUCCESS)
    return KUtils::ErrorChain("OCLDevice::loadKernel", -1,
                              "Error building OpenCL program (error %i, build status %i), can't get build log (%i)",
                              built, buildStatus, s);
  return KUtils::ErrorChain("OCLDevice::loadKernel", -1,
                            "Error building OpenCL program (error %i, build status %i): %s", built, buildStatus,
                            buildLog.c_str());
}

// Makes `buffer` hold `size` bytes of the given type and uploads `data` if there is any. Memory is
// kept only when size and type match exactly; otherwise it is released and made anew, and the old
// contents are lost. Returns 0 or the OpenCL error. After an error the buffer is empty and has
// type 3, which none of the callers here asks for, so the next call allocates again.
int OCLDevice::ensureBuffer(const char *, OCLBuffer &buffer, int type, uint64_t size, const void *data) {
  const OpenCLApi &cl = ocl();
  const bool reused = buffer.mem && buffer.size == size && buffer.type == type;
  cl_int status = CL_SUCCESS;
  // A single 4-byte zero is remembered in zeroFlag, so that sending zero again to the same buffer
  // can skip the blocking write.
  const bool zero = size == 4 && data && std::memcmp(data, "\0\0\0\0", 4) == 0;
  auto fail = [&](cl_int s) {
    OCL_CHECK(s);
    if (buffer.mem) cl.clReleaseMemObject(buffer.mem);
    buffer.mem = nullptr;
    buffer.size = 0;
    buffer.type = 3;
    buffer.zeroFlag = 0;
    return static_cast<int>(s);
  };
  if (size > 0) {
    if (!reused) {
      if (buffer.mem) cl.clReleaseMemObject(buffer.mem);
      buffer.mem = cl.clCreateBuffer(context, flagsOf(type), size, nullptr, &status);
      // A null buffer with a success status is turned into an error too, so a return of 0 means
      // that memory exists.
      if (status != CL_SUCCESS || !buffer.mem) return fail(status != CL_SUCCESS ? status : CL_OUT_OF_RESOURCES);
      buffer.zeroFlag = 0;
    }
    if (data && !(reused && buffer.zeroFlag && zero)) {
      // The write blocks, so the caller may change or free `data` as soon as this returns.
      status = cl.clEnqueueWriteBuffer(queue, buffer.mem, CL_TRUE, 0, size, data, 0, nullptr, nullptr);
      if (status != CL_SUCCESS) return fail(status);
    }
    if (data) buffer.zeroFlag = zero ? 1 : 0;
    buffer.size = size;
    buffer.type = type;
    return 0;
  }
  if (reused || (buffer.mem && buffer.size == 0 && buffer.type == type)) return 0;
  if (buffer.mem) cl.clReleaseMemObject(buffer.mem);
  unsigned char zeroByte = 0;
  // OpenCL refuses buffers of size 0, so one zero byte stands in and the kernel argument still has
  // a valid object. The size is recorded as 0, so that the next empty request finds it and keeps
  // it.
  buffer.mem = cl.clCreateBuffer(context, flagsOf(type) | CL_MEM_COPY_HOST_PTR, 1, &zeroByte, &status);
  if (status != CL_SUCCESS || !buffer.mem) return fail(status != CL_SUCCESS ? status : CL_OUT_OF_RESOURCES);
  buffer.size = 0;
  buffer.type = type;
  return 0;
}

// Packs one kind of all frames into a single buffer, frame after frame, three floats a pixel. In a
// 100 x 10 region a frame takes 3000 floats, so pixel (3, 1) of frame 2 starts at 6000 + (100 + 3)
// * 3 = 6309. When no frame has the kind, the result is 0 with a null buffer, and the caller binds
// the dummy instead.
int OCLDevice::uploadKind(const PassInputs &pass, const DenoiseRegion &region, int kind, int mask[],
                          OCLBuffer **buffer) {
  *buffer = nullptr;
  bool any = false;
  for (int f = 0; f < pass.frameCount; ++f) any = any || pass.channels[f][kind];
  if (!any) return 0;
  const size_t pixels = static_cast<size_t>(region.width) * region.height;
  // Filled with zeros, so a frame without this kind still takes its place and later frames keep
  // their offsets.
  staging_.assign(pixels * 3 * static_cast<size_t>(pass.frameCount), 0.0f);
  for (int f = 0; f < pass.frameCount; ++f) {
    const DenoiseChannel *c = pass.channels[f][kind];
    if (!c) continue;
    // The bit tells a missing channel from a black one: a frame with kinds 0 and 2 gets mask 1 + 4
    // = 5.
    mask[f] |= 1 << kind;
    float *dst = staging_.data() + pixels * 3 * static_cast<size_t>(f);
    for (int y = 0; y < region.height; ++y)
      for (int x = 0; x < region.width; ++x)
        c->getPixel(region.x + x, region.y + y, dst + (static_cast<size_t>(y) * region.width + x) * 3);
  }
  const uint64_t bytes = staging_.size() * sizeof(float);
  *buffer = bufferCache->get(region, &kKindKeys[kind], bytes, true);
  if (!*buffer) return CL_MEM_OBJECT_ALLOCATION_FAILURE;
  const cl_int s =
      ocl().clEnqueueWriteBuffer(queue, (*buffer)->mem, CL_TRUE, 0, bytes, staging_.data(), 0, nullptr, nullptr);
  OCL_CHECK(s);
  if (s != CL_SUCCESS) *buffer = nullptr;
  return s;
}

// Works through the regions one by one and stops at the first that fails. Statuses are joined with
// OR, so nonzero means failure but two errors can blend: -5 | -4 gives -1. The time is added to
// *elapsedMs, which the caller has to start at 0. staging_ and the cache have no lock, so one
// device must not run this on two threads.
int OCLDevice::denoiseRegions(const PassInputs &pass, const std::vector<DenoiseRegion> &regions, uint64_t *elapsedMs,
                              bool reportProgress) {
  const OpenCLApi &cl = ocl();
  KUtils::ProgressCallback *progress = pass.options.progress;
  const bool shown = progress && pass.options.showProgress && reportProgress;
  KUtils::Timer timer;
  if (shown) progress->setTotal(static_cast<int>(regions.size()));
  OCLBuffer masksBuffer, offsetsBuffer, timesBuffer, dummy;
  int status = 0;
  const float zeros[1] = {0.0f};
  // Bound for each kind that no frame supplies, because OpenCL refuses to run a kernel with an
  // unset argument.
  status |= ensureBuffer("dummy", dummy, 2, 4, zeros);
  for (size_t r = 0; r < regions.size() && status == 0; ++r) {
    const DenoiseRegion &region = regions[r];
    const size_t pixels = static_cast<size_t>(region.width) * region.height;
    // The output as it was before the pass: margins may lie in strips that
    // another device is writing back meanwhile.
    staging_.assign(pixels * 3, 0.0f);
    for (int y = 0; y < region.height; ++y)
      for (int x = 0; x < region.width; ++x)
        pass.snapshot->getPixel(region.x + x, region.y + y,
                                staging_.data() + (static_cast<size_t>(y) * region.width + x) * 3);
    // 12 bytes a pixel are three floats: a 1920 x 64 region has 122880 pixels and needs 1474560
    // bytes.
    OCLBuffer *out = bufferCache->get(region, &kOutputKey, pixels * 12, true);
    if (out) {
      const cl_int s =
          cl.clEnqueueWriteBuffer(queue, out->mem, CL_TRUE, 0, pixels * 12, staging_.data(), 0, nullptr, nullptr);
      OCL_CHECK(s);
      if (s != CL_SUCCESS) out = nullptr;
    }
    int masks[kMaxFrames] = {};
    OCLBuffer *kinds[kKinds] = {};
    for (int k = 0; k < kKinds; ++k) status |= uploadKind(pass, region, k, masks, &kinds[k]);
    // Frame 0 must have its RGB, which is kind 0 and mask bit 0. A failed upload of that kind also
    // ends here, as it leaves the buffer null. The loop is left before its closing recycle(), so
    // that is done here.
    if (!out || !kinds[0] || !(masks[0] & 1)) {
      if (progress)
        progress->warning(!out ? "Aborting OpenCL denoising, output RGB not found"
                               : "Aborting OpenCL denoising, input RGB not found");
      bufferCache->recycle();
      status = -50;
      break;
    }
    float times[kMaxFrames] = {};
    for (int f = 0; f < pass.frameCount; ++f) times[f] = pass.frameNumbers[f];
    status |= ensureBuffer("masks", masksBuffer, 2, sizeof masks, masks);
    // Room for 21 x 9 ints, 756 bytes. Nothing is uploaded: the buffer goes to pointerKernel once
    // per frame and then to denoiseKernel.
    status |= ensureBuffer("offsets", offsetsBuffer, 0, sizeof(int) * kMaxFrames * kKinds, nullptr);
    status |= ensureBuffer("imageTimes", timesBuffer, 2, sizeof times, times);
    if (status != 0) break;

    const int regionPixels = static_cast<int>(pixels);
    for (int f = 0; f < pass.frameCount; ++f) {
      cl_int s = 0;
      // OpenCL copies argument values when they are set, so passing the address of a loop variable
      // is fine, and each enqueued run keeps its own f.
      s |= cl.clSetKernelArg(pointerKernel, 0, sizeof(cl_mem), &masksBuffer.mem);
      s |= cl.clSetKernelArg(pointerKernel, 1, sizeof(int), &regionPixels);
      s |= cl.clSetKernelArg(pointerKernel, 2, sizeof(int), &f);
      s |= cl.clSetKernelArg(pointerKernel, 3, sizeof(cl_mem), &offsetsBuffer.mem);
      OCL_CHECK(s);
      const size_t one = 1;
      cl_event event = nullptr;
      s |= cl.clEnqueueNDRangeKernel(queue, pointerKernel, 1, nullptr, &one, &one, 0, nullptr, &event);
      OCL_CHECK(s);
      if (event) cl.clReleaseEvent(event);
      status |= s;
    }

    const DenoiseOptions &o = pass.options;
    // The order is that of the kernel's first eleven parameters. Both lower inner bounds come
    // before the upper ones, unlike in the cache key, where the X bounds come first.
    const int ints[] = {
        region.x,       region.y,       region.width,    region.height,        region.innerX0,       region.innerY0,
        region.innerX1, region.innerY1, pass.frameCount, outputChannel->width, outputChannel->height};
    int arg = 0;
    cl_int s = 0;
    // arg counts up through the kernel's parameter list, so adding or moving a line shifts all
    // that follow: the ints take 0 to 10, the output 11, the settings 12 to 20, the times 21, the
    // nine kinds 22 to 30 and the offsets 31.
    for (int v : ints) s |= cl.clSetKernelArg(denoiseKernel, arg++, sizeof(int), &v);
    s |= cl.clSetKernelArg(denoiseKernel, arg++, sizeof(cl_mem), &out->mem);
    const int useNoise = 1, passFlag = 1;
    s |= cl.clSetKernelArg(denoiseKernel, arg++, sizeof(float), &o.threshold);
    s |= cl.clSetKernelArg(denoiseKernel, arg++, sizeof(float), &o.radius);
    s |= cl.clSetKernelArg(denoiseKernel, arg++, sizeof(int), &useNoise);
    s |= cl.clSetKernelArg(denoiseKernel, arg++, sizeof(float), &o.strength);
    s |= cl.clSetKernelArg(denoiseKernel, arg++, sizeof(int), &o.autoRadius);
    s |= cl.clSetKernelArg(denoiseKernel, arg++, sizeof(int), &o.singlePass);
    s |= cl.clSetKernelArg(denoiseKernel, arg++, sizeof(int), &passFlag);
    s |= cl.clSetKernelArg(denoiseKernel, arg++, sizeof(float), &kernelFactor);
    // Passes the mask of frame 0 by value; the masks of all frames are in masksBuffer.
    s |= cl.clSetKernelArg(denoiseKernel, arg++, sizeof(int), &masks[0]);
    s |= cl.clSetKernelArg(denoiseKernel, arg++, sizeof(cl_mem), &timesBuffer.mem);
    for (int k = 0; k < kKinds; ++k)
      s |= cl.clSetKernelArg(denoiseKernel, arg++, sizeof(cl_mem), kinds[k] ? &kinds[k]->mem : &dummy.mem);
    s |= cl.clSetKernelArg(denoiseKernel, arg++, sizeof(cl_mem), &offsetsBuffer.mem);
    OCL_CHECK(s);
    status |= s;
    // Checked just before the costly kernel. An abort leaves status as it is, normally 0, so it
    // does not count as a failure; strips already finished stay in the output.
    if (progress && progress->getAbortCode() == 1) {
      progress->info("KDenoise: Denoising aborted");
      bufferCache->recycle();
      break;
    }
    // The global size must be a multiple of the group size, so it is rounded up: 1000 pixels give
    // 1024 work items, 24 of them with no pixel of their own.
    const size_t local = 128, global = (pixels + local - 1) / local * local;
    cl_event event = nullptr;
    s = cl.clEnqueueNDRangeKernel(queue, denoiseKernel, 1, nullptr, &global, &local, 0, nullptr, &event);
    OCL_CHECK(s);
    if (event) cl.clReleaseEvent(event);
    status |= s;
    // This read blocks, and the queue is in order, so it also waits for the kernels before it.
    s = cl.clEnqueueReadBuffer(queue, out->mem, CL_TRUE, 0, pixels * 12, staging_.data(), 0, nullptr, nullptr);
    OCL_CHECK(s);
    status |= s;
    // Only the inner rectangle is stored; the margins were there as input for it. A failed strip
    // leaves the output untouched.
    if (status == 0)
      for (int y = region.innerY0; y < region.innerY1; ++y)
        for (int x = region.innerX0; x < region.innerX1; ++x) {
          // Image coordinates become strip coordinates by taking off the origin: in a strip at (0,
          // 56) of width 100, pixel (3, 64) starts at (8 * 100 + 3) * 3 = 2409.
          const float *p = staging_.data() + (static_cast<size_t>(y - region.y) * region.width + (x - region.x)) * 3;
          outputChannel->setPixel(x, y, p);
          if (pass.preview && pass.preview->pixels && x < pass.preview->width && y < pass.preview->height)
            previewStore(pass.preview->pixels + static_cast<size_t>(y) * pass.preview->width + x,
                         previewWord(p[0], p[1], p[2]));
        }
    if (pass.preview && pass.preview->pixels && pass.preview->window) pass.preview->window->requestRepaint();
    if (shown) progress->setProgress(static_cast<int>(r) + 1);
    // Frees the strip's buffers for reuse, so the next strip of similar size needs no new device
    // memory.
    bufferCache->recycle();
  }
  // These four are locals outside the cache, so nothing else would release them; the breaks above
  // lead here as well.
  for (OCLBuffer *b : {&masksBuffer, &offsetsBuffer, &timesBuffer, &dummy})
    if (b->mem) cl.clReleaseMemObject(b->mem);
  *elapsedMs += static_cast<uint64_t>(timer.elapsed(KUtils::Timer::MILLISECONDS));
  return status;
}

// --- The engine

OCLDenoiseImpl::~OCLDenoiseImpl() {
  finish();
  devices_.clear();
}

KUtils::ErrorChain OCLDenoiseImpl::init(int mode, const char *query, float kernelFactor,
                                        KUtils::ProgressCallback *log) {
  kernelFactor_ = kernelFactor;
  log_ = log;
  const std::string chosen = chooseDeviceQuery(query, log);
  KUtils::ErrorChain err = pickDevices(mode, chosen.c_str());
  if (err.isError()) return err;
  return loadKernel();
}

// Mode 2 uses each device in the picked order, other modes just the first. This relies on order_
// holding at least one device whenever no error came back.
KUtils::ErrorChain OCLDenoiseImpl::pickDevices(int mode, const char *query) {
  list_ = std::make_unique<OCLDeviceList>(0);
  KUtils::ErrorChain err = pickDeviceOrder(
      *list_, query, queryDeviceLimits, [this](int bus) { return displaysOnBus(bus, log_); }, log_, order_);
  if (err.isError()) return err;
  const int count = mode == 2 ? static_cast<int>(order_.size()) : 1;
  for (int k = 0; k < count; ++k) {
    auto device = std::make_unique<OCLDevice>();
    const OCLDeviceInfo &info = list_->device(order_[static_cast<size_t>(k)]);
    device->init(info, kernelFactor_, log_);
    if (log_) {
      log_->info("KDenoise: Using device %d: %s", order_[static_cast<size_t>(k)], info.deviceName.ptr());
      char version[32] = {};
      // One byte less than the array keeps the text terminated. A longer version string makes the
      // query fail, and the line is left out of the log.
      if (ocl().clGetDeviceInfo(info.deviceId, CL_DRIVER_VERSION, sizeof version - 1, version, nullptr) == CL_SUCCESS)
        log_->info("KDenoise: Driver version %s\n", version);
    }
    devices_.push_back(std::move(device));
  }
  return KUtils::ErrorChain();
}

// Each device compiles the text itself, since programs belong to a context. All devices are tried
// before giving up, so the message names each one that failed, as in "Device 0: ..., device 2:
// ...", and a single failure fails the whole call.
KUtils::ErrorChain OCLDenoiseImpl::loadKernel() {
  const std::string text = loadKernelSource("kernel", ".cl");
  if (text.empty()) return KUtils::ErrorChain("OCLDenoiseImpl::loadKernel", -1, "Invalid or zero length OpenCL source");
  std::string combined;
  for (size_t k = 0; k < devices_.size(); ++k) {
    KUtils::ErrorChain err = devices_[k]->loadKernel(text.c_str(), text.size(), "");
    if (!err.isError()) continue;
    combined += (combined.empty() ? "Device " : ", device ") + std::to_string(k) + ": ";
    const KUtils::CharString why = err.getText();
    combined += why.ptr() ? why.ptr() : "";
  }
  // The text goes in as an argument, not as the format, because a build log may contain percent
  // signs.
  if (!combined.empty()) return KUtils::ErrorChain("OCLDenoiseImpl::loadKernel", -1, "%s", combined.c_str());
  return KUtils::ErrorChain();
}

// Readies a cleared output of the size of `remainder`, reusing the old channel when the size fits.
// The devices hold plain pointers to it, so they are set again each time in case the channel was
// replaced.
int OCLDenoiseImpl::prepare(const DenoiseChannel &remainder) {
  if (!output_ || output_->width != remainder.width || output_->height != remainder.height) {
    output_ = std::make_unique<DenoiseChannel>();
    output_->allocate(remainder.width, remainder.height, 2);
  } else {
    output_->clear();
  }
  for (auto &d : devices_) d->outputChannel = output_.get();
  return 1;
}

namespace {

// One item per device: each takes the next free strip until none is left or
// another device failed.
class ParallelDenoiseWithRegions : public KUtils::MultiThreadedFor {
public:
  std::vector<std::unique_ptr<OCLDevice>> *devices = nullptr;
  const OCLDevice::PassInputs *pass = nullptr;
  const std::vector<DenoiseRegion> *regions = nullptr;
  // Guards nextRegion, takenBy and finished. The slots of `times` need no lock, as each device
  // writes only its own.
  std::mutex *lock = nullptr;
  int nextRegion = 0;
  std::atomic<int> error{0};
  std::vector<uint64_t> times;
  std::vector<int> takenBy;
  KUtils::ProgressCallback *log = nullptr;
  // The pass's progress, told of every finished strip under the lock (the
  // devices take one strip at a time and would each count only their own).
  KUtils::ProgressCallback *progress = nullptr;
  int finished = 0;

  // d is the device number. Strips are taken one at a time, so a faster device ends up doing more
  // of them. The loop ends on an abort, on an error of any device, or when the strips run out.
  void body(int d, int *abort, int, int) override {
    while (KUtils::loadAbortCode(abort) == 0 && error.load() == 0) {
      int index;
      {
        std::lock_guard<std::mutex> guard(*lock);
        // The counter runs past the end, once for each device that finds nothing left, so the
        // index is checked before it is used.
        index = nextRegion++;
        if (index < static_cast<int>(regions->size())) takenBy[static_cast<size_t>(index)] = d;
      }
      if (index >= static_cast<int>(regions->size())) return;
      if (log) log->debug("KDenoise: region %i picked for device %i", index, d);
      // A device thread must not end the program: what it throws (out of memory) fails
      // the pass, which then falls back to the processor.
      int status;
      try {
        const std::vector<DenoiseRegion> one = {(*regions)[static_cast<size_t>(index)]};
        status = (*devices)[static_cast<size_t>(d)]->denoiseRegions(*pass, one, &times[static_cast<size_t>(d)], false);
      } catch (...) {
        status = -1;
      }
      if (status != 0) {
        int expected = 0;
        // Stores the status only while error is still 0, so the first failure is the one reported.
        error.compare_exchange_strong(expected, status);
        return;
      }
      if (progress) {
        // Counting and reporting under one lock keeps the reported progress from going backwards.
        std::lock_guard<std::mutex> guard(*lock);
        progress->setProgress(++finished);
      }
    }
  }
};

} // namespace

// Returns 0 or an error, and the output may be partly written after an error. Without inputs,
// devices or a prepared output it gives -50.
int OCLDenoiseImpl::run(KUtils::ThreadManager *threads, int frameCount, DenoiseFrame *const *frames,
                        DenoiseChannel *const *inputs, const DenoiseOptions &options, int useNoiseLevels,
                        uint64_t *elapsedMs, DenoiseChannel *const *filters, int, PreviewTarget *preview) {
  *elapsedMs = 0;
  if (!inputs || !output_ || devices_.empty()) return -50;
  frameCount = std::min(frameCount, kMaxFrames);
  float noise = options.threshold;
  const DenoiseChannel *noise0 = frameCount > 0 ? frames[0]->findChannel(ELEMENT_NOISE_LEVEL) : nullptr;
  // This figure is used for planning strips only; the kernel gets the plain threshold. A noise
  // maximum of 0.5 with strength 2 and threshold 0.1 gives 1.0, and the threshold is the lower
  // limit.
  if (noise0) noise = std::max(channelMaximum(*noise0) * options.strength, options.threshold);

  // Every frame's buffers are uploaded with the strip, so the plan counts them.
  const int buffersPerPixel = 1 + frameCount * (options.singlePass ? 9 : 6);
  std::vector<DenoiseRegion> regions;
  for (auto &d : devices_) {
    std::vector<DenoiseRegion> plan;
    if (!planRegions(options, buffersPerPixel, plan, noise, d->limits, output_->width, output_->height)) {
      if (log_)
        log_->warning("KDenoise: Hardware acclerated denoising failed with error %i", CL_MEM_OBJECT_ALLOCATION_FAILURE);
      return CL_MEM_OBJECT_ALLOCATION_FAILURE;
    }
    // One plan has to serve all devices, since any of them may take any strip. The plan with the
    // most strips is kept: of plans with 4 and 7 strips, the one with 7.
    if (plan.size() > regions.size()) regions = plan;
  }

  auto pass = std::make_unique<OCLDevice::PassInputs>();
  pass->frameCount = frameCount;
  pass->options = options;
  pass->preview = preview;
  const DenoiseChannel *element0 = inputs[0];
  for (int f = 0; f < frameCount; ++f) {
    const DenoiseFrame &frame = *frames[f];
    // The position in this list is the kind number used in masks, cache keys and kernel arguments;
    // slot 0 is the RGB input.
    const DenoiseChannel *kinds[9] = {inputs[f],
                                      filters ? filters[f] : nullptr,
                                      frame.findWorldPositions(),
                                      frame.findWorldNormals(),
                                      useNoiseLevels ? frame.findChannel(ELEMENT_NOISE_LEVEL) : nullptr,
                                      frame.findChannel(ELEMENT_DEFOCUS_AMOUNT),
                                      nullptr,
                                      nullptr,
                                      nullptr};
    // Slots 6 to 8 are filled in single pass only, which matches the 9 or 6 buffers per frame
    // counted for the plan.
    if (options.singlePass) {
      kinds[6] = frame.findChannel(ELEMENT_DIFFUSE_FILTER);
      kinds[7] = frame.findChannel(ELEMENT_REFLECTION_FILTER);
      kinds[8] = frame.findChannel(ELEMENT_REFRACTION_FILTER);
    }
    // Strips are cut from frame 0's size: a frame of another size stays out.
    for (int k = 0; k < 9; ++k)
      if (kinds[k] && element0 && (kinds[k]->width != element0->width || kinds[k]->height != element0->height))
        kinds[k] = nullptr;
    // A frame without its RGB gives nothing else either, so its mask stays 0. If that is frame 0,
    // denoiseRegions() gives up with -50.
    if (!kinds[0]) std::fill(kinds, kinds + 9, nullptr);
    std::copy(kinds, kinds + 9, pass->channels[f]);
    pass->frameNumbers[f] = frame.frameNumber;
  }
  DenoiseChannel snapshot;
  snapshot.copyFrom(*output_);
  // Points to a local, so the pass must not be used after this call returns.
  pass->snapshot = &snapshot;

  int status = 0;
  lastRegions_ = regions;
  lastRegionDevices_.assign(regions.size(), 0);
  if (devices_.size() == 1) {
    status = devices_[0]->denoiseRegions(*pass, regions, elapsedMs);
  } else {
    ParallelDenoiseWithRegions job;
    job.devices = &devices_;
    job.pass = pass.get();
    job.regions = &regions;
    job.lock = &regionLock_;
    // One slot per device. The devices work side by side, so the largest slot, not the sum,
    // becomes the elapsed time: 120 and 200 ms give 200.
    job.times.assign(devices_.size(), 0);
    // A strip that no device took, for instance after an error, keeps -1.
    job.takenBy.assign(regions.size(), -1);
    job.log = log_;
    if (options.progress && options.showProgress) {
      job.progress = options.progress;
      job.progress->setTotal(static_cast<int>(regions.size()));
    }
    try {
      job.run(threads, static_cast<int>(devices_.size()), static_cast<int>(devices_.size()), nullptr, true);
      status = job.error.load();
    } catch (...) {
      status = 1;
    }
    lastRegionDevices_ = job.takenBy;
    *elapsedMs = *std::max_element(job.times.begin(), job.times.end());
  }
  if (status != 0 && log_) log_->warning("KDenoise: Hardware acclerated denoising failed with error %i", status);
  return status;
}

// Copies the output and leaves it in place; before prepare() the destination stays unchanged.
void OCLDenoiseImpl::readBack(DenoiseChannel &destination) {
  if (!devices_.empty() && output_) destination.copyFrom(*output_);
}

// Changes the output itself, so it has to come before readBack() to show in the result.
void OCLDenoiseImpl::addBackground(const DenoiseChannel &background) {
  if (!devices_.empty() && output_) output_->add(background);
}

// Frees the cached strip buffers only. Contexts, kernels and the output stay, so run() can follow
// and will allocate anew.
void OCLDenoiseImpl::finish() {
  for (auto &d : devices_)
    if (d->bufferCache) d->bufferCache->releaseAll();
}
