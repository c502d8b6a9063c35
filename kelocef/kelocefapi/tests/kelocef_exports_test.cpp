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

const std::string &kLibrary = kelocef_test::libraryPath();

const char *const kAllNames[] = {
#define KELOCEF_API_NAME(name) #name,
#include "kelocef/kelocefapi/kelocef_api_names.h"
#undef KELOCEF_API_NAME
};

// What this library exports so far; later groups join the shared list's names.
const std::set<std::string> kBuilt = {
    "KeloCef_init", "KeloCef_shutdown", "KeloCef_registerEvent", "KeloCef_eventRespond",
    "KeloCef_windowLoadURL", "KeloCef_windowShow", "KeloCef_windowShowInactive", "KeloCef_windowHide",
    "KeloCef_windowSendMessage", "KeloCef_windowShowDevTools", "KeloCef_refreshUI", "KeloCef_sceneSelectPlugin",
    "KeloCef_stringNew", "KeloCef_stringDelete", "KeloCef_stringCStr", "KeloCef_stringMapNew",
    "KeloCef_stringMapDelete", "KeloCef_stringMapStart", "KeloCef_stringMapNext", "KeloCef_stringMapIsDone",
    "KeloCef_stringMapGetKey", "KeloCef_stringMapGetValue", "KeloCef_stringListNew", "KeloCef_stringListDelete",
    "KeloCef_stringListGetItem", "KeloCef_stringListAddItem", "KeloCef_stringListSize", "KeloCef_stringListCopy",
    "KeloCef_stringListRemoveItem", "KeloCef_stringListClear", "KeloCef_handlerCall1", "KeloCef_handlerCall2",
    "KeloCef_handlerCall3",
    // Scenes, plugins, iterators, typed values, render setup and the render hosts.
    "KeloCef_sceneNew", "KeloCef_sceneGet", "KeloCef_sceneGetActive", "KeloCef_sceneSetActive", "KeloCef_sceneDelete",
    "KeloCef_sceneLock", "KeloCef_sceneUnlock", "KeloCef_sceneClear", "KeloCef_sceneNewPlugin",
    "KeloCef_sceneGetPlugin", "KeloCef_sceneDeletePlugin", "KeloCef_sceneRenamePlugin",
    "KeloCef_sceneDuplicatePlugin", "KeloCef_sceneGetUniqueName", "KeloCef_sceneFindPluginsByType",
    "KeloCef_getPluginChildrenUrls", "KeloCef_sceneBegin", "KeloCef_sceneEnd", "KeloCef_sceneIteratorNext",
    "KeloCef_sceneIteratorIsEqual", "KeloCef_sceneIteratorDeref", "KeloCef_sceneIteratorCopy",
    "KeloCef_sceneIteratorDelete", "KeloCef_pluginBeginParams", "KeloCef_pluginEndParams",
    "KeloCef_pluginBeginUserData", "KeloCef_pluginEndUserData", "KeloCef_paramIteratorNext",
    "KeloCef_paramIteratorIsEqual", "KeloCef_paramIteratorGetName", "KeloCef_paramIteratorGetValue",
    "KeloCef_paramIteratorSetValue", "KeloCef_paramIteratorCopy", "KeloCef_paramIteratorDelete",
    "KeloCef_pluginGetName", "KeloCef_pluginGetClass", "KeloCef_pluginGetType", "KeloCef_pluginGetNoExport",
    "KeloCef_pluginSetNoExport", "KeloCef_pluginGetJSON", "KeloCef_pluginGetParam", "KeloCef_pluginGetUserData",
    "KeloCef_pluginSetParam", "KeloCef_pluginSetUserData", "KeloCef_pluginGetTypedValueBool",
    "KeloCef_pluginGetTypedValueInteger", "KeloCef_pluginGetTypedValueFloat", "KeloCef_pluginGetTypedValueColor",
    "KeloCef_pluginGetTypedValueVector", "KeloCef_pluginGetTypedValueMatrix", "KeloCef_pluginGetTypedValueTransform",
    "KeloCef_pluginGetTypedValueListString", "KeloCef_pluginGetTypedValueListPlugin",
    "KeloCef_pluginSetTypedValueBool", "KeloCef_pluginSetTypedValueInteger", "KeloCef_pluginSetTypedValueFloat",
    "KeloCef_pluginSetTypedValueColor", "KeloCef_pluginSetTypedValueVector", "KeloCef_pluginSetTypedValueMatrix",
    "KeloCef_pluginSetTypedValueTransform", "KeloCef_pluginSetTypedValueListString",
    "KeloCef_pluginSetTypedValueListPlugin", "KeloCef_sceneSetupLumkitRender", "KeloCef_sceneSetRenderParam",
    "KeloCef_sceneSetRenderPlugin", "KeloCef_drManagerGetMode", "KeloCef_drManagerGetEnabledHosts",
    // Plugins to and from JSON, search folders and files.
    "KeloCef_sceneLoadJSON", "KeloCef_sceneUpdateJSON", "KeloCef_sceneGetPluginJSON", "KeloCef_sceneGetPluginFullJSON",
    "KeloCef_sceneGetPluginFullJSONString", "KeloCef_sceneSetPath", "KeloCef_sceneAddSearchPath",
    "KeloCef_sceneClearSearchPaths", "KeloCef_sceneFindFile", "KeloCef_sceneSearchForFiles",
    // Materials and option sets from XML.
    "KeloCef_sceneLoadXml", "KeloCef_sceneLoadXmlFromFile", "KeloCef_sceneUpdateXml", "KeloCef_sceneUpdateXmlFromFile",
    // Materials with their files, option sets, file lists and archives.
    "KeloCef_sceneSaveKLmat", "KeloCef_sceneSaveKLopt", "KeloCef_sceneLoadKLopt", "KeloCef_sceneFindFiles",
    "KeloCef_scenePackScene",
    // Previews, windows, utilities and the build texts.
    "KeloCef_previewStartup", "KeloCef_previewShutdown", "KeloCef_getPreviewRenderer", "KeloCef_setParentWindow",
    "KeloCef_reparentWindow", "KeloCef_pumpMessage", "KeloCef_utilsFileExists", "KeloCef_utilsFileReadable",
    "KeloCef_utilsFileWritable", "KeloCef_utilsXmlToJSON", "KeloCef_utilsGetPluginsJSON",
    "KeloCef_utilsGetLimitedMeta", "KeloCef_utilsEstimateFocalLength", "KeloCef_buildNumber", "KeloCef_buildHash",
    "KeloCef_buildDate", "KeloCef_buildTime"};

