// The stand-in renderer's scene through its C interface: creation and options, the class
// catalogue, plugins, values as text and as word arrays, values at times and commit, render
// elements, host lists, the scene dump and loading it back, failure injection and memory.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/renderer-sdk/tests/standin_library.h"

using standin::sdk;
using standin::take;
using standin::takeVector;

namespace {

// The tests drive the renderer only through the function table that sdk() gives, and check return
// codes, values read back, the scene dump and the call log. A test makes a renderer with
// newRenderer, adds plugins under names, writes values by plugin id and reads them back as text
// with textOf or as words with readWords. Setters return 0 on success, while typed reads and many
// queries return non-zero on success. Blocks that the library hands out go back through
// C_memory_free and text vectors through releaseVector. A test that frees a foreign pointer on
// purpose raises foreignBefore_ to match.
class StandinScene : public standin::StandinTest {};

// Copies the bits of the float instead of converting its value, so 1.0f becomes 0x3F800000 and not
// 1. Word arrays carry floats in this form, and memcpy does it without breaking the aliasing
// rules.
int32_t floatWord(float f) {
  int32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}

// Packs at most the first four bytes in memory order and leaves the rest zero. For "ess" the
// fourth byte stays 0 and so ends the text, while "abcd" fills the word and needs another word for
// its end.
int32_t textWord(const char *four) {
  int32_t w = 0;
  std::memcpy(&w, four, std::min<std::size_t>(4, std::strlen(four)));
  return w;
}

// Copies the array into a vector and frees the block, so callers own nothing. The size counts
// 32-bit words and not bytes, as the pointer arithmetic shows. A property that cannot be read
// gives no array and comes back as an empty vector, which tests compare against to check a refused
// read.
std::vector<int32_t> readWords(KeloRendererHandle h, int64_t id, const char *property) {
  void *out = nullptr;
  int32_t size = -1;
  void *array = sdk().Kelo_getPropertyByteArrayByID(h, id, property, &out, &size);
  if (!array) return {};
  // The call gives the same block twice, as its result and through the out pointer, so it must be
  // freed once only.
  EXPECT_EQ(array, out);
  std::vector<int32_t> words(static_cast<int32_t *>(array), static_cast<int32_t *>(array) + size);
  sdk().C_memory_free(array);
  return words;
}

// Reads the current value as text, or the class default when none was set. Tests that expect a
// null result call the entry point directly instead.
std::string textOf(KeloRendererHandle h, int64_t id, const char *property) {
  return take(sdk().Kelo_KeloRenderer_getPropertyValueByID(h, id, property));
}

TEST_F(StandinScene, VersionsAndRendererLifetime) {
  EXPECT_EQ(sdk().Kelo_getSDKVersion(), 0x00030205u);
  EXPECT_NE(sdk().Kelo_getKeloVersionDetails(), nullptr);

  KeloSDKRendererOptions options = standin::defaultOptions();
  options.text1 = "first text";
  options.text2 = "second";
  options.renderMode = -1;
  options.numThreads = 3;
  KeloRendererHandle h = newRenderer(options);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getRenderMode(h), -1);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getState(h), KELO_SDK_STATE_IDLE_INITIALIZED);

  // The options come back as one block whose texts live inside it.
  KeloSDKRendererOptions *copy = sdk().Kelo_KeloRenderer_getRenderOptions(h);
  // An assertion and not an expectation, because the lines below read through the pointer.
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->text1, "first text");
  EXPECT_STREQ(copy->text2, "second");
  EXPECT_EQ(copy->numThreads, 3);
  EXPECT_EQ(copy->flags, uint32_t(KELO_SDK_OPTIONS_FLAGS_DEFAULT));
  EXPECT_EQ(copy->option7, -1.0f);
  // Handed back after the texts moved on: the library keeps its own copies.
  copy->flags |= KELO_SDK_OPTIONS_FLAG_KEEP_RT_RUNNING;
  sdk().Kelo_KeloRenderer_setRenderOptions(h, copy);
  // The block is freed before the options are read again, so any text still pointing into it would
  // show up in the next comparison.
  sdk().C_memory_free(copy);
  copy = sdk().Kelo_KeloRenderer_getRenderOptions(h);
  EXPECT_STREQ(copy->text1, "first text");
  EXPECT_EQ(copy->flags, uint32_t(KELO_SDK_OPTIONS_FLAGS_DEFAULT | KELO_SDK_OPTIONS_FLAG_KEEP_RT_RUNNING));
  sdk().C_memory_free(copy);

  // Image size and regions.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setImageSizeEx(h, 320, 200, 1, 1), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getWidth(h), 320);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getHeight(h), 200);
  // A width of zero is refused with a non-zero code, though the height is valid.
  EXPECT_NE(sdk().Kelo_KeloRenderer_setImageSizeEx(h, 0, 200, 1, 1), 0);
  KeloSDKRenderRegion region{};
  // This getter answers the other way round from the setters: 0 means that no region is set, and
  // non-zero means that the record was filled.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getRenderRegion(h, &region), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setRenderRegion(h, 10, 20, 30, 40), 0);
  EXPECT_NE(sdk().Kelo_KeloRenderer_getRenderRegion(h, &region), 0);
  EXPECT_EQ(region.x, 10);
  EXPECT_EQ(region.height, 40);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setCropRegion(h, 320, 200, 0.25f, 0.5f, 100.0f, 50.0f), 0);
  KeloSDKCropRegion crop{};
  EXPECT_NE(sdk().Kelo_KeloRenderer_getCropRegion(h, &crop), 0);
  EXPECT_EQ(crop.sourceWidth, 320);
  EXPECT_EQ(crop.y, 0.5f);
  // Setting the image size drops both the crop region and the render region, even when the size is
  // the same as before. Callers must set their regions after the size, not before it.
  sdk().Kelo_KeloRenderer_setImageSizeEx(h, 320, 200, 1, 1);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getCropRegion(h, &crop), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getRenderRegion(h, &region), 0);
}

