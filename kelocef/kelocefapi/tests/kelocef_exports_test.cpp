// The exported interface as the host sees it: the library loaded by path, the names
// bound from the shared list, null handles everywhere and the string exports' rules.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "kelocef/kelocefapi/api_handles.h"
#include "kelocef/kelocefapi/tests/exports_library.h"

namespace {

// Checks a built shared library from the outside, first by comparing its symbol table with the
// shared name list, then by calling exports through API(...) and looking at what they return. The
// suite opens the library once, and its handle is shared by the tests; string, list and map
// handles are made and deleted inside each test. The calls run in order within a test, since later
// checks rely on the state that earlier ones left behind.
const std::string &kLibrary = kelocef_test::libraryPath();

// The macro turns each entry of the included list into a quoted name and a comma, so the array
// follows the list by itself; the two 136 counts below have to be changed by hand.
const char *const kAllNames[] = {
#define KELOCEF_API_NAME(name) #name,
#include "kelocef/kelocefapi/kelocef_api_names.h"
#undef KELOCEF_API_NAME
};

class Exports : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    library = kelocef_test::exportsLibrary();
    ASSERT_NE(library, nullptr) << dlerror();
  }
  // Static because the suite's setup is static and GoogleTest builds a new fixture object for each
  // test.
  static void *library;
};
void *Exports::library = nullptr;

