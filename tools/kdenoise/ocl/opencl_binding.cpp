/*
 * Opens an OpenCL library with dlopen and offers its functions to the engine as a table of typed
 * pointers. loadOpenCL tries the configured names in turn, looks up the listed entry points into
 * g_entries, and has bindApi copy the required ones into g_api, which ocl() hands out. The first
 * library that has all the required ones stays loaded; a rejected one is closed and its addresses
 * wiped before the next name is tried. Loading and renaming share g_lock, but the accessors read
 * without it, so loading must finish before the table is used.
 */
#include "tools/kdenoise/ocl/opencl_binding.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>

#include "tools/kdenoise/opencl_runtime.h"
#include "utils/console.h"

namespace {

// A name's position here is also its index in g_entries, which pairs it with its address. Names
// that bindApi does not ask for are looked up as well; when one of those is absent, only the bound
// count drops and the library is still accepted.
const char *const kEntryNames[] = {"clGetPlatformIDs",
                                   "clGetPlatformInfo",
                                   "clGetDeviceIDs",
                                   "clGetDeviceInfo",
                                   "clCreateSubDevices",
                                   "clRetainDevice",
                                   "clReleaseDevice",
                                   "clCreateContext",
                                   "clCreateContextFromType",
                                   "clRetainContext",
                                   "clReleaseContext",
                                   "clGetContextInfo",
                                   "clCreateCommandQueue",
                                   "clRetainCommandQueue",
                                   "clReleaseCommandQueue",
                                   "clGetCommandQueueInfo",
                                   "clCreateBuffer",
                                   "clCreateImage",
                                   "clRetainMemObject",
                                   "clReleaseMemObject",
                                   "clGetSupportedImageFormats",
                                   "clGetMemObjectInfo",
                                   "clGetImageInfo",
                                   "clSetMemObjectDestructorCallback",
                                   "clCreateSampler",
                                   "clRetainSampler",
                                   "clReleaseSampler",
                                   "clGetSamplerInfo",
                                   "clCreateProgramWithSource",
                                   "clCreateProgramWithBinary",
                                   "clCreateProgramWithBuiltInKernels",
                                   "clRetainProgram",
                                   "clReleaseProgram",
                                   "clBuildProgram",
                                   "clGetProgramInfo",
                                   "clGetProgramBuildInfo",
                                   "clCreateKernel",
                                   "clCreateKernelsInProgram",
                                   "clRetainKernel",
                                   "clReleaseKernel",
                                   "clSetKernelArg",
                                   "clGetKernelInfo",
                                   "clGetKernelWorkGroupInfo",
                                   "clWaitForEvents",
                                   "clGetEventInfo",
                                   "clCreateUserEvent",
                                   "clRetainEvent",
                                   "clReleaseEvent",
                                   "clSetUserEventStatus",
                                   "clSetEventCallback",
                                   "clGetEventProfilingInfo",
                                   "clFlush",
                                   "clFinish",
                                   "clEnqueueReadBuffer",
                                   "clEnqueueReadBufferRect",
                                   "clEnqueueWriteBuffer",
                                   "clEnqueueWriteBufferRect",
                                   "clEnqueueCopyBuffer",
                                   "clEnqueueCopyBufferRect",
                                   "clEnqueueReadImage",
                                   "clEnqueueWriteImage",
                                   "clEnqueueCopyImage",
                                   "clEnqueueCopyImageToBuffer",
                                   "clEnqueueCopyBufferToImage",
                                   "clEnqueueMapBuffer",
                                   "clEnqueueMapImage",
                                   "clEnqueueUnmapMemObject",
                                   "clEnqueueNDRangeKernel",
                                   "clEnqueueTask",
                                   "clEnqueueNativeKernel",
                                   "clGetExtensionFunctionAddressForPlatform",
                                   "clCreateFromGLBuffer",
                                   "clCreateFromGLTexture",
                                   "clCreateFromGLRenderbuffer",
                                   "clGetGLObjectInfo",
                                   "clGetGLTextureInfo",
                                   "clEnqueueAcquireGLObjects",
                                   "clEnqueueReleaseGLObjects",
                                   "clGetGLContextInfoKHR",
                                   "clEnqueueFillBuffer",
                                   "clCompileProgram",
                                   "clLinkProgram",
                                   "clGetKernelArgInfo",
                                   "clEnqueueFillImage",
                                   "clEnqueueMigrateMemObjects",
                                   "clEnqueueBarrierWithWaitList",
                                   "clEnqueueMarkerWithWaitList",
                                   "clUnloadPlatformCompiler"};
constexpr int kEntryCount = sizeof kEntryNames / sizeof kEntryNames[0];
static_assert(kEntryCount == 88, "every entry point of the binding");

// Guards the library handle, the entries and the list of names while they are changed.
std::mutex g_lock;
// Set only after bindApi has accepted the library, so a non-null handle also means that g_api is
// complete.
void *g_library = nullptr;
void *g_entries[kEntryCount] = {};
// How many of the 88 names resolved. After a successful load it may be anywhere from 21, the
// number bindApi requires, up to 88.
int g_bound = 0;
OpenCLApi g_api = {};
std::vector<std::string> g_names = {"libOpenCL.so.1", "libOpenCL.so"};

// A linear search by text, which is cheap enough as it runs only while binding. Null means either
// that the name is not listed or that the library lacks it, so a misspelt name in bindApi makes
// loading fail.
void *entry(const char *name) {
  for (int i = 0; i < kEntryCount; ++i)
    if (std::string(kEntryNames[i]) == name) return g_entries[i];
  return nullptr;
}

// T is deduced from the slot, so the untyped address gets exactly the signature declared in the
// OpenCL header. The slot is overwritten even when the lookup gives null.
template <typename T> bool take(T &slot, const char *name) {
  slot = reinterpret_cast<T>(entry(name));
  return slot != nullptr;
}

// The entry points the engine calls; a library without one of them is no use.
bool bindApi() {
  // The &= does not short-circuit, so after a missing entry the remaining slots are still filled.
  // A newly required function needs a field in OpenCLApi, a name in kEntryNames and a line here.
  bool ok = true;
  ok &= take(g_api.clGetPlatformIDs, "clGetPlatformIDs");
  ok &= take(g_api.clGetPlatformInfo, "clGetPlatformInfo");
  ok &= take(g_api.clGetDeviceIDs, "clGetDeviceIDs");
  ok &= take(g_api.clGetDeviceInfo, "clGetDeviceInfo");
  ok &= take(g_api.clCreateContext, "clCreateContext");
  ok &= take(g_api.clReleaseContext, "clReleaseContext");
  ok &= take(g_api.clCreateCommandQueue, "clCreateCommandQueue");
  ok &= take(g_api.clReleaseCommandQueue, "clReleaseCommandQueue");
  ok &= take(g_api.clCreateBuffer, "clCreateBuffer");
  ok &= take(g_api.clReleaseMemObject, "clReleaseMemObject");
  ok &= take(g_api.clCreateProgramWithSource, "clCreateProgramWithSource");
  ok &= take(g_api.clReleaseProgram, "clReleaseProgram");
  ok &= take(g_api.clBuildProgram, "clBuildProgram");
  ok &= take(g_api.clGetProgramBuildInfo, "clGetProgramBuildInfo");
  ok &= take(g_api.clCreateKernel, "clCreateKernel");
  ok &= take(g_api.clReleaseKernel, "clReleaseKernel");
  ok &= take(g_api.clSetKernelArg, "clSetKernelArg");
  ok &= take(g_api.clEnqueueReadBuffer, "clEnqueueReadBuffer");
  ok &= take(g_api.clEnqueueWriteBuffer, "clEnqueueWriteBuffer");
  ok &= take(g_api.clEnqueueNDRangeKernel, "clEnqueueNDRangeKernel");
  ok &= take(g_api.clReleaseEvent, "clReleaseEvent");
  return ok;
}

} // namespace