TEST_F(StandinScene, CreationFailuresGiveTheirCodeAndText) {
  KeloSDKRendererOptions options = standin::defaultOptions();
  // A first text of the form "fail:" and a number makes creation return null and report that
  // number as the error code.
  options.text1 = "fail:42";
  int64_t error = 0;
  EXPECT_EQ(sdk().Kelo_KeloRenderer_create(&options, &error), nullptr);
  EXPECT_EQ(error, 42);
  EXPECT_EQ(take(sdk().Kelo_getErrorTextStringFromErrorCode(42)), "error 42");
  // Code 0 has no text and gives null, so there is nothing to free.
  EXPECT_EQ(sdk().Kelo_getErrorTextStringFromErrorCode(0), nullptr);

  options.text1 = "fail:0";
  // The variable starts at 7 so that the 0 below must have been written by the call. A null
  // renderer can therefore come with error code 0, and callers have to test the handle and not the
  // code.
  error = 7;
  EXPECT_EQ(sdk().Kelo_KeloRenderer_create(&options, &error), nullptr);
  EXPECT_EQ(error, 0);

  // Injected failure of the entry point itself.
  sdk().KeloSDKTest_injectFailure("Kelo_KeloRenderer_create", 1);
  options.text1 = "";
  EXPECT_EQ(sdk().Kelo_KeloRenderer_create(&options, &error), nullptr);
  EXPECT_NE(newRenderer(), nullptr);
  // Refused calls are counted too: "fail:42", "fail:0", the injected failure and the successful
  // newRenderer make four.
  EXPECT_EQ(sdk().KeloSDKTest_callCount("Kelo_KeloRenderer_create"), 4);
}

TEST_F(StandinScene, UnknownHandlesAreRefusedNotFollowed) {
  // An address that was never given out as a handle. The library has to recognise it as unknown
  // without reading through it, since a read there would most likely crash the test.
  auto bogus = reinterpret_cast<KeloRendererHandle>(uintptr_t(0x1234));
  for (KeloRendererHandle h : {KeloRendererHandle(nullptr), bogus}) {
    // Starts at 5 so that the -1 below proves that a refused call still writes the id.
    int64_t id = 5;
    EXPECT_NE(sdk().Kelo_KeloRenderer_newPlugin(h, "/A", "Node", 1, &id), 0);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(sdk().Kelo_KeloRenderer_getPluginTypeByID(h, 1), nullptr);
    EXPECT_EQ(sdk().Kelo_KeloRenderer_getPropertyValueByID(h, 1, "transform"), nullptr);
    EXPECT_EQ(sdk().Kelo_KeloRenderer_getImage(h), nullptr);
    EXPECT_EQ(sdk().Kelo_KeloRenderer_getRenderOptions(h), nullptr);
    EXPECT_NE(sdk().Kelo_KeloRenderer_render(h), 0);
    // Release reports nothing, so the check is only that the test survives releasing a null and an
    // unknown handle.
    sdk().Kelo_KeloRenderer_release(h);
  }
  // Null is accepted by the free functions; a pointer we never handed out is not freed.
  sdk().C_memory_free(nullptr);
  sdk().releaseVector(nullptr);
  // A stack variable stands for memory that the library did not allocate. Passing it to the real
  // free would corrupt the heap, so it has to be counted as foreign and left alone.
  int local = 0;
  sdk().C_memory_free(&local);
  EXPECT_EQ(sdk().KeloSDKTest_foreignFrees(), foreignBefore_ + 1);
  // This foreign free was meant, so the baseline moves up with it and later comparisons against
  // foreignBefore_ still hold.
  foreignBefore_ += 1;
}

TEST_F(StandinScene, ClassCatalogueDescribesProperties) {
  KeloRendererHandle h = newRenderer();
  // One property of one class with its expected type code, element count and default text. A count
  // of -1 marks a single value and 0 marks a list, whose default here is empty.
  struct Case {
    const char *className, *property;
    int32_t type, elements;
    const char *defaultText;
  };
  const Case cases[] = {
      {"SettingsOutput", "img_width", KELO_SDK_TYPE_INT, -1, "640"},
      {"RenderView", "fov", KELO_SDK_TYPE_FLOAT, -1, "0.7853982"},
      {"GeomStaticMesh", "vertices", KELO_SDK_TYPE_VECTOR, 0, "List()"},
      {"GeomStaticMesh", "faces", KELO_SDK_TYPE_INT, 0, "List()"},
      {"Node", "material", KELO_SDK_TYPE_PLUGIN, -1, ""},
      {"BRDFKeloMtl", "opacity", 13, -1, "1"},
      {"TexAColorOp", "intensity", 1001, -1, ""},
      {"TexCombineColor", "result_alpha", KELO_SDK_TYPE_ACOLOR, -1, "AColor(0, 0, 0, 1)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.className) + "::" + c.property);
    int64_t definition = sdk().Kelo_KeloRenderer_getPropertyDefinitionFromClass(h, c.className, c.property);
    // Definitions are integer handles with 0 for not found. Stopping here keeps the reads below
    // from running on a definition that does not exist.
    ASSERT_NE(definition, 0);
    EXPECT_EQ(sdk().Kelo_PluginUtils_getPropertyType(definition), c.type);
    EXPECT_EQ(sdk().Kelo_PluginUtils_getPropertyElementsCount(definition), c.elements);
    EXPECT_STREQ(sdk().Kelo_PluginUtils_getPropertyDefaultValue(definition), c.defaultText);
    EXPECT_STREQ(sdk().Kelo_PluginUtils_getPropertyName(definition), c.property);
    EXPECT_NE(sdk().Kelo_PluginUtils_getPropertyDescription(definition), nullptr);
  }
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getPropertyDefinitionFromClass(h, "Node", "no_such"), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getPropertyDefinitionFromClass(h, "NoSuchClass", "transform"), 0);
  // Zero, an arbitrary number and a negative number are not definitions. The number getters answer
  // -1 for them and the text getters null, without treating the value as an address.
  EXPECT_EQ(sdk().Kelo_PluginUtils_getPropertyType(0), -1);
  EXPECT_EQ(sdk().Kelo_PluginUtils_getPropertyElementsCount(123456), -1);
  EXPECT_EQ(sdk().Kelo_PluginUtils_getPropertyName(-5), nullptr);

  // The whole vector is compared, so the order of the properties is part of the contract as well
  // as their names. Adding a property to Node means changing this list.
  std::vector<std::string> nodeProperties = takeVector(sdk().Kelo_KeloRenderer_getClassPropertyNames(h, "Node"));
  EXPECT_EQ(nodeProperties,
            (std::vector<std::string>{"transform", "geometry", "material", "visible", "objectID", "user_attributes"}));
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getClassPropertyNames(h, "NoSuchClass"), nullptr);
  // Only the presence of these classes is checked, so the catalogue may grow without breaking the
  // test. A missing one is named in the failure message.
  std::vector<std::string> classes = takeVector(sdk().Kelo_KeloRenderer_getPluginClassNames(h));
  for (const char *needed : {"TexCombineColor", "TexAColorOp", "TexFloatToColor", "GeomStaticMesh", "GeomMeshFile",
                             "RawBitmapBuffer", "SettingsOutput", "RenderView", "LightRectangle", "BRDFKeloMtl"})
    EXPECT_NE(std::find(classes.begin(), classes.end(), needed), classes.end()) << needed;
  EXPECT_EQ(sdk().Kelo_KeloRenderer_pluginClassExists(h, "Node"), 1);
  // Class names match as a whole, so a prefix of an existing one does not count.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_pluginClassExists(h, "Nod"), 0);
}

