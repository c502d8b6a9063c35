// Channel names of shared-memory connections held by objects of another user, as any
// local user can leave them in /dev/shm: the connection takes another local port instead
// of failing. Needs root (the objects belong to one user, the connection runs as another).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/kl_net_man.h"
#include "net/tests/net_test_support.h"

using namespace nettest;

namespace {

// Read once per process, before the first connection.
const bool g_sharedMemory = setenv("KELO_RT_USE_IPC", "1", 1) == 0;

constexpr int kServicePort = 20207;

class Quiet : public KLNetMan, public NMCallback {
public:
  int onMessage(const AppMessage &) override { return 0; }
};

// Connects to a listener of its own through shared memory `rounds` times, each from a new
// manager; the number of connections that could not be made.
int connectionsFailed(int rounds) {
  Quiet server;
  server.initWithCallback(&server, 5000, 0, 0, 0);
  ConnId listener;
  if (server.TNet::listen(loopback(), kServicePort, ConnectionRecord::kStream, nullptr, &listener) != 0) return rounds;
  int failed = 0;
  for (int i = 0; i < rounds; ++i) {
    Quiet client;
    client.initWithCallback(&client, 5000, 0, 0, 0);
    int error = -1;
    const ConnId id = client.connect(loopback(), kServicePort, false, &error);
    if (error != 0 || isNoConnection(id) || !client.usesSharedMemory(id)) ++failed;
    client.shutdown();
  }
  server.shutdown();
  return failed;
}

} // namespace

TEST(SquattedChannelNames, AConnectionTakesAnotherLocalPortWhereAnotherUsersObjectHoldsItsName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: objects of one user, a connection of another";
  ASSERT_TRUE(g_sharedMemory);
  const passwd *nobody = getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0 || nobody->pw_uid == 1) GTEST_SKIP() << "no user nobody";
  const uid_t user = nobody->pw_uid;
  ServicePortLock ports;
  ASSERT_TRUE(ports.held());

  // Half the local ports a connection may be given, at random, each with the name of its
  // first channel held by an object of another user (uid 1).
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  std::vector<std::string> squatted;
  std::mt19937 random(std::random_device{}());
  for (int port = low; port <= high; ++port) {
    if (random() & 1) continue;
    const std::string path = "/dev/shm/TNetIPCBuffer0_" + std::to_string(kServicePort) + "." + std::to_string(user) +
                             "." + std::to_string(port);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    const bool given = fchown(fd, 1, 1) == 0;
    close(fd);
    squatted.push_back(path);
    ASSERT_TRUE(given);
  }
  ASSERT_GT(squatted.size(), size_t(high - low) / 4);

  // Sixteen connections as user nobody: without another port each fails one time in two.
  constexpr int kRounds = 16;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(user) != 0) _exit(100);
    _exit(connectionsFailed(kRounds));
  }
  ASSERT_GT(child, 0);
  int status = 0;
  pid_t done = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done != child) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  for (const std::string &path : squatted) unlink(path.c_str());
  ASSERT_EQ(done, child) << "the connections did not end within 120 s";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "connections that could not be made, of " << kRounds;
}
