// The distributed-rendering hosts in the interface's cache file: ids, the enabled list,
// the mode, events, other members of the file, failed writes, and the file itself as
// Python's json reads it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "kelocef/kelocefapi/dr_manager.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "kelocef/kelocefapi/zoui_cache.h"
#include "utils/tests/files_test_support.h"

namespace {

using kelocef_test::EventLog;
using kelocef_test::RaisedEvent;
using kelocef_test::readFile;
using kelocef_test::runPython;
using kelocef_test::TempDir;
using kelocef_test::writeFile;

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// What Python's json makes of the file: the state member, the other members' names,
// and whether the keys of every object stand in order.
std::string pythonView(const std::string &path) {
  return runPython("import json, sys\n"
                   "text = open(sys.stdin.read(), encoding='utf-8').read()\n"
                   "pairs = json.loads(text, object_pairs_hook=lambda p: p)\n"
                   "def ordered(v):\n"
                   "    if isinstance(v, list) and all(isinstance(x, tuple) for x in v):\n"
                   "        keys = [k for k, _ in v]\n"
                   "        return keys == sorted(keys) and all(ordered(x) for _, x in v)\n"
                   "    return True\n"
                   "doc = json.loads(text)\n"
                   "print(json.dumps(doc['drManagerState'], sort_keys=True))\n"
                   "print(sorted(k for k in doc if k != 'drManagerState'))\n"
                   "print(ordered(pairs))\n",
                   path);
}

class DRManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char *name : {"drHostAdded", "drHostUpdated", "drHostRemoved", "drModeUpdated"})
      EventLog::instance().listen(name);
    EventLog::instance().clear();
  }
  TempDir dir;
  std::string file = dir / "zoui-cache.json";
};

TEST_F(DRManagerTest, NoFileThenTheFirstHostCreatesIt) {
  KeloCef::DRManager hosts(file);
  std::string json = "x";
  ASSERT_TRUE(hosts.getAllHostsJSON(json));
  EXPECT_EQ(json, "{}");
  EXPECT_EQ(hosts.getMode(), 0);
  EXPECT_FALSE(exists(file)) << "reading writes nothing";
  std::string id;
  ASSERT_TRUE(hosts.addHost("render1", "10.0.0.1", true, id));
  EXPECT_EQ(id, "Host0");
  EXPECT_EQ(pythonView(file), "{\"hosts\": {\"Host0\": {\"enabled\": \"1\", \"ip\": \"10.0.0.1\", \"name\": "
                              "\"render1\"}}, \"mode\": 0}\n[]\nTrue\n");
  EXPECT_EQ(readFile(file),
            R"({"drManagerState":{"hosts":{"Host0":{"enabled":"1","ip":"10.0.0.1","name":"render1"}},"mode":0}})");
  EXPECT_EQ(EventLog::instance().events(),
            (std::vector<RaisedEvent>{{"drHostAdded", {"render1", "10.0.0.1", "1"}, false}}));
}

TEST_F(DRManagerTest, IdsEnabledHostsAndRemoval) {
  KeloCef::DRManager hosts(file);
  std::string id;
  ASSERT_TRUE(hosts.addHost("a", "A", true, id));
  ASSERT_TRUE(hosts.addHost("b", "B-off", false, id));
  ASSERT_TRUE(hosts.addHost("c", "C", true, id));
  ASSERT_TRUE(hosts.addHost("d", "", true, id)); // enabled without an address adds nothing
  EXPECT_EQ(id, "Host3");
  std::string enabled;
  ASSERT_TRUE(hosts.getEnabledHosts(enabled));
  EXPECT_EQ(enabled, "A;C");
  EventLog::instance().clear();
  ASSERT_TRUE(hosts.removeHost("Host1"));
  EXPECT_EQ(EventLog::instance().events(), (std::vector<RaisedEvent>{{"drHostRemoved", {"b", "B-off", "0"}, false}}));
  ASSERT_TRUE(hosts.addHost("e", "E", true, id));
  EXPECT_EQ(id, "Host1") << "the first free id";
  ASSERT_TRUE(hosts.getEnabledHosts(enabled));
  EXPECT_EQ(enabled, "A;E;C") << "in id order";

  // A missing id: true, nothing written, no event.
  const std::string before = readFile(file);
  writeFile(file, before); // same content, but its time is ours now
  EventLog::instance().clear();
  EXPECT_TRUE(hosts.removeHost("Host9"));
  EXPECT_TRUE(EventLog::instance().events().empty());
  EXPECT_EQ(readFile(file), before);

  EXPECT_FALSE(hosts.updateHost("Host9", "x", "X", true));
  ASSERT_TRUE(hosts.updateHost("Host0", "a2", "A2", false));
  ASSERT_TRUE(hosts.getEnabledHosts(enabled));
  EXPECT_EQ(enabled, "E;C");
  EXPECT_EQ(EventLog::instance().events().back(), (RaisedEvent{"drHostUpdated", {"a2", "A2", "0"}, false}));
}