TEST_F(StandinScene, PluginsAreMadeFoundAndDeleted) {
  KeloRendererHandle h = newRenderer();
  int64_t mat = newPlugin(h, "/Mat", "BRDFKeloMtl");
  int64_t node = newPlugin(h, "/Node", "Node");
  // Without a name the plugin gets one built from its class and a number, here "SettingsJPEG@1".
  // The ids are positive and rise in the order of creation.
  int64_t unnamed = newPlugin(h, nullptr, "SettingsJPEG");
  EXPECT_GT(mat, 0);
  EXPECT_GT(node, mat);
  EXPECT_GT(unnamed, node);
  EXPECT_STREQ(sdk().Kelo_KeloRenderer_getPluginName(h, unnamed), "SettingsJPEG@1");
  EXPECT_STREQ(sdk().Kelo_KeloRenderer_getPluginTypeByID(h, mat), "BRDFKeloMtl");
  EXPECT_STREQ(sdk().Kelo_KeloRenderer_getPluginType(h, "/Node"), "Node");
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getPluginID(h, "/Node"), node);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getPluginID(h, "/None"), -1);

  // A taken name and an unknown class are refused and give no id.
  int64_t id = 0;
  // Names are unique across all classes: "/Mat" is taken by a material, so a Node cannot have it
  // either.
  EXPECT_NE(sdk().Kelo_KeloRenderer_newPlugin(h, "/Mat", "Node", 1, &id), 0);
  EXPECT_EQ(id, -1);
  EXPECT_NE(sdk().Kelo_KeloRenderer_newPlugin(h, "/X", "NoSuchClass", 1, &id), 0);

  int32_t count = -1;
  // A null class name asks for the plugins of every class. They come in order of creation, so mat
  // is first and the unnamed one is third.
  int64_t *ids = sdk().Kelo_KeloRenderer_getPluginIDsOfType(h, nullptr, &count);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(ids[0], mat);
  EXPECT_EQ(ids[2], unnamed);
  sdk().C_memory_free(ids);
  ids = sdk().Kelo_KeloRenderer_getPluginIDsOfType(h, "Node", &count);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(ids[0], node);
  sdk().C_memory_free(ids);
  // With no match the result is null and the count 0, so there is no block to free.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getPluginIDsOfType(h, "RenderView", &count), nullptr);
  EXPECT_EQ(count, 0);

  EXPECT_EQ(takeVector(sdk().Kelo_KeloRenderer_getPluginNames(h)),
            (std::vector<std::string>{"/Mat", "/Node", "SettingsJPEG@1"}));

  EXPECT_EQ(sdk().Kelo_KeloRenderer_deletePluginByID(h, mat, 1), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_pluginExistsByID(h, mat), 0);
  // Deleting the same id a second time is an error and not a silent success.
  EXPECT_NE(sdk().Kelo_KeloRenderer_deletePluginByID(h, mat, 1), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_deletePlugin(h, "/Node", 1), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_pluginExists(h, "/Node"), 0);
  // Ids are never given twice.
  EXPECT_GT(newPlugin(h, "/Mat", "BRDFKeloMtl"), unnamed);

  // Reset removes the plugins but keeps the renderer, whose handle is still used on the next line.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_reset(h, 0), 0);
  EXPECT_EQ(takeVector(sdk().Kelo_KeloRenderer_getPluginNames(h)).size(), 0u);
}

