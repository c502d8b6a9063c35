#pragma once

// The OpenCL devices of every platform, the device query that restricts
// them (option -oclquery or KELO_OCL_DENOISER_DEVICES), and the automatic
// choice of the best devices when no query decides. Enumeration and picking
// are apart, so picking can be checked on a made-up list.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/kdenoise/ocl/opencl_binding.h"
#include "utils/char_string.h"
#include "utils/error_chain.h"

namespace KUtils {
class ProgressCallback;
}

struct OCLDeviceInfo {
  KUtils::CharString platformName;
  KUtils::CharString deviceName;
  KUtils::CharString matchText;   // description in lower case
  KUtils::CharString description; // "platform device TYPE indexN"
  cl_device_id deviceId = nullptr;
  cl_platform_id platformId = nullptr;
  int used = 0;
  int typeIndex = 0;  // among the devices of its type on its platform
  int deviceType = 0; // 2 processor, 4 GPU, 8 accelerator
  int globalMemMiB = 0;
  int pciBusId = -1;
};

struct OCLDeviceLimits {
  uint64_t maxAllocSize = 0;
  uint32_t clockMHz = 0;
  uint64_t localMemSize = 0;
  uint64_t globalMemSize = 0;
  uint32_t computeUnits = 0;
  int score = 0;
};

class OCLDeviceList {
public:
  OCLDeviceList() = default;
  // Enumerates every device of every platform (argument unused, 0).
  explicit OCLDeviceList(int unused);

  // Appends a device with its description and match text made from its names,
  // type and index.
  void addDevice(OCLDeviceInfo info);
  int count() const { return static_cast<int>(devices.size()); }
  OCLDeviceInfo &device(int n) { return devices[static_cast<size_t>(n)]; }

  // The device numbers matching the query, term by term; 1, or 0 when nothing
  // matched and every device was taken (only with fallbackToAll).
  int match(const char *query, std::vector<int> &result, bool fallbackToAll, KUtils::ProgressCallback *log);

  unsigned platformCount = 0;
  std::vector<OCLDeviceInfo> devices;
  std::vector<std::vector<std::string>> terms; // the last query, parsed
};

// The query's terms: lower case; "a b;c" plain, or "{name,flag,flag...};..." braced.
std::vector<std::vector<std::string>> parseDeviceQuery(const char *query);

OCLDeviceLimits queryDeviceLimits(const OCLDeviceInfo &device);
// Displays connected to the GPU on that PCI bus; -1: unknown (always, here).
int displaysOnBus(int pciBusId, KUtils::ProgressCallback *log);

// Automatic choice (and the query's): fills order with device numbers, best
// first. limitsOf and displaysOf give each device's figures.
KUtils::ErrorChain pickDeviceOrder(OCLDeviceList &list, const char *query,
                                   const std::function<OCLDeviceLimits(const OCLDeviceInfo &)> &limitsOf,
                                   const std::function<int(int)> &displaysOf, KUtils::ProgressCallback *log,
                                   std::vector<int> &order);

// The query in use: KELO_OCL_DENOISER_DEVICES when it is set (even empty), else `given`.
std::string chooseDeviceQuery(const char *given, KUtils::ProgressCallback *log);