// The deliverable: the library exports the 136 names of the shared list and nothing
// else, and a host binds every one of them.
TEST_F(Exports, ExactlyTheNamesOfTheSharedList) {
  EXPECT_EQ(sizeof kAllNames / sizeof kAllNames[0], 136u);
  const std::set<std::string> listed(std::begin(kAllNames), std::end(kAllNames));
  // A set drops duplicates: one name listed twice would still give 136 array entries but only 135
  // here.
  EXPECT_EQ(listed.size(), 136u);

  std::set<std::string> exported;
  // --defined-only leaves out symbols the library merely imports, which would otherwise count as
  // extra names. The quotes keep a path with spaces in one piece.
  FILE *pipe = popen(("nm -D --defined-only '" + kLibrary + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char type = 0;
    char name[900] = {0};
    // A line such as "0000000000001130 T name" has its address skipped and gives two fields. The
    // type letter is not compared, so exported data counts as well as functions. The width 899
    // leaves room for the terminator.
    if (sscanf(line, "%*s %c %899s", &type, name) == 2) exported.insert(name);
  }
  pclose(pipe);
  EXPECT_EQ(exported, listed);
  for (const char *name : kAllNames) EXPECT_NE(dlsym(library, name), nullptr) << name;
}

TEST_F(Exports, NullArgumentsDoNothing) {
  // Null text still makes a real string, an empty one that must be deleted, while a null handle
  // reads back as null.
  KeloCefString empty = API(KeloCef_stringNew)(nullptr);
  EXPECT_STREQ(API(KeloCef_stringCStr)(empty), "");
  API(KeloCef_stringDelete)(empty);
  EXPECT_EQ(API(KeloCef_stringCStr)(nullptr), nullptr);
  API(KeloCef_stringDelete)(nullptr);
  EXPECT_EQ(API(KeloCef_stringListSize)(nullptr), 0);
  EXPECT_EQ(API(KeloCef_stringListGetItem)(nullptr, 0), nullptr);
  API(KeloCef_stringListAddItem)(nullptr, "x");
  API(KeloCef_stringListRemoveItem)(nullptr, 0);
  API(KeloCef_stringListClear)(nullptr);
  EXPECT_EQ(API(KeloCef_stringListCopy)(nullptr), nullptr);
  API(KeloCef_stringListDelete)(nullptr);
  API(KeloCef_stringMapStart)(nullptr);
  API(KeloCef_stringMapNext)(nullptr);
  // A null map reports not done, unlike an empty one, so a loop that ends on this call needs a
  // real handle.
  EXPECT_FALSE(API(KeloCef_stringMapIsDone)(nullptr));
  KeloCefString out = API(KeloCef_stringNew)("kept");
  EXPECT_EQ(API(KeloCef_stringMapGetKey)(nullptr, out), nullptr);
  EXPECT_EQ(API(KeloCef_stringMapGetValue)(nullptr, out), nullptr);
  KeloCefStringMap map = API(KeloCef_stringMapNew)();
  EXPECT_EQ(API(KeloCef_stringMapGetKey)(map, nullptr), nullptr);
  API(KeloCef_stringMapDelete)(nullptr);
  KeloCefStringList list = API(KeloCef_stringListNew)();
  API(KeloCef_stringListAddItem)(list, nullptr);
  // The null item was not appended, not even as an empty string.
  EXPECT_EQ(API(KeloCef_stringListSize)(list), 0);
  // Events and actions: nothing registered, raised or posted, and nothing crashes.
  API(KeloCef_registerEvent)(nullptr, nullptr);
  API(KeloCef_registerEvent)("e", nullptr);
  API(KeloCef_eventRespond)(nullptr);
  API(KeloCef_handlerCall1)(nullptr, "a");
  API(KeloCef_handlerCall2)("e", nullptr, "b");
  API(KeloCef_handlerCall3)("e", "a", "b", nullptr);
  API(KeloCef_windowLoadURL)(nullptr, "u");
  API(KeloCef_windowShow)(nullptr);
  API(KeloCef_windowShowInactive)(nullptr);
  API(KeloCef_windowHide)(nullptr);
  API(KeloCef_windowSendMessage)("w", "m", nullptr);
  API(KeloCef_windowShowDevTools)(nullptr);
  EXPECT_FALSE(API(KeloCef_sceneSelectPlugin)(nullptr));
  EXPECT_FALSE(API(KeloCef_sceneSelectPlugin)("/none")); // no active scene
  API(KeloCef_refreshUI)();                              // no client: dropped
  API(KeloCef_shutdown)();                               // before init: nothing
  // The getters given a null map above must not have written to their output string.
  EXPECT_STREQ(API(KeloCef_stringCStr)(out), "kept");
  API(KeloCef_stringDelete)(out);
  API(KeloCef_stringMapDelete)(map);
  API(KeloCef_stringListDelete)(list);
}

TEST_F(Exports, StringsListsAndMaps) {
  const std::string hundred(100, 'h');
  KeloCefString s = API(KeloCef_stringNew)(hundred.c_str());
  EXPECT_EQ(API(KeloCef_stringCStr)(s), hundred);
  API(KeloCef_stringDelete)(s);

  KeloCefStringList list = API(KeloCef_stringListNew)();
  for (const char *item : {"a", "b", "c"}) API(KeloCef_stringListAddItem)(list, item);
  // With three items the valid indexes are 0 to 2, so -1 and 3 fall just outside on either side.
  EXPECT_EQ(API(KeloCef_stringListGetItem)(list, -1), nullptr);
  EXPECT_EQ(API(KeloCef_stringListGetItem)(list, 3), nullptr);
  API(KeloCef_stringListRemoveItem)(list, 3);
  API(KeloCef_stringListRemoveItem)(list, -1);
  EXPECT_EQ(API(KeloCef_stringListSize)(list), 3);
  API(KeloCef_stringListRemoveItem)(list, 0);
  EXPECT_EQ(API(KeloCef_stringListSize)(list), 2);
  // Removing index 0 moves the rest down: a, b, c becomes b, c.
  EXPECT_STREQ(API(KeloCef_stringListGetItem)(list, 0), "b");
  KeloCefStringList copy = API(KeloCef_stringListCopy)(list);
  API(KeloCef_stringListClear)(list);
  EXPECT_EQ(API(KeloCef_stringListSize)(list), 0);
  // The copy has its own items, so clearing the source leaves b and c in it.
  EXPECT_EQ(API(KeloCef_stringListSize)(copy), 2);
  EXPECT_STREQ(API(KeloCef_stringListGetItem)(copy, 1), "c");
  KeloCefStringList emptyCopy = API(KeloCef_stringListCopy)(list);
  // Copying an empty list gives a new handle with its own delete; null comes back only for a null
  // source.
  EXPECT_NE(emptyCopy, nullptr);
  EXPECT_NE(emptyCopy, list);
  EXPECT_EQ(API(KeloCef_stringListSize)(emptyCopy), 0);
  API(KeloCef_stringListDelete)(list);
  API(KeloCef_stringListDelete)(copy);
  API(KeloCef_stringListDelete)(emptyCopy);

  // Only the library fills maps; a new one is done before and after start, and its
  // cursor leaves an output string unchanged.
  KeloCefStringMap map = API(KeloCef_stringMapNew)();
  EXPECT_TRUE(API(KeloCef_stringMapIsDone)(map));
  API(KeloCef_stringMapStart)(map);
  EXPECT_TRUE(API(KeloCef_stringMapIsDone)(map));
  API(KeloCef_stringMapNext)(map);
  KeloCefString out = API(KeloCef_stringNew)("unchanged");
  EXPECT_EQ(API(KeloCef_stringMapGetKey)(map, out), out);
  EXPECT_EQ(API(KeloCef_stringMapGetValue)(map, out), out);
  EXPECT_STREQ(API(KeloCef_stringCStr)(out), "unchanged");
  API(KeloCef_stringMapDelete)(map);

  // A map as the library's exports fill it: walked in key order.
  map = new KeloCefStringMapRecord;
  // Entered out of order, so the expected "a1b2" shows sorting by key and not insertion order.
  map->entries = {{"b", "2"}, {"a", "1"}};
  std::string walked;
  for (API(KeloCef_stringMapStart)(map); !API(KeloCef_stringMapIsDone)(map); API(KeloCef_stringMapNext)(map)) {
    // Key and value share one output string, so the key is appended before the value replaces it:
    // "a", then "a1", "a1b", "a1b2".
    walked += API(KeloCef_stringCStr)(API(KeloCef_stringMapGetKey)(map, out));
    walked += API(KeloCef_stringCStr)(API(KeloCef_stringMapGetValue)(map, out));
  }
  EXPECT_EQ(walked, "a1b2");
  API(KeloCef_stringMapNext)(map); // past the end it stays there
  EXPECT_TRUE(API(KeloCef_stringMapIsDone)(map));
  API(KeloCef_stringDelete)(out);
  API(KeloCef_stringMapDelete)(map);
}

} // namespace