TEST_F(DRManagerTest, ModeAndOtherMembersOfTheFile) {
  writeFile(file,
            R"({"zz":[1,2],"aa":{"keep":"me"},"drManagerState":{"mode":1.9,"hosts":{"H":{"ip":"Q","enabled":"1"}}}})");
  KeloCef::DRManager hosts(file);
  EXPECT_EQ(hosts.getMode(), 1) << "a stored number is cut to an integer";
  EXPECT_FALSE(hosts.setMode(3));
  EXPECT_FALSE(hosts.setMode(uint32_t(-1)));
  EXPECT_EQ(hosts.getMode(), 1);
  EXPECT_TRUE(EventLog::instance().events().empty());
  ASSERT_TRUE(hosts.setMode(2));
  EXPECT_EQ(EventLog::instance().events(), (std::vector<RaisedEvent>{{"drModeUpdated", {"2"}, false}}));
  std::string id;
  ASSERT_TRUE(hosts.addHost("n", "N", true, id));
  EXPECT_EQ(id, "Host0");
  // A host without a name is reported with the text "null".
  EventLog::instance().clear();
  ASSERT_TRUE(hosts.removeHost("H"));
  EXPECT_EQ(EventLog::instance().events(), (std::vector<RaisedEvent>{{"drHostRemoved", {"null", "Q", "1"}, false}}));
  EXPECT_EQ(pythonView(file), "{\"hosts\": {\"Host0\": {\"enabled\": \"1\", \"ip\": \"N\", \"name\": \"n\"}}, "
                              "\"mode\": 2}\n['aa', 'zz']\nTrue\n");
  EXPECT_NE(readFile(file).find(R"("aa":{"keep":"me"})"), std::string::npos);
}

TEST_F(DRManagerTest, UnreadableFilesAndFailedWrites) {
  for (const char *content : {"{", "[1]", "\"text\"", "{\"a\":1e999}"}) {
    SCOPED_TRACE(content);
    writeFile(file, content);
    KeloCef::DRManager hosts(file);
    std::string out = "kept";
    EXPECT_FALSE(hosts.getAllHostsJSON(out));
    EXPECT_FALSE(hosts.getEnabledHosts(out));
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(hosts.getMode(), 0);
    EXPECT_FALSE(hosts.addHost("a", "A", true, out));
    EXPECT_EQ(readFile(file), content) << "nothing is written over it";
  }
  // A file that is there but cannot be read (as a user it does not let read it) is not
  // taken for an empty one: nothing is written over what others keep in it.
  writeFile(file, R"({"other":1})");
  ASSERT_EQ(chmod(file.c_str(), 0222), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  EXPECT_EQ(files_test::runUnprivileged([&] {
              KeloCef::DRManager unreadable(file);
              std::string out;
              return unreadable.addHost("a", "A", true, out) ? 1 : 0;
            }),
            0);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(readFile(file), R"({"other":1})");
  // A file that cannot be written: the change is refused with no event, kept in memory.
  KeloCef::DRManager hosts(dir / "missing-folder/zoui-cache.json");
  std::string id;
  EXPECT_FALSE(hosts.addHost("a", "A", true, id));
  EXPECT_FALSE(hosts.setMode(1));
  EXPECT_TRUE(EventLog::instance().events().empty());
  std::string json;
  ASSERT_TRUE(hosts.getAllHostsJSON(json));
  EXPECT_EQ(json, R"({"Host0":{"enabled":"1","ip":"A","name":"a"}})");
  EXPECT_EQ(hosts.getMode(), 1);
}

TEST_F(DRManagerTest, TheCacheFileIsReplacedWhole) {
  KeloCef::DRManager hosts(file);
  std::string id;
  ASSERT_TRUE(hosts.addHost("a", "A", true, id));
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  ASSERT_TRUE(hosts.addHost("b", "B", true, id));
  struct stat after;
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file took the old one's place";
  EXPECT_EQ(runPython("import os, sys; print(sorted(os.listdir(sys.stdin.read())))", dir.path()),
            "['zoui-cache.json']\n");
}

// Hosts running at once, each adding to the list (and one keeping a member of its own in the
// file): every add is in the file afterwards, with an id of its own, and so is the other
// member, as Python's json reads the file.
TEST_F(DRManagerTest, ProcessesAddingAtOnceLoseNoHost) {
  const int kProcesses = 8, kAdds = 5;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(gate[1]);
      char byte;
      while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      bool ok = true;
      if (p == 0) {
        ok = KeloCef::ZouiCache(file).set("interface", picojson::value("kept"));
      } else {
        KeloCef::DRManager hosts(file); // a process of its own, as a host has
        for (int i = 0; i < kAdds; ++i) {
          std::string id;
          ok = hosts.addHost("h" + std::to_string(p) + "." + std::to_string(i), "127.0.0." + std::to_string(p), true,
                             id) &&
               ok;
        }
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  close(gate[0]);
  close(gate[1]); // all go at once
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(runPython("import json, sys\n"
                      "doc = json.load(open(sys.stdin.read()))\n"
                      "hosts = doc['drManagerState']['hosts']\n"
                      "print(len(hosts), len(set(h['name'] for h in hosts.values())), doc.get('interface'))\n"
                      "print(sorted(hosts) == sorted('Host%d' % i for i in range(len(hosts))))\n",
                      file),
            std::to_string((kProcesses - 1) * kAdds) + " " + std::to_string((kProcesses - 1) * kAdds) +
                " kept\nTrue\n");
}

} // namespace
