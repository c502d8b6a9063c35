/*
 * Lists the OpenCL devices and decides which of them are used and in what order. Each device gets
 * a lower-case line of text built from its platform, name, type and index; queries are split into
 * words that are looked up in that text, and the vendor checks of the automatic choice read it
 * too. With a query, pickDeviceOrder takes the matching devices as they come; without one it
 * scores them by their limits, puts the best first and keeps those that come near it. The limits
 * and the display lookup are passed in as functions, so the choice itself needs no driver. Results
 * are device numbers, that is, positions in the list.
 */
#include "tools/kdenoise/ocl/device_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>

#include "utils/program_options.h"
#include "utils/progress_callback.h"

namespace {

// This is 1000 * 1048576 bytes, or 1000 MiB; a device with exactly this much still passes.
constexpr uint64_t kMinimumGlobalMemory = 1048576000;

// These words become part of the text that queries search, and pickDeviceOrder looks for "gpu" in
// it, so changing one changes which devices match. A value that combines several type bits counts
// as unknown.
const char *typeWord(int type) {
  switch (type) {
  case CL_DEVICE_TYPE_CPU: return "CPU";
  case CL_DEVICE_TYPE_GPU: return "GPU";
  case CL_DEVICE_TYPE_ACCELERATOR: return "ACCEL";
  default: return "unknown";
  }
}

// Runs of separators and separators at the ends give no empty pieces: "a;;b;" yields "a" and "b".
std::vector<std::string> split(const std::string &text, const char *separators) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (std::strchr(separators, c)) {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

// A whole decimal integer, read as every number of a command line ("05", "0x1" and "5x" are
// none); false for anything else, overflow included.
bool wholeInt(const std::string &word, long *value) {
  // The blanks after a comma are layout ("{gpu, 0, 1}").
  const size_t first = word.find_first_not_of(" \t"), last = word.find_last_not_of(" \t");
  if (first == std::string::npos) return false;
  long long v = 0;
  if (KUtils::readIntegerValue(word.substr(first, last - first + 1).c_str(), LONG_MIN, LONG_MAX, &v) !=
      KUtils::ValueReading::Taken)
    return false;
  *value = static_cast<long>(v);
  return true;
}

// The search is case-sensitive and the text is lower case, so the word must be lower case too. It
// may match anywhere, even inside a longer word.
bool contains(const OCLDeviceInfo &d, const char *word) {
  return d.matchText.ptr() && std::strstr(d.matchText.ptr(), word) != nullptr;
}

} // namespace

// Devices must match all words of a term, and any term will do. "nvidia+gpu;cpu" gives the terms
// {nvidia, gpu} and {cpu}. A query that opens with a brace has 0/1 flags after the words: "{gpu,
// 0, 1}" has its flags from position 1 on, the second flag is set, and the term becomes {gpu,
// index1}. No term is ever empty, which matters because match would let an empty one fit every
// device.
std::vector<std::vector<std::string>> parseDeviceQuery(const char *query) {
  std::vector<std::vector<std::string>> terms;
  if (!query) return terms;
  std::string text(query);
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF, which bytes above 127 can be where char is signed.
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool braced = !text.empty() && text[0] == '{';
  for (const std::string &termText : split(text, ";")) {
    std::vector<std::string> words = split(termText, braced ? "{}," : " +\"");
    if (words.empty()) continue;
    if (!braced) {
      terms.push_back(words);
      continue;
    }
    size_t flagStart = 0;
    long value = 0;
    // The search starts at 1, so the first word is always a name, even if it is a number. Without
    // any flag the term is dropped.
    for (size_t i = 1; i < words.size() && flagStart == 0; ++i)
      if (wholeInt(words[i], &value)) flagStart = i;
    if (flagStart == 0) continue;
    std::vector<int> offsets;
    // A word that is no number sets nothing but still takes up a position, so the flags behind it
    // keep their index.
    for (size_t i = flagStart; i < words.size(); ++i)
      if (wholeInt(words[i], &value) && value == 1) offsets.push_back(static_cast<int>(i - flagStart));
    if (offsets.empty()) continue;
    words.resize(flagStart);
    for (size_t k = 0; k < offsets.size(); ++k) {
      std::vector<std::string> term = words;
      term.push_back("index" + std::to_string(offsets[k]));
      terms.push_back(term);
    }
  }
  return terms;
}

// Any description or matchText the caller has set is overwritten. Platform "AMD Radeon", name
// "abc", type GPU and index 1 give the matchText "amd radeon abc gpu index1".
void OCLDeviceList::addDevice(OCLDeviceInfo info) {
  std::string description = std::string(info.platformName.ptr() ? info.platformName.ptr() : "") + " " +
                            (info.deviceName.ptr() ? info.deviceName.ptr() : "") + " " + typeWord(info.deviceType) +
                            " index" + std::to_string(info.typeIndex);
  std::string lower = description;
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  info.description = description.c_str();
  info.matchText = lower.c_str();
  devices.push_back(std::move(info));
}

// When the platforms cannot be read the list just stays empty, and pickDeviceOrder later reports
// that as an error. A platform or type that fails is skipped without ending the search.
OCLDeviceList::OCLDeviceList(int) {
  const OpenCLApi &cl = ocl();
  cl_uint n = 0;
  if (cl.clGetPlatformIDs(0, nullptr, &n) != CL_SUCCESS || n == 0) return;
  std::vector<cl_platform_id> platforms(n);
  if (cl.clGetPlatformIDs(n, platforms.data(), nullptr) != CL_SUCCESS) return;
  platformCount = n;
  for (cl_platform_id platform : platforms)
    for (int type : {CL_DEVICE_TYPE_CPU, CL_DEVICE_TYPE_ACCELERATOR, CL_DEVICE_TYPE_GPU}) {
      // The zeroed buffer, with one byte held back from the call, keeps the name terminated.
      char platformName[1024] = {};
      if (cl.clGetPlatformInfo(platform, CL_PLATFORM_NAME, sizeof platformName - 1, platformName, nullptr) !=
          CL_SUCCESS)
        continue;
      cl_uint count = 0;
      if (cl.clGetDeviceIDs(platform, static_cast<cl_device_type>(type), 0, nullptr, &count) != CL_SUCCESS ||
          count == 0)
        continue;
      std::vector<cl_device_id> ids(count);
      if (cl.clGetDeviceIDs(platform, static_cast<cl_device_type>(type), count, ids.data(), nullptr) != CL_SUCCESS)
        continue;
      for (cl_uint j = 0; j < count; ++j) {
        OCLDeviceInfo info;
        char name[512] = {};
        cl.clGetDeviceInfo(ids[j], CL_DEVICE_NAME, sizeof name - 1, name, nullptr);
        cl_ulong memory = 0;
        cl.clGetDeviceInfo(ids[j], CL_DEVICE_GLOBAL_MEM_SIZE, sizeof memory, &memory, nullptr);
        cl_uint bus = 0;
        // -1 marks a device that does not answer this query.
        info.pciBusId =
            cl.clGetDeviceInfo(ids[j], 0x4008, sizeof bus, &bus, nullptr) == CL_SUCCESS ? static_cast<int>(bus) : -1;
        // Bytes become MiB: 8589934592 >> 20 is 8192. The zero set above stays if the query fails.
        info.globalMemMiB = static_cast<int>(memory >> 20);
        // The index starts again at 0 for each platform and type, so "index0" alone can match
        // several devices.
        info.typeIndex = static_cast<int>(j);
        info.deviceType = type;
        info.deviceId = ids[j];
        info.platformId = platform;
        info.platformName = platformName;
        info.deviceName = name;
        addDevice(std::move(info));
      }
    }
}

// Devices come out in the order of the terms, then by device number, so "gpu;cpu" puts GPUs ahead
// of CPUs whatever the list order. The return value is 0 only when the fallback took over; without
// the fallback an empty result still returns 1.
int OCLDeviceList::match(const char *query, std::vector<int> &result, bool fallbackToAll,
                         KUtils::ProgressCallback *log) {
  result.clear();
  terms.clear();
  for (OCLDeviceInfo &d : devices) d.used = 0;
  if (query) terms = parseDeviceQuery(query);
  for (const std::vector<std::string> &term : terms)
    for (int n = 0; n < count(); ++n) {
      OCLDeviceInfo &d = devices[static_cast<size_t>(n)];
      bool all = true;
      for (const std::string &word : term) all = all && contains(d, word.c_str());
      // A device that fits several terms is entered once, at its first match.
      if (all && std::find(result.begin(), result.end(), n) == result.end()) {
        result.push_back(n);
        d.used = 1;
      }
    }
  if (!result.empty() || !fallbackToAll) return 1;
  if (log) log->warning("Devices query yielded no results; using all available devices!\n");
  for (int n = 0; n < count(); ++n) {
    result.push_back(n);
    devices[static_cast<size_t>(n)].used = 1;
  }
  return 0;
}

// A figure is copied only when its own query succeeded: the two buffers are reused, so after a
// failure they may still hold the previous figure. A failed one keeps the initial value of
// OCLDeviceLimits.
OCLDeviceLimits queryDeviceLimits(const OCLDeviceInfo &device) {
  const OpenCLApi &cl = ocl();
  OCLDeviceLimits limits;
  cl_ulong u64 = 0;
  cl_uint u32 = 0;
  cl_int s = cl.clGetDeviceInfo(device.deviceId, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof u64, &u64, nullptr);
  OCL_CHECK(s);
  if (s == CL_SUCCESS) limits.maxAllocSize = u64;
  s = cl.clGetDeviceInfo(device.deviceId, CL_DEVICE_MAX_CLOCK_FREQUENCY, sizeof u32, &u32, nullptr);
  OCL_CHECK(s);
  if (s == CL_SUCCESS) limits.clockMHz = u32;
  s = cl.clGetDeviceInfo(device.deviceId, CL_DEVICE_LOCAL_MEM_SIZE, sizeof u64, &u64, nullptr);
  OCL_CHECK(s);
  if (s == CL_SUCCESS) limits.localMemSize = u64;
  s = cl.clGetDeviceInfo(device.deviceId, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof u64, &u64, nullptr);
  OCL_CHECK(s);
  if (s == CL_SUCCESS) limits.globalMemSize = u64;
  s = cl.clGetDeviceInfo(device.deviceId, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof u32, &u32, nullptr);
  OCL_CHECK(s);
  if (s == CL_SUCCESS) limits.computeUnits = u32;
  return limits;
}

// No driver library here tells which GPU drives a display.
int displaysOnBus(int, KUtils::ProgressCallback *) { return -1; }

// The environment variable wins over the given query whenever it is set, even when set to nothing.
std::string chooseDeviceQuery(const char *given, KUtils::ProgressCallback *log) {
  if (const char *env = std::getenv("KELO_OCL_DENOISER_DEVICES")) {
    if (log) log->info("KDenoise: Using query \"%s\" from KELO_OCL_DENOISER_DEVICES env var", env);
    return env;
  }
  return given ? given : "";
}

KUtils::ErrorChain pickDeviceOrder(OCLDeviceList &list, const char *query,
                                   const std::function<OCLDeviceLimits(const OCLDeviceInfo &)> &limitsOf,
                                   const std::function<int(int)> &displaysOf, KUtils::ProgressCallback *log,
                                   std::vector<int> &order) {
  order.clear();
  // Devices named by a query are taken without the memory, vendor and score checks below. Since
  // match falls back to all devices, the order can only be empty here when the list is, and the
  // code below then returns the error.
  if (query && *query) {
    if (log) log->info("KDenoise: Picking devices that match \"%s\"", query);
    // A query that matches nothing takes every device in its listed order: not what was
    // asked for, so the user hears of it.
    if (list.match(query, order, true, nullptr) == 0 && log)
      log->warning("KDenoise: no OpenCL device matches \"%s\"; the devices are taken in their listed order", query);
    if (!order.empty()) return KUtils::ErrorChain();
  }
  list.match("", order, true, nullptr);
  if (order.empty()) return KUtils::ErrorChain("OCLDenoiseImpl::pickDevices", -1, "No OpenCL devices found");

  std::vector<OCLDeviceLimits> limits;
  for (int n : order) limits.push_back(limitsOf(list.device(n)));
  int best = -1, bestScore = -1;
  for (size_t i = 0; i < order.size();) {
    const OCLDeviceInfo &d = list.device(order[i]);
    // A device that drives a display counts for three quarters when the best is chosen; 0 and the
    // -1 of displaysOnBus leave it at full weight.
    const float factor = displaysOf(d.pciBusId) > 0 ? 0.75f : 1.0f;
    const bool intelGpu = contains(d, "intel") && contains(d, "gpu");
    const bool enoughMemory = limits[i].globalMemSize >= kMinimumGlobalMemory;
    if (intelGpu || !enoughMemory) {
      if (log) {
        if (intelGpu)
          log->debug("KDenoise: Skipping device Intel GPU device %i. Intel GPUs are not supported",
                     static_cast<int>(i));
        else
          log->debug(
              "KDenoise: Skipping device %i because it doesn't have enough memory (has %llu, needed at least %llu)",
              static_cast<int>(i), static_cast<unsigned long long>(limits[i].globalMemSize),
              static_cast<unsigned long long>(kMinimumGlobalMemory));
      }
      // The last entry fills the gap in both vectors, which must stay parallel, and i stays put
      // because that entry is still unchecked. Dropping the first of {0, 1, 2} leaves {2, 1}, with
      // device 2 next.
      order[i] = order.back();
      order.pop_back();
      limits[i] = limits.back();
      limits.pop_back();
      if (best == static_cast<int>(order.size())) best = static_cast<int>(i);
      continue;
    }
    // 40 units at 1500 MHz score 60000; an NVIDIA or AMD GPU with the same figures gets 480000.
    int score = static_cast<int>(limits[i].computeUnits * limits[i].clockMHz);
    if (contains(d, "nvidia") && contains(d, "gpu")) score *= 8;
    if (contains(d, "amd") && contains(d, "gpu")) score *= 8;
    limits[i].score = score;
    const int weighted = static_cast<int>(static_cast<float>(score) * factor);
    // On a tie the earlier device stays. Starting from -1 lets a device with score 0 be chosen.
    if (weighted > bestScore) {
      bestScore = weighted;
      best = static_cast<int>(i);
    }
    ++i;
  }
  if (best < 0) {
    order.clear();
    return KUtils::ErrorChain("OCLDenoiseImpl::pickDevices", -2, "Can't determine best device; falling back to CPU");
  }
  // Both vectors are swapped alike, as the threshold and the loop below pair them by position.
  std::swap(order[0], order[static_cast<size_t>(best)]);
  std::swap(limits[0], limits[static_cast<size_t>(best)]);
  // The unweighted scores are compared, so a display does not cost a device its place. With a best
  // score of 480000 the limit is 144000, and a device with 60000 is left out.
  const int threshold = static_cast<int>(static_cast<double>(limits[0].score) * 0.3);
  std::vector<int> kept;
  for (size_t i = 0; i < order.size(); ++i)
    if (limits[i].score >= threshold) kept.push_back(order[i]);
  if (!kept.empty()) order = kept;
  return KUtils::ErrorChain();
}
