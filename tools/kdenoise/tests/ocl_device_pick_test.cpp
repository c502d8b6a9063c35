// Device queries, matching and the automatic choice of OpenCL devices, on
// made-up device lists (enumeration and picking are apart), and the
// enumeration itself against clinfo.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/kdenoise/ocl/device_list.h"
#include "tools/kdenoise/opencl_runtime.h"
#include "utils/tests/recording_progress.h"

namespace {

using Terms = std::vector<std::vector<std::string>>;

// The type uses OpenCL's own bits, 4 for a GPU and 2 for a processor. The index ends up in the
// description as a word such as "index1", which queries in braces look for.
OCLDeviceInfo device(const char *platform, const char *name, int type, int index, int bus = -1) {
  OCLDeviceInfo d;
  d.platformName = platform;
  d.deviceName = name;
  d.deviceType = type;
  d.typeIndex = index;
  d.pciBusId = bus;
  return d;
}

struct Figures {
  uint32_t units, mhz;
  uint64_t memory;
};

// Runs pickDeviceOrder with figures and display counts in place of real device queries. figures
// needs one entry per device, in list order, because it is indexed unchecked.
std::vector<int> pick(OCLDeviceList &list, const char *query, const std::vector<Figures> &figures,
                      const std::map<int, int> &displays, RecordingProgress *log, KUtils::ErrorChain *err = nullptr) {
  std::vector<int> order;
  auto limitsOf = [&](const OCLDeviceInfo &d) {
    for (int i = 0; i < list.count(); ++i)
      if (&list.device(i) == &d) {
        OCLDeviceLimits l;
        l.computeUnits = figures[static_cast<size_t>(i)].units;
        l.clockMHz = figures[static_cast<size_t>(i)].mhz;
        l.globalMemSize = figures[static_cast<size_t>(i)].memory;
        l.maxAllocSize = l.globalMemSize / 4;
        return l;
      }
    return OCLDeviceLimits();
  };
  auto displaysOf = [&](int bus) {
    auto it = displays.find(bus);
    // A bus without an entry gives -1 and not 0, so an empty map answers -1 for each device.
    return it == displays.end() ? -1 : it->second;
  };
  KUtils::ErrorChain result = pickDeviceOrder(list, query, limitsOf, displaysOf, log, order);
  if (err) *err = result;
  return order;
}

constexpr uint64_t kGiB = 1ull << 30;

TEST(OclDevicePickTest, QueriesParse) {
  // Semicolons separate terms, and the words of a term are lowercased. In braces, words come first
  // and then one flag per device index; each 1 gives a term of the words plus that index, so
  // {geforce,1,0,1} asks for index0 and index2. Without a word or a set flag no term results, and
  // a number too large for a flag is kept as a word.
  const struct {
    const char *query;
    Terms terms;
  } cases[] = {
      {"nvidia;amd 580", {{"nvidia"}, {"amd", "580"}}},
      {"GeForce+GTX\"1080", {{"geforce", "gtx", "1080"}}},
      {";;  ;", {}},
      {"{geforce,1,0,1}", {{"geforce", "index0"}, {"geforce", "index2"}}},
      {"{gpu,0,1}", {{"gpu", "index1"}}},
      {"{gpu, 0, 1 }", {{"gpu", "index1"}}},
      {"{gpu,0,01}", {}}, // each flag a whole number: "01" and "0x1" are none
      {"{gpu,0,0x1}", {}},
      {"{gpu}", {}},
      {"{gpu,0,0}", {}},
      {"{gpu,x,1}", {{"gpu", "x", "index0"}}},
      {"{amd,99999999999999999999,1}", {{"amd", "99999999999999999999", "index0"}}},
      {"{,,,}", {}},
      {"{1}", {}},
      {"", {}},
  };
  for (const auto &c : cases) EXPECT_EQ(parseDeviceQuery(c.query), c.terms) << c.query;
  EXPECT_TRUE(parseDeviceQuery(nullptr).empty());
}

TEST(OclDevicePickTest, MatchingBySubstring) {
  OCLDeviceList list;
  list.addDevice(device("NVIDIA CUDA", "GeForce GTX 1080", 4, 0));
  // These devices get equal list positions and indices, 1 to 11, so the results below can be read
  // either way; the Radeon lands at position 12.
  for (int i = 1; i <= 11; ++i) list.addDevice(device("NVIDIA CUDA", "GeForce RTX", 4, i));
  list.addDevice(device("AMD APP", "Radeon", 4, 0));
  EXPECT_EQ(list.device(1).description.ptr(), std::string("NVIDIA CUDA GeForce RTX GPU index1"));
  std::vector<int> result;
  // The return value is not the number of devices: it is 1 here for three devices, and 1 again for
  // "nothing" below, which finds none.
  EXPECT_EQ(list.match("{gpu,0,1}", result, true, nullptr), 1);
  EXPECT_EQ(result, (std::vector<int>{1, 10, 11})); // index1 is also in index10 and index11
  list.match("GEFORCE gtx", result, true, nullptr);
  EXPECT_EQ(result, (std::vector<int>{0}));
  // Results follow the order of the terms, not of the list, and the repeated term adds no
  // duplicate.
  list.match("radeon;geforce gtx;radeon", result, true, nullptr);
  EXPECT_EQ(result, (std::vector<int>{12, 0}));
  EXPECT_EQ(list.device(12).used, 1);
  // Device 1 was in the first result, so the 0 shows that the marks follow the latest query.
  EXPECT_EQ(list.device(1).used, 0);
  RecordingProgress log;
  // "{gpu}" has no flag and so gives no term; with true as the third argument the whole list is
  // taken instead.
  EXPECT_EQ(list.match("{gpu}", result, true, &log), 0);
  EXPECT_EQ(static_cast<int>(result.size()), list.count());
  EXPECT_EQ(log.textsAt(KUtils::LEVEL_WARNING), "Devices query yielded no results; using all available devices!\n");
  EXPECT_EQ(list.match("nothing", result, false, &log), 1);
  EXPECT_TRUE(result.empty());
}

TEST(OclDevicePickTest, AutomaticChoice) {
  RecordingProgress log;
  {
    // The NVIDIA GPU drives a display (weighted 96000) and still beats the
    // AMD one (64000), which stays since 64000 >= 0.3 x 128000.
    OCLDeviceList list;
    list.addDevice(device("AMD APP", "Radeon", 4, 0, 3));
    list.addDevice(device("NVIDIA CUDA", "GeForce", 4, 0, 7));
    // The scores follow from units x MHz x 8 for a GPU: 8 x 1000 x 8 = 64000 and 16 x 1000 x 8 =
    // 128000, which the display lowers to 96000.
    EXPECT_EQ(pick(list, "", {{8, 1000, 4 * kGiB}, {16, 1000, 8 * kGiB}}, {{7, 1}}, &log), (std::vector<int>{1, 0}));
    // A display on the NVIDIA GPU of equal power makes the AMD one best.
    EXPECT_EQ(pick(list, "", {{16, 1000, 4 * kGiB}, {16, 1000, 8 * kGiB}}, {{7, 2}}, &log), (std::vector<int>{0, 1}));
    // Far weaker devices (below 0.3 of the best) are left out.
    EXPECT_EQ(pick(list, "", {{1, 1000, 4 * kGiB}, {16, 1000, 8 * kGiB}}, {}, &log), (std::vector<int>{1}));
  }
  {
    // Memory: exactly 1048576000 bytes is enough, one byte less is not; an
    // Intel GPU is skipped; a processor device can be picked.
    OCLDeviceList list;
    list.addDevice(device("Portable Computing Language", "cpu-a", 2, 0));
    list.addDevice(device("Portable Computing Language", "cpu-b", 2, 1));
    list.addDevice(device("Intel(R) OpenCL HD Graphics", "Iris", 4, 0));
    // The Intel entry has the most units, clock and memory, so only the rule on its vendor can
    // keep it from winning.
    const std::vector<Figures> figures = {{4, 1000, 1048575999}, {4, 1000, 1048576000}, {96, 1300, 8 * kGiB}};
    EXPECT_EQ(pick(list, "", figures, {}, &log), (std::vector<int>{1}));
    const std::string debug = log.textsAt(KUtils::LEVEL_DEBUG);
    EXPECT_NE(debug.find("KDenoise: Skipping device 0 because it doesn't have enough memory (has 1048575999, needed "
                         "at least 1048576000)"),
              std::string::npos)
        << debug;
    EXPECT_NE(debug.find("Intel GPUs are not supported"), std::string::npos);
    // A query that names the Intel GPU bypasses every filter.
    EXPECT_EQ(pick(list, "intel", figures, {}, &log), (std::vector<int>{2}));
    // A query that matches nothing takes every device in enumeration order, and says so.
    EXPECT_EQ(log.textsAt(KUtils::LEVEL_WARNING).find("matches"), std::string::npos);
    // The filters are bypassed here too: device 0 lacks memory and device 2 is the Intel GPU, yet
    // both are in the order.
    EXPECT_EQ(pick(list, "nothing", figures, {}, &log), (std::vector<int>{0, 1, 2}));
    EXPECT_NE(log.textsAt(KUtils::LEVEL_WARNING)
                  .find("KDenoise: no OpenCL device matches \"nothing\"; the devices are taken in their listed order"),
              std::string::npos)
        << log.textsAt(KUtils::LEVEL_WARNING);
    // Nothing suitable at all.
    KUtils::ErrorChain err;
    // Each device fails one filter: the processors have a single byte of memory, and the Intel GPU
    // has enough but is not supported. This gives -2, while an empty list gives -1 below.
    EXPECT_TRUE(pick(list, "", {{4, 1000, 1}, {4, 1000, 1}, {4, 1000, 8 * kGiB}}, {}, &log, &err).empty());
    EXPECT_EQ(err.getCode(0), -2);
    EXPECT_NE(std::string(err.getText().ptr()).find("Can't determine best device; falling back to CPU"),
              std::string::npos);
  }
  {
    // Equal scores: the first enumerated stays best.
    OCLDeviceList list;
    list.addDevice(device("P", "one", 2, 0));
    list.addDevice(device("P", "two", 2, 1));
    EXPECT_EQ(pick(list, "", {{8, 1000, 2 * kGiB}, {8, 1000, 2 * kGiB}}, {}, &log), (std::vector<int>{0, 1}));
    OCLDeviceList empty;
    KUtils::ErrorChain err;
    EXPECT_TRUE(pick(empty, "", {}, {}, &log, &err).empty());
    EXPECT_EQ(err.getCode(0), -1);
  }
}

TEST(OclDevicePickTest, EnvironmentQueryWinsEvenWhenEmpty) {
  RecordingProgress log;
  // Cleared first, so that a value set in the shell running the tests cannot decide the first
  // check.
  unsetenv("KELO_OCL_DENOISER_DEVICES");
  EXPECT_EQ(chooseDeviceQuery("nvidia", &log), "nvidia");
  // A variable that is set but empty still counts as set, so the caller's "nvidia" is not used.
  setenv("KELO_OCL_DENOISER_DEVICES", "", 1);
  EXPECT_EQ(chooseDeviceQuery("nvidia", &log), "");
  setenv("KELO_OCL_DENOISER_DEVICES", "amd", 1);
  EXPECT_EQ(chooseDeviceQuery("nvidia", &log), "amd");
  // The environment belongs to the whole process, so the variable is removed again for the tests
  // that follow.
  unsetenv("KELO_OCL_DENOISER_DEVICES");
  EXPECT_NE(
      log.textsAt(KUtils::LEVEL_INFO).find("KDenoise: Using query \"amd\" from KELO_OCL_DENOISER_DEVICES env var"),
      std::string::npos);
}

TEST(OclDevicePickTest, ErrorLine) {
  testing::internal::CaptureStdout();
  // Code 0 means success and prints nothing; the captured text holds the line for -5 alone.
  reportCLError("ocl", 42, 0);
  reportCLError("ocl", 42, -5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error -5 in file ocl, line 42\n");
}

// The devices we enumerate, against clinfo's raw listing of the same runtime.
TEST(OclDevicePickTest, EnumerationAgreesWithClinfo) {
  if (loadOpenCL() != 0) GTEST_SKIP() << "no OpenCL runtime";
  // popen succeeds even without clinfo, as it only starts a shell; the listing is then empty and
  // the device count check below fails.
  FILE *p = popen("clinfo --raw 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  std::map<std::string, std::vector<std::string>> raw;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    for (const char *key : {"CL_DEVICE_NAME", "CL_DEVICE_GLOBAL_MEM_SIZE", "CL_DEVICE_MAX_COMPUTE_UNITS",
                            "CL_DEVICE_MAX_CLOCK_FREQUENCY"}) {
      // The added space keeps a longer property name that begins with the key from matching.
      const size_t at = s.find(std::string(key) + " ");
      // A property line has its bracketed prefix before the key. Without any bracket find gives
      // npos, which is never below at, so the line is skipped.
      if (at != std::string::npos && s.find(']') < at) {
        std::string value = s.substr(at + std::strlen(key));
        value.erase(0, value.find_first_not_of(' '));
        raw[key].push_back(value);
      }
    }
  }
  pclose(p);
  OCLDeviceList list(0);
  // Stops here on a mismatch, because the loop pairs device i with the i-th value of each key and
  // relies on both listings having the same order.
  ASSERT_EQ(static_cast<size_t>(list.count()), raw["CL_DEVICE_NAME"].size());
  for (int i = 0; i < list.count(); ++i) {
    const OCLDeviceInfo &d = list.device(i);
    const OCLDeviceLimits l = queryDeviceLimits(d);
    EXPECT_EQ(d.deviceName.ptr(), raw["CL_DEVICE_NAME"][static_cast<size_t>(i)]);
    EXPECT_EQ(std::to_string(l.globalMemSize), raw["CL_DEVICE_GLOBAL_MEM_SIZE"][static_cast<size_t>(i)]);
    EXPECT_EQ(std::to_string(l.computeUnits), raw["CL_DEVICE_MAX_COMPUTE_UNITS"][static_cast<size_t>(i)]);
    EXPECT_EQ(std::to_string(l.clockMHz), raw["CL_DEVICE_MAX_CLOCK_FREQUENCY"][static_cast<size_t>(i)]);
    // The shift divides by 1048576 and drops the remainder: 1048576000 bytes give 1000, one byte
    // less gives 999.
    EXPECT_EQ(d.globalMemMiB, static_cast<int>(l.globalMemSize >> 20));
  }
}

} // namespace