// The reference stays valid for the whole run, and its pointers no longer change once a load has
// succeeded, because nothing here unloads an accepted library.
const OpenCLApi &ocl() { return g_api; }

const char *const *openCLEntryNames(int *count) {
  // A null count is accepted. The returned array is static, so the caller must not free it.
  if (count) *count = kEntryCount;
  return kEntryNames;
}

int boundOpenCLEntryCount() { return g_bound; }

// Replaces the whole list rather than adding to it. With an empty list the loop in loadOpenCL has
// nothing to try and answers -1.
void setOpenCLLibraryNames(const std::vector<std::string> &names) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_names = names;
}

int loadOpenCL() {
  std::lock_guard<std::mutex> lock(g_lock);
  // Repeated calls are cheap after a success. A failure is not remembered, so the next call goes
  // through the names again, including any set in between.
  if (g_library) return 0;
  for (const std::string &name : g_names) {
    // RTLD_NOW makes a library with unresolved function references fail here instead of at a later
    // call, and RTLD_LOCAL keeps its symbols from resolving references in libraries loaded
    // afterwards.
    void *library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) continue;
    // Counting starts afresh for each candidate library.
    g_bound = 0;
    for (int i = 0; i < kEntryCount; ++i) {
      g_entries[i] = dlsym(library, kEntryNames[i]);
      if (g_entries[i]) ++g_bound;
    }
    // g_entries must be filled before this, since bindApi takes its pointers from there and not
    // from the library.
    if (bindApi()) {
      g_library = library;
      return 0;
    }
    // Once the library is closed its addresses may point at unmapped code, so both tables are
    // cleared. Otherwise a failed load would leave ocl() with pointers that look usable.
    dlclose(library);
    g_api = OpenCLApi{};
    for (void *&e : g_entries) e = nullptr;
    g_bound = 0;
  }
  return -1;
}

void reportCLError(const char *unit, int line, int code) {
  // Zero is CL_SUCCESS, so OCL_CHECK can wrap any status without printing on success. This only
  // reports: the caller still has to act on the status itself.
  if (code == 0) return;
  std::printf("error %i in file %s, line %i\n", code, unit, line);
  KUtils::flushStandardOutput();
}