TEST_F(StandinScene, ValuesAsTextRoundTripAndRefuse) {
  KeloRendererHandle h = newRenderer();
  int64_t out = newPlugin(h, "/Out", "SettingsOutput");
  int64_t view = newPlugin(h, "/View", "RenderView");
  int64_t cam = newPlugin(h, "/Cam", "CameraPhysical");
  int64_t comb = newPlugin(h, "/Comb", "TexCombineColor");
  int64_t mat = newPlugin(h, "/Mat", "BRDFKeloMtl");
  int64_t mesh = newPlugin(h, "/Mesh", "GeomStaticMesh");
  int64_t node = newPlugin(h, "/Node", "Node");
  int64_t noise = newPlugin(h, "/Noise", "TexNoise");
  int64_t multi = newPlugin(h, "/Multi", "MtlMulti");
  int64_t proxy = newPlugin(h, "/Proxy", "GeomMeshFile");

  // Never set: the class default.
  EXPECT_EQ(textOf(h, out, "img_width"), "640");
  EXPECT_EQ(textOf(h, node, "material"), "");

  // Shared by the accepted and the refused rows. The expected text is what a read gives after the
  // write, in normal form, and is null where the write must fail.
  struct Case {
    int64_t id;
    const char *property, *text, *expected;
  };
  // The rows run in order on the same plugins and their values stay, so the checks further down
  // depend on them: width 800, fov 0.5, the node's material "/Mat" and six face indices. Reads
  // give a normal form: spaces go, "true" becomes 1 and a plain List of numbers becomes ListInt.
  // An AColor written to a colour loses its alpha, and a Color written to an AColor gets alpha 1.
  // The empty entry in the material list is dropped.
  const Case accepted[] = {
      {out, "img_width", " 800 ", "800"},
      {out, "img_file_needFrameNumber", "true", "1"},
      {out, "img_file", "C:\\out put\\x.png", "C:\\out put\\x.png"},
      {view, "fov", "0.5", "0.5"},
      {view, "transform", "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(0, 0, 20))",
       "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(0, 0, 20))"},
      {cam, "white_balance", "Color(1, 0.5, 0)", "Color(1, 0.5, 0)"},
      {cam, "white_balance", "AColor(0.25, 0.5, 1, 0.5)", "Color(0.25, 0.5, 1)"},
      {comb, "result_alpha", "Color(1, 0, 0)", "AColor(1, 0, 0, 1)"},
      {mat, "diffuse", "Color(0.1, 0.2, 0.3)", "Color(0.1, 0.2, 0.3)"},
      {mat, "diffuse", "/Noise", "/Noise"},
      {mat, "opacity", "/Noise::out", "/Noise::out"},
      {mat, "opacity", "0.25", "0.25"},
      {node, "material", "/Mat", "/Mat"},
      {node, "geometry", "", ""},
      {mesh, "faces", "List(0, 1, 2, 2,3 , 0)", "ListInt(0, 1, 2, 2, 3, 0)"},
      {mesh, "vertices", "List(Vector(0, 0, 0), Vector(1, 0, 0))", "ListVector(Vector(0, 0, 0), Vector(1, 0, 0))"},
      {multi, "mtls_list", "List(/Mat, , /Noise)", "List(/Mat, /Noise)"},
      {proxy, "visibility_list_names", "List(a, \"b, c\")", "List(\"a\", \"b, c\")"},
      {mesh, "map_channels", "List(List(0, ListVector(Vector(0, 0, 0)), ListInt(0, 0, 0)))",
       "List(List(0, ListVector(Vector(0, 0, 0)), ListInt(0, 0, 0)))"},
  };
  for (const Case &c : accepted) {
    SCOPED_TRACE(std::string(c.property) + " = " + c.text);
    EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyValueByID(h, c.id, c.property, c.text, 1), 0);
    EXPECT_EQ(textOf(h, c.id, c.property), c.expected);
  }
  EXPECT_EQ(take(sdk().Kelo_KeloRenderer_getPropertyValue(h, "/Node", "material")), "/Mat");

  // Besides malformed numbers, these rows cover a matrix with one row out of three, a reference to
  // a missing plugin, an unknown property and an unknown plugin id. The property out of TexNoise
  // can be neither written nor read as a value, though "/Noise::out" was accepted above as a
  // reference to it.
  const Case refused[] = {
      {out, "img_width", "abc", nullptr},
      {out, "img_width", "12abc", nullptr},
      {view, "fov", "", nullptr},
      // A number is read whole: a text that only starts with one is no number.
      {view, "fov", "1.5abc", nullptr},
      {view, "fov", "1.5 2", nullptr},
      {mat, "opacity", "0.25abc", nullptr},
      {cam, "white_balance", "Color(1, 0.5abc, 0)", nullptr},
      {mesh, "faces", "List(0, 1, 2abc)", nullptr},
      {mesh, "vertices", "List(Vector(0, 0, 1.5abc))", nullptr},
      {cam, "white_balance", "red", nullptr},
      {view, "transform", "Transform(Matrix(Vector(1, 0, 0)), Vector(0, 0, 20))", nullptr},
      {node, "material", "/Missing", nullptr},
      {noise, "out", "1", nullptr},
      {node, "no_such_property", "1", nullptr},
      {9999, "material", "/Mat", nullptr},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(std::string(c.property) + " = " + c.text);
    EXPECT_NE(sdk().Kelo_KeloRenderer_setPropertyValueByID(h, c.id, c.property, c.text, 1), 0);
  }
  // A refused write leaves the value as it was.
  EXPECT_EQ(textOf(h, out, "img_width"), "800");
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getPropertyValueByID(h, noise, "out"), nullptr);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getPropertyValueByID(h, node, "no_such_property"), nullptr);

  // Typed reads.
  int32_t i = 0;
  // Typed reads return 1 when the out value was filled and 0 when the type does not fit, the
  // opposite of the setters.
  EXPECT_EQ(sdk().Kelo_getPropertyIntByID(h, out, "img_width", &i), 1);
  EXPECT_EQ(i, 800);
  float f = 0;
  EXPECT_EQ(sdk().Kelo_getPropertyFloat(h, "/View", "fov", &f), 1);
  EXPECT_EQ(f, 0.5f);
  KeloSDKTransform t{};
  EXPECT_EQ(sdk().Kelo_getPropertyTransformByID(h, view, "transform", &t), 1);
  EXPECT_EQ(t.offset.z, 20.0f);
  KeloSDKAColor ac{};
  EXPECT_EQ(sdk().Kelo_getPropertyAColorByID(h, cam, "white_balance", &ac), 1);
  // A colour without alpha can be read as an AColor and then gets alpha 1.
  EXPECT_EQ(ac.a, 1.0f);
  KeloSDKVector v{};
  // A colour has three components like a vector, but the two types are kept apart and the read is
  // refused.
  EXPECT_EQ(sdk().Kelo_getPropertyVectorByID(h, cam, "white_balance", &v), 0);
  int64_t ref = 0;
  EXPECT_EQ(sdk().Kelo_getPropertyObjectByID(h, node, "material", &ref), 1);
  EXPECT_EQ(ref, mat);
  // Counts single entries and not triangles: the faces 0, 1, 2 and 2, 3, 0 give 6. A property that
  // is not a list gives -1.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getPropertyElementsCountByID(h, mesh, "faces"), 6);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getPropertyElementsCountByID(h, view, "fov"), -1);

  // Replacing a plugin moves every reference to the new one.
  int64_t other = newPlugin(h, "/Other", "BRDFKeloMtl");
  // The node's material still refers to "/Mat" from the accepted rows. Replacing rewrites that
  // reference and also removes the old plugin.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_replacePluginByID(h, mat, other, 1), 0);
  EXPECT_EQ(textOf(h, node, "material"), "/Other");
  EXPECT_EQ(sdk().Kelo_KeloRenderer_pluginExistsByID(h, mat), 0);
}

// The classes of the light previews, and a bitmap buffer that opens its file when it is named.
TEST_F(StandinScene, LightPreviewClassesAndBitmapFilesThatCannotBeRead) {
  KeloRendererHandle h = newRenderer();
  int64_t ies = newPlugin(h, "LightIES", "LightIES");
  int64_t uvw = newPlugin(h, "UVWGenEnvironment", "UVWGenEnvironment");
  int64_t camera = newPlugin(h, "SettingsCamera", "SettingsCamera");
  int64_t bitmap = newPlugin(h, "BitmapBuffer", "BitmapBuffer");
  int64_t tex = newPlugin(h, "TexBitmap", "TexBitmap");
  int64_t env = newPlugin(h, "SettingsEnvironment", "SettingsEnvironment");
  // A light profile path is stored as it stands, even when no such file exists. The bitmap buffer
  // below does check its file.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyValueByID(h, ies, "ies_file", "/no/such/profile.ies", 1), 0);
  EXPECT_EQ(textOf(h, ies, "ies_file"), "/no/such/profile.ies");
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyValueByID(h, uvw, "mapping_type", "angular", 1), 0);
  EXPECT_EQ(textOf(h, uvw, "mapping_type"), "angular");
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyValueByID(h, camera, "type", "1", 1), 0);
  EXPECT_EQ(textOf(h, camera, "type"), "1");
  // References set as words {10, id} into a plugin input and a texture input.
  const int32_t bitmapRef[] = {10, static_cast<int32_t>(bitmap)};
  const int32_t texRef[] = {10, static_cast<int32_t>(tex)};
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyBytesValueByID(h, tex, "bitmap", bitmapRef, 1), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyBytesValueByID(h, env, "bg_tex", texRef, 1), 0);
  EXPECT_EQ(textOf(h, env, "bg_tex"), "TexBitmap");

  const std::string folder = ::testing::TempDir() + "standin_bitmap_XXXXXX";
  std::vector<char> name(folder.begin(), folder.end());
  // mkdtemp writes the final name over the six X characters in place, so it needs a writable
  // buffer with a terminator and not the constant text of a string.
  name.push_back('\0');
  ASSERT_NE(mkdtemp(name.data()), nullptr);
  const std::string dir = name.data();
  const std::string image = dir + "/sky.hdr";
  // The stream is a temporary that closes at the end of this statement, so the file is complete on
  // disk before the bitmap buffer opens it. A header line alone is enough for the file to be
  // accepted.
  std::ofstream(image) << "#?RADIANCE\n";
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyValueByID(h, bitmap, "file", image.c_str(), 1), 0);
  // A file that does not exist and a path that is a folder are both refused, and the good path set
  // before has to survive each attempt.
  for (const std::string &refused : {dir + "/missing.hdr", dir}) {
    SCOPED_TRACE(refused);
    EXPECT_NE(sdk().Kelo_KeloRenderer_setPropertyValueByID(h, bitmap, "file", refused.c_str(), 1), 0);
    EXPECT_EQ(textOf(h, bitmap, "file"), image) << "the value before stays";
  }
  // Names the renderer resolves later, and no name at all, pass.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyValueByID(h, bitmap, "file", "maps/sky.hdr", 1), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyValueByID(h, bitmap, "file", "", 1), 0);
  // The file has to go first, since rmdir removes only empty folders.
  std::remove(image.c_str());
  rmdir(dir.c_str());
}