class Exports : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        library = kelocef_test::exportsLibrary();
        ASSERT_NE(library, nullptr) << dlerror();
    }
    static void *library;
};
void *Exports::library = nullptr;

TEST_F(Exports, ExactlyTheBuiltNamesOfTheSharedList)
{
    EXPECT_EQ(sizeof kAllNames / sizeof kAllNames[0], 136u);
    std::set<std::string> listed(std::begin(kAllNames), std::end(kAllNames));
    EXPECT_EQ(listed.size(), 136u);
    for (const std::string &name : kBuilt)
        EXPECT_TRUE(listed.count(name)) << name;

    std::set<std::string> exported;
    FILE *pipe = popen(("nm -D --defined-only '" + kLibrary + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[1024];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        char type = 0;
        char name[900] = {0};
        if (sscanf(line, "%*s %c %899s", &type, name) == 2)
            exported.insert(name);
    }
    pclose(pipe);
    EXPECT_EQ(exported, kBuilt);
    for (const char *name : kAllNames)
        EXPECT_EQ(dlsym(library, name) != nullptr, kBuilt.count(name) == 1) << name;
}

TEST_F(Exports, NullArgumentsDoNothing)
{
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
    EXPECT_FALSE(API(KeloCef_stringMapIsDone)(nullptr));
    KeloCefString out = API(KeloCef_stringNew)("kept");
    EXPECT_EQ(API(KeloCef_stringMapGetKey)(nullptr, out), nullptr);
    EXPECT_EQ(API(KeloCef_stringMapGetValue)(nullptr, out), nullptr);
    KeloCefStringMap map = API(KeloCef_stringMapNew)();
    EXPECT_EQ(API(KeloCef_stringMapGetKey)(map, nullptr), nullptr);
    API(KeloCef_stringMapDelete)(nullptr);
    KeloCefStringList list = API(KeloCef_stringListNew)();
    API(KeloCef_stringListAddItem)(list, nullptr);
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
    EXPECT_STREQ(API(KeloCef_stringCStr)(out), "kept");
    API(KeloCef_stringDelete)(out);
    API(KeloCef_stringMapDelete)(map);
    API(KeloCef_stringListDelete)(list);
}

TEST_F(Exports, StringsListsAndMaps)
{
    const std::string hundred(100, 'h');
    KeloCefString s = API(KeloCef_stringNew)(hundred.c_str());
    EXPECT_EQ(API(KeloCef_stringCStr)(s), hundred);
    API(KeloCef_stringDelete)(s);

    KeloCefStringList list = API(KeloCef_stringListNew)();
    for (const char *item : {"a", "b", "c"})
        API(KeloCef_stringListAddItem)(list, item);
    EXPECT_EQ(API(KeloCef_stringListGetItem)(list, -1), nullptr);
    EXPECT_EQ(API(KeloCef_stringListGetItem)(list, 3), nullptr);
    API(KeloCef_stringListRemoveItem)(list, 3);
    API(KeloCef_stringListRemoveItem)(list, -1);
    EXPECT_EQ(API(KeloCef_stringListSize)(list), 3);
    API(KeloCef_stringListRemoveItem)(list, 0);
    EXPECT_EQ(API(KeloCef_stringListSize)(list), 2);
    EXPECT_STREQ(API(KeloCef_stringListGetItem)(list, 0), "b");
    KeloCefStringList copy = API(KeloCef_stringListCopy)(list);
    API(KeloCef_stringListClear)(list);
    EXPECT_EQ(API(KeloCef_stringListSize)(list), 0);
    EXPECT_EQ(API(KeloCef_stringListSize)(copy), 2);
    EXPECT_STREQ(API(KeloCef_stringListGetItem)(copy, 1), "c");
    KeloCefStringList emptyCopy = API(KeloCef_stringListCopy)(list);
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
    map->entries = {{"b", "2"}, {"a", "1"}};
    std::string walked;
    for (API(KeloCef_stringMapStart)(map); !API(KeloCef_stringMapIsDone)(map); API(KeloCef_stringMapNext)(map)) {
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
