// KeloCef_init from several threads of the host at once: one start-up, whose result every
// call answers, and one interface application, which the shutdown ends. The library is
// loaded by path as a host loads it, with the stand-in interface application beside it.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelocef/kelocefapi/tests/exports_library.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"

namespace {

// The interface applications this process has started and not yet collected.
int interfaceChildren() {
  int n = 0;
  DIR *proc = opendir("/proc");
  while (dirent *entry = proc != nullptr ? readdir(proc) : nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    n += parent == getpid() && stat.substr(open + 1, close - open - 1) == "kelozoui";
  }
  if (proc != nullptr) closedir(proc);
  return n;
}

TEST(StartUpThreads, InitsAtOnceStartUpOnce) {
  kelocef_test::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  const std::string log = home / "ui.log";
  setenv("KELO_FAKEUI_LOG", log.c_str(), 1);
  ASSERT_NE(kelocef_test::exportsLibrary(), nullptr);
  std::atomic<int> bound{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { bound += API(KeloCef_init)(KELO_BIN_DIR, "race", 0) ? 1 : 0; });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(bound.load(), 4);
  EXPECT_EQ(interfaceChildren(), 1);
  std::ifstream in(log);
  int starts = 0;
  for (std::string line; std::getline(in, line);) starts += line.find("\"start\"") != std::string::npos;
  EXPECT_EQ(starts, 1);
  API(KeloCef_shutdown)();
  EXPECT_EQ(interfaceChildren(), 0);
}

} // namespace