TEST_F(StandinScene, WordArraysRoundTrip) {
  KeloRendererHandle h = newRenderer();
  int64_t out = newPlugin(h, "/Out", "SettingsOutput");
  int64_t view = newPlugin(h, "/View", "RenderView");
  int64_t cam = newPlugin(h, "/Cam", "CameraPhysical");
  int64_t comb = newPlugin(h, "/Comb", "TexCombineColor");
  int64_t mesh = newPlugin(h, "/Mesh", "GeomStaticMesh");
  int64_t node = newPlugin(h, "/Node", "Node");
  int64_t multi = newPlugin(h, "/Multi", "MtlMulti");
  int64_t op = newPlugin(h, "/Op", "TexAColorOp");
  int64_t proxy = newPlugin(h, "/Proxy", "GeomMeshFile");

  const float one = 1.0f, half = 0.5f;
  const char *address = "from an address";
  uint64_t bits = reinterpret_cast<uintptr_t>(address);
  // The address travels as two 32-bit words, low half first. The casts go through uint32_t so that
  // each half keeps its bits whatever its sign.
  int32_t low = int32_t(uint32_t(bits)), high = int32_t(uint32_t(bits >> 32));
  int32_t noReference = -1;
  // A reference in a word array has one word for the id, so the 64-bit id is narrowed here. The
  // small ids of this test fit.
  int32_t id32 = int32_t(mesh);

  // Both arrays start with a type code that is followed by the payload. They differ where the
  // property converts what it was given, because the read gives the property's own form.
  struct Case {
    const char *name;
    int64_t id;
    const char *property;
    std::vector<int32_t> written, read;
  };
  // Conversions show in the second array: 7 written to a flag reads as {3, 1}, and 12.75 written
  // to an integer is cut to 12. A text given by address comes back as a copied string: 15
  // characters take 15 / 4 + 1 = 4 words. Lists keep the form they were written in: code 12 puts a
  // type code before every element, while 100 and 104 hold a count and then bare elements.
  const std::vector<Case> cases = {
      {"int", out, "img_width", {0, 1024}, {0, 1024}},
      {"bool written as an int", out, "img_file_needFrameNumber", {0, 7}, {3, 1}},
      {"float into an int", out, "img_height", {1, floatWord(12.75f)}, {0, 12}},
      {"float", view, "fov", {1, floatWord(half)}, {1, floatWord(half)}},
      {"colour",
       cam,
       "white_balance",
       {5, floatWord(one), floatWord(half), 0},
       {5, floatWord(one), floatWord(half), 0}},
      {"acolour",
       comb,
       "result_alpha",
       {6, floatWord(one), 0, 0, floatWord(half)},
       {6, floatWord(one), 0, 0, floatWord(half)}},
      {"string abc", out, "img_file", {9, 3, textWord("abc")}, {9, 3, textWord("abc")}},
      {"string abcd ends with a zero word", out, "img_file", {9, 4, textWord("abcd"), 0}, {9, 4, textWord("abcd"), 0}},
      {"text address",
       out,
       "img_dir",
       {200, low, high},
       {9, 15, textWord("from"), textWord(" an "), textWord("addr"), textWord("ess")}},
      {"plugin", node, "geometry", {10, id32}, {10, id32}},
      {"code 11 is a plugin too", node, "geometry", {11, id32}, {10, id32}},
      {"empty reference", node, "material", {10, noReference}, {10, noReference}},
      {"value list of ints", mesh, "faces", {12, 3, 0, 1, 0, 2, 0, 3}, {12, 3, 0, 1, 0, 2, 0, 3}},
      {"int list", mesh, "faces", {100, 3, 4, 5, 6}, {100, 3, 4, 5, 6}},
      {"vector list", mesh, "vertices", {104, 1, floatWord(one), 0, 0}, {104, 1, floatWord(one), 0, 0}},
      {"plugin list", multi, "mtls_list", {12, 2, 10, id32, 10, noReference}, {12, 2, 10, id32, 10, noReference}},
      {"string list",
       proxy,
       "visibility_list_names",
       {12, 2, 9, 1, textWord("a"), 9, 0, 0},
       {12, 2, 9, 1, textWord("a"), 9, 0, 0}},
      // A string whose length is a multiple of four inside a list: n / 4 + 1 words, so the
      // integer after it is read as an integer.
      {"list of a 4-byte string and an int",
       mesh,
       "map_channels",
       {12, 2, 9, 4, textWord("abcd"), 0, 0, 77},
       {12, 2, 9, 4, textWord("abcd"), 0, 0, 77}},
      {"list of a 5-byte string and an int",
       mesh,
       "map_channels",
       {12, 2, 9, 5, textWord("abcd"), textWord("e"), 0, 78},
       {12, 2, 9, 5, textWord("abcd"), textWord("e"), 0, 78}},
      {"nested map channel",
       mesh,
       "map_channels",
       {12, 1, 12, 3, 0, 0, 104, 1, floatWord(one), 0, 0, 100, 3, 0, 0, 0},
       {12, 1, 12, 3, 0, 0, 104, 1, floatWord(one), 0, 0, 100, 3, 0, 0, 0}},
      {"float into a texture float", op, "mult_a", {0, 2}, {1, floatWord(2.0f)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows write the same property, so each value is read back before the next row
    // replaces it.
    EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyBytesValueByID(h, c.id, c.property, c.written.data(), 1), 0);
    EXPECT_EQ(readWords(h, c.id, c.property), c.read);
  }

  // The expected read stays empty in these rows and is not used. The row with the absurd count
  // claims 0x7fffffff integers in an array of two words, so it has to be refused before the
  // elements are read.
  const std::vector<Case> refused = {
      {"string into an int", out, "img_width", {9, 1, textWord("x")}, {}},
      {"vector into a colour", cam, "white_balance", {4, 0, 0, 0}, {}},
      {"int into a plugin", node, "geometry", {0, 3}, {}},
      {"reference to no plugin", node, "geometry", {10, 999}, {}},
      {"type code 2", out, "img_width", {2, 5}, {}},
      {"unknown code", out, "img_width", {77, 5}, {}},
      {"vector list into an int list", mesh, "faces", {104, 0}, {}},
      {"absurd count", mesh, "faces", {100, 0x7fffffff}, {}},
      {"an output", op, "intensity", {1, 0}, {}},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(sdk().Kelo_KeloRenderer_setPropertyBytesValueByID(h, c.id, c.property, c.written.data(), 1), 0);
  }
  // The value is still the 1024 of the first accepted row, after three refused writes to the same
  // property.
  EXPECT_EQ(readWords(h, out, "img_width"), (std::vector<int32_t>{0, 1024}));
  EXPECT_EQ(readWords(h, op, "intensity"), std::vector<int32_t>{});
  EXPECT_EQ(readWords(h, 9999, "img_width"), std::vector<int32_t>{});

  // Raw bytes: the payload of the property's own type without a type code.
  const float square[] = {-5, -5, 0, 5, -5, 0, 5, 5, 0, -5, 5, 0};
  const int32_t faces[] = {0, 1, 3, 1, 2, 3};
  // Raw writes take their length in bytes, here 12 * 4 = 48. Without a type code the length is
  // what tells how many elements there are.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyBytesValueRawByID(h, mesh, "vertices", square, sizeof square, 0), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyBytesValueRawByID(h, mesh, "faces", faces, sizeof faces, 0), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getPropertyElementsCountByID(h, mesh, "vertices"), 4);
  EXPECT_EQ(textOf(h, mesh, "faces"), "ListInt(0, 1, 3, 1, 2, 3)");
  // Eight bytes hold two floats, which is not a whole vector of 12 bytes, so the write is refused.
  // The bounding box below still comes from the four corners.
  EXPECT_NE(sdk().Kelo_KeloRenderer_setPropertyBytesValueRawByID(h, mesh, "vertices", square, 8, 0), 0);
  KeloSDKVector lo{}, hi{};
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getBoundingBox(h, &lo, &hi), 1);
  EXPECT_EQ(lo.x, -5.0f);
  EXPECT_EQ(hi.y, 5.0f);
}

