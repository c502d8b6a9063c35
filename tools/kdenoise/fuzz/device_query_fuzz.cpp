// Device queries and device figures from arbitrary bytes: the first line is
// the query, the rest makes up a device list with odd names and figures.
// Parsing, matching and picking end without a crash, and every device number
// they give is a device of the list, at most once.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tools/kdenoise/ocl/device_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const size_t newline = text.find('\n');
  const std::string query = text.substr(0, newline);
  std::string rest = newline == std::string::npos ? std::string() : text.substr(newline + 1);

  OCLDeviceList list;
  std::vector<OCLDeviceLimits> figures;
  const char *names[] = {"NVIDIA", "AMD Radeon", "Intel GPU", "pthread", ""};
  for (size_t i = 0; i + 12 <= rest.size() && list.count() < 16; i += 12) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(rest.data()) + i;
    OCLDeviceInfo d;
    d.platformName = names[b[0] % 5];
    d.deviceName = std::string(reinterpret_cast<const char *>(b + 1), 3).c_str();
    d.deviceType = 1 << (b[4] % 4);
    d.typeIndex = b[5];
    d.pciBusId = static_cast<int8_t>(b[6]);
    list.addDevice(d);
    OCLDeviceLimits l;
    uint32_t u;
    std::memcpy(&u, b + 8, 4);
    l.computeUnits = u >> 16;
    l.clockMHz = u & 0xffff;
    l.globalMemSize = static_cast<uint64_t>(u) << (b[7] % 40);
    figures.push_back(l);
  }
  auto check = [&](const std::vector<int> &order) {
    std::set<int> seen;
    for (int n : order)
      if (n < 0 || n >= list.count() || !seen.insert(n).second) std::abort();
  };
  std::vector<int> order;
  list.match(query.c_str(), order, (size & 1) != 0, nullptr);
  check(order);
  auto limitsOf = [&](const OCLDeviceInfo &d) {
    for (int i = 0; i < list.count(); ++i)
      if (&list.device(i) == &d) return figures[static_cast<size_t>(i)];
    return OCLDeviceLimits();
  };
  pickDeviceOrder(
      list, query.c_str(), limitsOf, [](int bus) { return bus % 3 - 1; }, nullptr, order);
  check(order);
  return 0;
}