TEST_F(StandinScene, ValuesAtTimesAndPendingChanges) {
  KeloRendererHandle h = newRenderer();
  int64_t view = newPlugin(h, "/View", "RenderView");
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyValueAtTimeByID(h, view, "fov", "0.5", 0.0, 1), 0);
  const int32_t later[] = {1, floatWord(0.75f)};
  // A text write and a word write at different times add to the same track: 0.5 from time 0 and
  // 0.75 from time 10.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyBytesValueAtTimeByID(h, view, "fov", later, 10.0, 1), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_isPropertyAnimatedByID(h, view, "fov"), 1);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_isPropertyAnimatedByID(h, view, "transform"), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setCurrentTime(h, 5.0), 0);
  // Between two set times the earlier value holds: time 5 gives 0.5 and not the blend 0.625.
  EXPECT_EQ(textOf(h, view, "fov"), "0.5");
  sdk().Kelo_KeloRenderer_setCurrentFrame(h, 12);
  // The frame number serves directly as the time here, so frame 12 is time 12.0, past the second
  // value.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getCurrentTime(h), 12.0);
  EXPECT_EQ(textOf(h, view, "fov"), "0.75");
  EXPECT_EQ(sdk().Kelo_KeloRenderer_clearAllFrameValuesUpToTime(h, 10.0), 0);
  sdk().Kelo_KeloRenderer_setCurrentTime(h, 0.0);
  // After clearing up to time 10, even time 0 reads 0.75. The value in force at the end of the
  // cleared range stays, and neither the older 0.5 nor the class default comes back.
  EXPECT_EQ(textOf(h, view, "fov"), "0.75");

  // Without auto-commit the changes wait for commit (and are visible to readers at once).
  EXPECT_EQ(sdk().KeloSDKTest_pendingChanges(h), 0);
  int64_t id = -1;
  EXPECT_EQ(sdk().Kelo_KeloRenderer_newPlugin(h, "/Node", "Node", 0, &id), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyValueByID(h, id, "visible", "0", 0), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyValueByID(h, id, "visible", "x", 0), 1);
  // Creating the plugin and the first write make two pending changes. The refused write of "x"
  // adds none, and the value stays "0".
  EXPECT_EQ(sdk().KeloSDKTest_pendingChanges(h), 2);
  EXPECT_EQ(textOf(h, id, "visible"), "0");
  EXPECT_EQ(sdk().Kelo_KeloRenderer_commit(h, 1), 0);
  EXPECT_EQ(sdk().KeloSDKTest_pendingChanges(h), 0);
  EXPECT_EQ(sdk().KeloSDKTest_pendingChanges(nullptr), -1);
}

TEST_F(StandinScene, RenderElementsByType) {
  KeloRendererHandle h = newRenderer();
  int32_t count = -1;
  // A type without elements gives a null list with count 0, while the single lookup below gives
  // -1.
  EXPECT_EQ(sdk().Kelo_getRenderElementPluginsList(h, 108, &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(sdk().Kelo_getRenderElementPlugin(h, 108), -1);

  int64_t gi = -1, z = -1, gi2 = -1;
  EXPECT_EQ(sdk().Kelo_newRenderElementPlugin(h, 108, nullptr, nullptr, &gi), 0);
  EXPECT_EQ(sdk().Kelo_newRenderElementPlugin(h, 117, nullptr, nullptr, &z), 0);
  EXPECT_EQ(sdk().Kelo_newRenderElementPlugin(h, 108, "/GI2", "Second GI", &gi2), 0);
  // Type 0 is refused and the out id is overwritten with -1. The id of the second element is lost
  // to this test, so only the first list entry is compared below.
  EXPECT_NE(sdk().Kelo_newRenderElementPlugin(h, 0, nullptr, nullptr, &gi2), 0);
  EXPECT_EQ(gi2, -1);

  int64_t *ids = sdk().Kelo_getRenderElementPluginsList(h, 108, &count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(ids[0], gi);
  sdk().C_memory_free(ids);
  EXPECT_EQ(sdk().Kelo_getRenderElementPlugin(h, 117), z);

  struct Case {
    int64_t id;
    int32_t type, value;
    const char *name;
  };
  // Both elements were made without names, so the names checked here are the defaults of their
  // types.
  for (const Case &c : {Case{gi, 3, 108, "GI"}, Case{z, 1, 117, "Z-depth"}}) {
    KeloSDKRenderElementInfo info{};
    EXPECT_NE(sdk().Kelo_getRenderElementInfo(h, c.id, &info), 0);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.value, c.value);
    EXPECT_STREQ(info.name, c.name);
  }
  KeloSDKRenderElementInfo info{};
  // Filling the record fails with 0 for an id that has no plugin, and below also for a plugin that
  // is not a render element.
  EXPECT_EQ(sdk().Kelo_getRenderElementInfo(h, 9999, &info), 0);
  int64_t plain = newPlugin(h, "/Node", "Node");
  EXPECT_EQ(sdk().Kelo_getRenderElementInfo(h, plain, &info), 0);

  // Element data exists once there is an image.
  int64_t size = -1;
  EXPECT_EQ(sdk().Kelo_getRenderElementData(h, z, &size), nullptr);
  sdk().Kelo_KeloRenderer_setImageSizeEx(h, 8, 4, 1, 1);
  // The order matters: the same data request gave null above, and it succeeds only once an image
  // of the set size has been rendered.
  ASSERT_EQ(sdk().Kelo_KeloRenderer_renderImage(h), 0);
  void *data = sdk().Kelo_getRenderElementData(h, z, &size);
  ASSERT_NE(data, nullptr);
  // The size is in bytes: 8 * 4 pixels with one float each make 128.
  EXPECT_EQ(size, int64_t(8 * 4 * sizeof(float)));
  sdk().C_memory_free(data);
  KeloImageHandle image = sdk().Kelo_getRenderElementAsImage(h, gi);
  ASSERT_NE(image, nullptr);
  sdk().C_memory_free(image);
}

TEST_F(StandinScene, DistributedRenderingHosts) {
  KeloRendererHandle h = newRenderer();
  int32_t length = -1;
  EXPECT_EQ(sdk().Kelo_KeloRenderer_clientGetAllHosts(h, &length), nullptr);
  EXPECT_EQ(length, 0);
  // Hosts are separated by semicolons. Spaces around a name are trimmed and the empty part after
  // the last semicolon is ignored.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_clientAddHosts(h, "10.0.0.1;10.0.0.2; render3 ;"), 0);
  // This host is already in the list, so adding it succeeds but does not list it twice.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_clientAddHosts(h, "10.0.0.2"), 0);
  char *all = sdk().Kelo_KeloRenderer_clientGetAllHosts(h, &length);
  // The length leaves out the terminating zero.
  EXPECT_EQ(length, int32_t(std::strlen("10.0.0.1;10.0.0.2;render3")));
  EXPECT_EQ(take(all), "10.0.0.1;10.0.0.2;render3");
  // Returns 1 when the host was found. The host then moves from the active list to the inactive
  // one and stays in the list of all hosts.
  EXPECT_EQ(sdk().KeloSDKTest_setHostActive(h, "render3", 0), 1);
  EXPECT_EQ(take(sdk().Kelo_KeloRenderer_clientGetActiveHosts(h, &length)), "10.0.0.1;10.0.0.2");
  EXPECT_EQ(take(sdk().Kelo_KeloRenderer_clientGetInactiveHosts(h, &length)), "render3");
  // Removing exactly the text that the list gave leaves none.
  char *text = sdk().Kelo_KeloRenderer_clientGetAllHosts(h, &length);
  // The list text has the same form that adding and removing accept, so it can be passed straight
  // back.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_clientRemoveHosts(h, text), 0);
  sdk().C_memory_free(text);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_clientGetAllHosts(h, &length), nullptr);
}

// Owns a new folder for as long as the object lives and removes it with its contents at the end of
// the scope. The path is empty when the folder could not be made, so users check it before
// building file names from it.
class TempDir {
public:
  TempDir() {
    const char *base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelosdk-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    path = mkdtemp(buffer.data()) ? buffer.data() : "";
  }
  ~TempDir() {
    // With an empty path no folder was made, so there is nothing to remove.
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string path;
};

// Reads in binary mode so that line ends arrive unchanged for the exact comparison with the dump.
// A file that cannot be opened gives an empty string.
std::string readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(StandinScene, SceneDumpExportAndLoad) {
  KeloRendererHandle h = newRenderer();
  int64_t mat = newPlugin(h, "/Mat", "BRDFKeloMtl");
  int64_t node = newPlugin(h, "/Node", "Node");
  // Made after the others but listed first in the dump, which sorts by name and not by order of
  // creation.
  newPlugin(h, "/Empty", "SettingsGI");
  sdk().Kelo_KeloRenderer_setPropertyValueByID(h, mat, "diffuse", "Color(1, 0.5, 0)", 1);
  sdk().Kelo_KeloRenderer_setPropertyValueByID(h, node, "material", "/Mat", 1);
  // Tab and newline separate fields and lines in the dump and the backslash marks escapes, so this
  // value checks that all three are escaped when written.
  sdk().Kelo_KeloRenderer_setPropertyValueByID(h, node, "user_attributes", "a\tb\nc\\", 1);
  sdk().Kelo_KeloRenderer_setPropertyValueAtTimeByID(h, node, "visible", "0", 2.5, 1);
  int64_t element = -1;
  sdk().Kelo_newRenderElementPlugin(h, 117, "/Z", nullptr, &element);

  const std::string expected = "# Kelo renderer scene\n"
                               "/Empty\tSettingsGI\n"
                               "/Mat\tBRDFKeloMtl\tdiffuse=Color(1, 0.5, 0)\n"
                               "/Node\tNode\tmaterial=/Mat\tuser_attributes=a\\tb\\nc\\\\\tvisible@2.5=0\n"
                               "/Z\tRenderChannelColor\t@element=117:/Z\talias=117\tname=/Z\n";
  EXPECT_EQ(take(sdk().KeloSDKTest_dumpScene(h)), expected);

  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string file = dir.path + "/scene.txt";
  // The export record's fields are kept in the call log; the text is the same with or without.
  const KeloSDKExportSettings settings{0, 0, 1, 0, 0, nullptr};
  // Clears the calls that built the scene, so that the log can be compared as a whole with the
  // single export line.
  sdk().KeloSDKTest_clearCallLog();
  EXPECT_EQ(sdk().Kelo_KeloRenderer_exportScene(h, file.c_str(), &settings), 0);
  EXPECT_EQ(take(sdk().KeloSDKTest_callLog()),
            "Kelo_KeloRenderer_exportScene(renderer, \"" + file + "\", {0, 0, 1, 0, 0, null})\n");
  EXPECT_EQ(readAll(file), expected);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_exportScene(h, file.c_str(), nullptr), 0);
  EXPECT_EQ(readAll(file), expected);
  // Export does not create missing folders, it fails.
  EXPECT_NE(sdk().Kelo_KeloRenderer_exportScene(h, (dir.path + "/no/such/folder/x").c_str(), nullptr), 0);

  // Loading the file gives the same scene (forward references included).
  KeloRendererHandle copy = newRenderer();
  // A plugin that is not in the file, to show that loading replaces the scene: if it stayed, the
  // dump below would have an extra line.
  newPlugin(copy, "/Gone", "Node");
  EXPECT_EQ(sdk().Kelo_KeloRenderer_load(copy, file.c_str(), 1), 0);
  EXPECT_EQ(take(sdk().KeloSDKTest_dumpScene(copy)), expected);
  // Appending keeps what is there, unlike loading, which is why "/Mat" must still exist
  // afterwards.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_appendAsText(copy, "/Extra\tSettingsJPEG\tquality=100\n", 1), 0);
  EXPECT_EQ(textOf(copy, sdk().Kelo_KeloRenderer_getPluginID(copy, "/Extra"), "quality"), "100");
  EXPECT_EQ(sdk().Kelo_KeloRenderer_pluginExists(copy, "/Mat"), 1);

  // Errors name the file and the line.
  EXPECT_NE(sdk().Kelo_KeloRenderer_loadAsText(copy, "# x\n/A\tNode\n/B\tNode\tmaterial=/Nowhere\n", 1), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getLastParserErrorFileLine(copy), 3);
  EXPECT_NE(take(sdk().Kelo_KeloRenderer_getLastParserErrorText(copy)).find("/Nowhere"), std::string::npos);
  EXPECT_NE(sdk().Kelo_KeloRenderer_loadAsText(copy, "/A\tNoSuchClass\n", 1), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getLastParserErrorFileLine(copy), 1);
  std::string missing = dir.path + "/missing.txt";
  EXPECT_NE(sdk().Kelo_KeloRenderer_load(copy, missing.c_str(), 1), 0);
  EXPECT_EQ(take(sdk().Kelo_KeloRenderer_getLastParserErrorFileName(copy)), missing);

  // A name that looks like a comment still reads back.
  KeloRendererHandle odd = newRenderer();
  // The dump's own header starts with the same character, so a plugin line for this name must be
  // written in a way that the loader does not skip.
  newPlugin(odd, "#Hash", "SettingsGI");
  std::string text = take(sdk().KeloSDKTest_dumpScene(odd));
  KeloRendererHandle back = newRenderer();
  EXPECT_EQ(sdk().Kelo_KeloRenderer_loadAsText(back, text.c_str(), 1), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_pluginExists(back, "#Hash"), 1);
  EXPECT_EQ(take(sdk().KeloSDKTest_dumpScene(back)), text);
}

TEST_F(StandinScene, FailureInjectionAndCallLog) {
  KeloRendererHandle h = newRenderer();
  sdk().KeloSDKTest_clearCallLog();
  // The next two calls fail and the third goes through. The failed ones make no plugin, so the
  // name "/A" is still free for it.
  sdk().KeloSDKTest_injectFailure("Kelo_KeloRenderer_newPlugin", 2);
  int64_t id = 0;
  EXPECT_NE(sdk().Kelo_KeloRenderer_newPlugin(h, "/A", "Node", 1, &id), 0);
  EXPECT_EQ(id, -1);
  EXPECT_NE(sdk().Kelo_KeloRenderer_newPlugin(h, "/A", "Node", 1, &id), 0);
  // Passes 0 as the commit flag where the failed calls passed 1, which tells the entries apart in
  // the log checked below.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_newPlugin(h, "/A", "Node", 0, &id), 0);
  EXPECT_EQ(sdk().KeloSDKTest_callCount("Kelo_KeloRenderer_newPlugin"), 3);

  sdk().KeloSDKTest_injectFailure("Kelo_KeloRenderer_getPluginName", 1);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getPluginName(h, id), nullptr);
  EXPECT_STREQ(sdk().Kelo_KeloRenderer_getPluginName(h, id), "/A");
  sdk().KeloSDKTest_injectFailure("Kelo_KeloRenderer_getPluginID", 5);
  // A count of 0 cancels the five failures armed on the line before, so the very next lookup
  // works.
  sdk().KeloSDKTest_injectFailure("Kelo_KeloRenderer_getPluginID", 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getPluginID(h, "/A"), id);

  sdk().Kelo_enableFrameBuffer(1);
  std::string log = take(sdk().KeloSDKTest_callLog());
  // The log writes the handle as the word renderer and leaves out the id pointer, so its lines do
  // not depend on addresses. Failed calls are logged too, with a mark at the end.
  EXPECT_NE(log.find("Kelo_KeloRenderer_newPlugin(renderer, \"/A\", \"Node\", 1) -> injected failure\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Kelo_KeloRenderer_newPlugin(renderer, \"/A\", \"Node\", 0)\n"), std::string::npos);
  EXPECT_NE(log.find("Kelo_enableFrameBuffer(1)\n"), std::string::npos);
}

TEST_F(StandinScene, MemoryFunctionsCountBlocks) {
  void *a = sdk().C_memory_alloc(16);
  // A request for zero bytes still gives a block of its own, which is counted and has to be freed
  // like any other.
  void *b = sdk().C_memory_alloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(sdk().KeloSDKTest_outstandingAllocations(), 2);
  sdk().C_memory_free(a);
  sdk().C_memory_free(b);
  EXPECT_EQ(sdk().KeloSDKTest_outstandingAllocations(), 0);
  // A text vector is released by releaseVector only.
  KeloRendererHandle h = newRenderer();
  KeloTextVectorHandle names = sdk().Kelo_KeloRenderer_getPluginNames(h);
  // The free is refused and counted as foreign, so the vector stays valid for releaseVector below.
  // The scene has no plugins, yet the call still gave a vector and not null.
  sdk().C_memory_free(names);
  EXPECT_EQ(sdk().KeloSDKTest_foreignFrees(), foreignBefore_ + 1);
  foreignBefore_ += 1;
  sdk().releaseVector(names);
  int32_t words = 0;
  const char params[] = "scanned";
  // The length 7 leaves out the terminator of the array. The result has three words: the first
  // holds the byte count 7, and two more have room for the seven bytes.
  int32_t *encoded = sdk().Kelo_encodeBRDFScannedParams(params, 7, &words);
  ASSERT_NE(encoded, nullptr);
  EXPECT_EQ(words, 3);
  EXPECT_EQ(encoded[0], 7);
  sdk().C_memory_free(encoded);
}

} // namespace
