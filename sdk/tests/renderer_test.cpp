// The renderer wrapper, plugin handles, values and render elements against the
// stand-in renderer library.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sdk/kelo_exception.h"
#include "sdk/kelo_renderer.h"
#include "sdk/property_definition.h"
#include "meshfile/tests/klmesh_test_support.h"
#include "sdk/proxy_mesh_data.h"
#include "sdk/render_element.h"
#include "sdk/sdk_library.h"
#include "sdk/tests/standin.h"
#include "sdk/value.h"

using Kelo::AColor;
using Kelo::Color;
using Kelo::KeloRenderer;
using Kelo::Plugin;
using Kelo::RendererOptions;
using Kelo::Transform;
using Kelo::Value;
using Kelo::Vector;

namespace {

class Renderer : public sdktest::StandinTest {
protected:
  std::string log() { return sdktest::takeText(h().KeloSDKTest_callLog()); }
};

// Positions of the names in the call log, in order; npos when one is missing or
// out of order.
bool inOrder(const std::string &log, const std::vector<std::string> &names) {
  // The position only moves forward, so each name must follow the one before it, with other calls
  // allowed in between. For the log "a(1)", newline, "b(2)", the names b, a fail: b is found at 5,
  // the search goes on from 6 and finds no a.
  size_t at = 0;
  for (const std::string &name : names) {
    // The opening bracket keeps a name from matching a longer one that starts the same way, as
    // Kelo_KeloRenderer_render does with Kelo_KeloRenderer_renderSequence.
    at = log.find(name + "(", at);
    if (at == std::string::npos) return false;
    at += name.size();
  }
  return true;
}

} // namespace

TEST_F(Renderer, CreateAndReleaseUnsetsTheNotificationsFirst) {
  {
    RendererOptions options;
    KeloRenderer renderer(options);
    EXPECT_NE(renderer.getHandle(), nullptr);
    EXPECT_EQ(renderer.getLastErrorCode(), 0);
    EXPECT_TRUE(renderer.getAutoCommit());
    EXPECT_EQ(renderer.autoCommitArg(), 1);
    // The texts were pointed at the options' own strings before creation.
    EXPECT_EQ(options.text1, options.text1Storage.c_str());
    // Comparing char pointers compares addresses, so this shows that the record leads into the
    // options' own string and not to an equal copy.
    EXPECT_EQ(options.text2, options.text2Storage.c_str());
    EXPECT_EQ(h().KeloSDKTest_liveRenderers(), 1);
    // A new renderer has no function in any slot, yet its destructor still unsets the
    // notifications listed below.
    for (int s = 0; s < KeloRenderer::SlotCount; ++s) EXPECT_EQ(renderer.slot(KeloRenderer::Slot(s)).function, nullptr);
    // Drops the calls made by creation, so that the log read after the scope holds what the
    // destructor did.
    h().KeloSDKTest_clearCallLog();
  }
  EXPECT_EQ(h().KeloSDKTest_liveRenderers(), 0);
  const std::string calls = log();
  EXPECT_TRUE(inOrder(calls, {"Kelo_KeloRenderer_setBucketInitCallback", "Kelo_KeloRenderer_setBucketReadyCallback",
                              "Kelo_KeloRenderer_setBucketFailedCallback", "Kelo_KeloRenderer_setRenderStartCallback",
                              "Kelo_KeloRenderer_setImageUpdatedCallback", "Kelo_KeloRenderer_setImageReadyCallback",
                              "Kelo_KeloRenderer_setDumpMessageCallback", "Kelo_KeloRenderer_setSequenceStartCallback",
                              "Kelo_KeloRenderer_setSequenceDoneCallback", "Kelo_KeloRenderer_setProgressCallback",
                              "Kelo_KeloRenderer_setRenderViewChangedCallback",
                              "Kelo_KeloRenderer_setRenderLastCallback", "Kelo_KeloRenderer_release"}))
      << calls;
  // The renderer-close and frame-buffer-closed notifications are left alone.
  EXPECT_EQ(h().KeloSDKTest_callCount("Kelo_KeloRenderer_setRendererCloseCallback"), 0);
  EXPECT_EQ(h().KeloSDKTest_callCount("Kelo_KeloRenderer_setKFBClosedCallback"), 0);
}

TEST_F(Renderer, CreationFailureThrowsInstantiationErr) {
  // Without an error code the default text stands.
  h().KeloSDKTest_injectFailure("Kelo_KeloRenderer_create", 1);
  // Shared by both attempts; only the first text is changed between them.
  RendererOptions options;
  try {
    KeloRenderer renderer(options);
    // Reached only if the constructor did not throw.
    ADD_FAILURE() << "a renderer was made";
  } catch (const Kelo::InstantiationErr &e) {
    EXPECT_EQ(e.message(), "Instantiation error.");
  }

  // With a code, the library's text for it, freed after copying (the fixture
  // checks that nothing stays allocated).
  options.text1Storage = "fail:7";
  try {
    KeloRenderer renderer(options);
    ADD_FAILURE() << "a renderer was made";
  } catch (const Kelo::KeloException &e) {
    EXPECT_EQ(e.message(), "error 7");
  }
  // One lookup over both attempts: the first failure had no code, so its default text was used
  // without asking the library.
  EXPECT_EQ(h().KeloSDKTest_callCount("Kelo_getErrorTextStringFromErrorCode"), 1);
  EXPECT_EQ(h().KeloSDKTest_liveRenderers(), 0);
}

// Sends options through the library and back twice, once by creating a renderer and once through
// the raw setter, to show that the texts survive although the record itself holds only pointers to
// them.
TEST_F(Renderer, OptionsRoundTrip) {
  RendererOptions options;
  options.text1Storage = "first text";
  options.text2Storage = "second";
  options.numThreads = 3;
  options.renderMode = 101;
  options.option7 = 2.5f;
  // Leaves the keep-running bit clear: 0x305 turns into 0x30D further down, so that flag is 0x8
  // and its arrival can be seen.
  options.flags = 0x305;
  KeloRenderer renderer(options);

  RendererOptions got = renderer.getOptions();
  EXPECT_EQ(got.text1Storage, "first text");
  EXPECT_EQ(got.text2Storage, "second");
  EXPECT_EQ(got.text1, nullptr); // not yet pointed
  EXPECT_EQ(got.numThreads, 3);
  EXPECT_EQ(got.renderMode, 101);
  // option6 and option8 were not set above, so these are the defaults coming back.
  EXPECT_EQ(got.option6, -1);
  EXPECT_EQ(got.option7, 2.5f);
  EXPECT_EQ(got.option8, -1);
  EXPECT_EQ(got.flags, 0x305u);

  // Handed back after pointing, the library gets the same texts.
  got.text2Storage = "changed";
  got.flags |= KELO_SDK_OPTIONS_FLAG_KEEP_RT_RUNNING;
  // Has to come after the last change to the storage strings, since assigning to a string can move
  // its characters and leave an earlier pointer stale. The raw setter reads the texts through
  // these pointers.
  got.pointTexts();
  Kelo::Kelo_KeloRenderer_setRenderOptions(renderer.getHandle(), &got);
  const RendererOptions again = renderer.getOptions();
  // The unchanged text must arrive as well, so pointTexts has to set both pointers and not just
  // the one whose string changed.
  EXPECT_EQ(again.text1Storage, "first text");
  EXPECT_EQ(again.text2Storage, "changed");
  EXPECT_EQ(again.flags, 0x30Du);

  // A copy never points into the record it came from.
  const RendererOptions copy = got;
  EXPECT_EQ(copy.text1, nullptr);
  // The copy takes the strings but not the pointers, so it needs its own pointTexts before it is
  // handed to the library.
  EXPECT_EQ(copy.text2Storage, "changed");
}

TEST_F(Renderer, RegionsAndHosts) {
  RendererOptions options;
  KeloRenderer renderer(options);
  const KeloRendererHandle handle = renderer.getHandle();

  Kelo::Kelo_KeloRenderer_setImageSizeEx(handle, 320, 200, 1, 1);
  Kelo::Kelo_KeloRenderer_setRenderRegion(handle, 10, 20, 30, 40);
  // Starts at -1, a value the region does not contain, so an output that was not written would
  // show.
  int x = -1, y = -1, w = -1, hgt = -1;
  EXPECT_TRUE(renderer.getRenderRegion(x, y, w, hgt));
  EXPECT_EQ(x, 10);
  EXPECT_EQ(y, 20);
  EXPECT_EQ(w, 30);
  EXPECT_EQ(hgt, 40);

  Kelo::Kelo_KeloRenderer_setCropRegion(handle, 640, 480, 0.5f, 1.5f, 100.0f, 50.0f);
  int sw = 0, sh = 0;
  float cx = 0, cy = 0, cw = 0, ch = 0;
  EXPECT_TRUE(renderer.getCropRegion(sw, sh, cx, cy, cw, ch));
  // The chosen fractions are exact in binary floating point, so plain equality is enough after the
  // trip through the library.
  EXPECT_EQ(sw, 640);
  EXPECT_EQ(sh, 480);
  EXPECT_EQ(cx, 0.5f);
  EXPECT_EQ(cy, 1.5f);
  EXPECT_EQ(cw, 100.0f);
  EXPECT_EQ(ch, 50.0f);

  // A failed read still hands out what the library left in the zeroed record.
  h().KeloSDKTest_injectFailure("Kelo_KeloRenderer_getRenderRegion", 1);
  EXPECT_FALSE(renderer.getRenderRegion(x, y, w, hgt));

  // With no hosts the text is empty, not an error.
  EXPECT_EQ(renderer.getAllHosts(), "");
  Kelo::Kelo_KeloRenderer_clientAddHosts(handle, "10.0.0.1;10.0.0.2");
  // Only the presence of each host is checked, which leaves separators and any extra text in the
  // list open.
  const std::string all = renderer.getAllHosts();
  EXPECT_NE(all.find("10.0.0.1"), std::string::npos) << all;
  EXPECT_NE(all.find("10.0.0.2"), std::string::npos) << all;
  h().KeloSDKTest_setHostActive(handle, "10.0.0.2", 1);
  h().KeloSDKTest_setHostActive(handle, "10.0.0.1", 0);
  // Compared in full: the deactivated host must be missing, and a single entry carries no
  // separator.
  EXPECT_EQ(renderer.getActiveHosts(), "10.0.0.2");
}

// Follows plugins through their whole life on one renderer: creation, values written and read as
// words and as text, refused writes and reads, deletion, and changes held back until a commit.
TEST_F(Renderer, PluginsMadeSetReadBackAndDeleted) {
  RendererOptions options;
  KeloRenderer renderer(options);

  // The name is optional. This one is used again below, where the node's geometry reads back as
  // the text mesh1.
  Plugin mesh = renderer.newPlugin("GeomStaticMesh", "mesh1");
  Plugin node = renderer.newPlugin("Node");
  Plugin tex = renderer.newPlugin("TexCombineColor", "tex");
  ASSERT_TRUE(mesh.isValid());
  ASSERT_TRUE(node.isValid());
  ASSERT_TRUE(tex.isValid());
  EXPECT_NE(mesh.id, node.id);
  EXPECT_STREQ(mesh.getType(), "GeomStaticMesh");
  // A handle looked up by id equals the one creation returned, so handles can be rebuilt from the
  // id alone.
  EXPECT_EQ(renderer.getPlugin(node.id), node);

  // An unknown class makes no plugin.
  const Plugin bad = renderer.newPlugin("NoSuchClass");
  EXPECT_FALSE(bad.isValid());
  EXPECT_EQ(bad.renderer, nullptr);
  // A failed creation returns the same state a caller can test for with isValid: no renderer and
  // the id -1.
  EXPECT_EQ(bad.id, -1);

  // By words.
  const std::vector<Vector> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  // Indexes into the vertices, three to a triangle, so this is one triangle.
  const std::vector<int32_t> faces = {0, 1, 2};
  EXPECT_TRUE(mesh.setValue("vertices", Value(vertices)));
  EXPECT_TRUE(mesh.setValue("faces", Value(faces)));
  std::vector<Value> channels;
  Kelo::appendMapChannel(channels, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, 1);
  EXPECT_TRUE(mesh.setValue("map_channels", Value(channels)));
  Transform t;
  t.m.v[0] = {1, 0, 0};
  t.m.v[1] = {0, 1, 0};
  t.m.v[2] = {0, 0, 1};
  // Three different numbers, so that exchanged components could not pass the comparison below.
  t.offset = {5, 6, 7};
  EXPECT_TRUE(node.setValue("transform", Value(t)));
  // The value is a reference to another plugin, and it must read back as a handle equal to mesh.
  EXPECT_TRUE(node.setValue("geometry", Value(mesh)));
  EXPECT_TRUE(node.setValue("user_attributes", Value("abcd")));
  EXPECT_TRUE(tex.setValue("result_alpha", Value(AColor{0.25f, 0.5f, 1, 0.75f})));

  // Written by each read below.
  bool ok = false;
  EXPECT_EQ(mesh.getValue("vertices", ok), Value(vertices));
  EXPECT_TRUE(ok);
  EXPECT_EQ(mesh.getValue("faces", ok), Value(faces));
  EXPECT_EQ(mesh.getValueList("map_channels", ok), channels);
  EXPECT_TRUE(ok);
  EXPECT_EQ(node.getValue("transform", ok).getTransform(), t);
  const Value geometry = node.getValue("geometry", ok);
  EXPECT_EQ(geometry.type(), Value::TypePlugin);
  EXPECT_EQ(geometry.getPlugin(), mesh);
  EXPECT_EQ(node.getString("user_attributes", ok), "abcd");
  EXPECT_TRUE(ok);
  // The inner brackets keep the commas of the braced list from being taken as separate macro
  // arguments.
  EXPECT_EQ(tex.getValue("result_alpha", ok).getAColor(), (AColor{0.25f, 0.5f, 1, 0.75f}));

  // By text.
  EXPECT_TRUE(tex.setValueAsString("color", "Color(0.5, 0.25, 1)"));
  EXPECT_TRUE(tex.setValueAsString("texture_multiplier", "0.75"));
  EXPECT_EQ(tex.getValue("color", ok).getColor(), (Color{0.5f, 0.25f, 1}));
  EXPECT_EQ(tex.getValue("texture_multiplier", ok).getFloat(), 0.75f);
  const std::string text = tex.getValueAsString("color");
  // Checks only the form of the text; how the numbers are written is left open.
  EXPECT_NE(text.find("Color("), std::string::npos) << text;
  // Read as text, a plugin reference gives the name of the plugin.
  EXPECT_EQ(node.getValueAsString("geometry"), "mesh1");

  // Refusals: an unknown property, a type mismatch, an empty value (which
  // never reaches the library).
  EXPECT_FALSE(tex.setValue("no_such_property", Value(int32_t(1))));
  EXPECT_FALSE(tex.setValue("color", Value("not a colour")));
  // The count is taken after the two refusals above and compared after the empty value, so an
  // unchanged count shows that the wrapper turned it down itself.
  const int32_t before = h().KeloSDKTest_callCount("Kelo_KeloRenderer_setPropertyBytesValueByID");
  EXPECT_FALSE(tex.setValue("color", Value()));
  EXPECT_EQ(h().KeloSDKTest_callCount("Kelo_KeloRenderer_setPropertyBytesValueByID"), before);

  // Typed reads of another type: ok false, and the array still freed (the
  // fixture checks the allocation count).
  EXPECT_EQ(tex.getString("texture_multiplier", ok), "");
  // The returned text is empty both for a refused read and for an empty string, so only ok tells
  // the two apart.
  EXPECT_FALSE(ok);
  EXPECT_TRUE(tex.getValueList("texture_multiplier", ok).empty());
  EXPECT_FALSE(ok);
  // A property that does not exist gives an empty Value, again with ok false.
  EXPECT_TRUE(tex.getValue("no_such_property", ok).isEmpty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(tex.getValueAsString("no_such_property", ok), "");
  EXPECT_FALSE(ok);

  // Deleted.
  EXPECT_TRUE(renderer.deletePlugin(node));
  // The local handle keeps its id after the deletion, so the lookup by that id has to report that
  // the plugin is gone.
  EXPECT_FALSE(renderer.getPlugin(node.id).isValid());
  // Deleting a second time is refused and does no harm to the other plugins, which are still used
  // below.
  EXPECT_FALSE(renderer.deletePlugin(node));
  // A stale handle yields an empty string and not a null pointer, which EXPECT_STREQ would tell
  // apart.
  EXPECT_STREQ(node.getType(), "");

  // With auto-commit off the changes wait for commit.
  renderer.setAutoCommit(false);
  // The write still reports success; whether it is waiting can be seen only from the pending
  // count.
  EXPECT_TRUE(tex.setValue("texture_multiplier", Value(0.5f)));
  EXPECT_GT(h().KeloSDKTest_pendingChanges(renderer.getHandle()), 0);
  Kelo::Kelo_KeloRenderer_commit(renderer.getHandle(), 1);
  EXPECT_EQ(h().KeloSDKTest_pendingChanges(renderer.getHandle()), 0);
}

// A default-made handle has no renderer to ask, so each call must return its empty answer by
// itself.
TEST_F(Renderer, PluginWithoutRendererReadsNothing) {
  const Plugin none;
  // Starts as true, so the false below proves that the read wrote it.
  bool ok = true;
  EXPECT_EQ(none.getValueAsString("x", ok), "");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(none.setValue("x", Value(int32_t(1))));
  EXPECT_STREQ(none.getType(), "");
}

TEST_F(Renderer, PropertyDefinitions) {
  RendererOptions options;
  KeloRenderer renderer(options);
  const Plugin tex = renderer.newPlugin("TexCombineColor");
  const Kelo::PropertyDefinition color = tex.getPropertyDefinition("color");
  EXPECT_EQ(color.name, "color");
  // A definition other than 0 means the property was found; the unknown property below gives 0.
  EXPECT_NE(color.definition, 0);
  EXPECT_EQ(color.renderer, &renderer);
  // The definition remembers the renderer and the plugin it was asked from.
  EXPECT_EQ(color.pluginId, tex.id);
  EXPECT_EQ(color.getType(), Value::TypeColor);
  // A property that holds a single value answers -1, while a list property such as vertices
  // answers 0 or more.
  EXPECT_EQ(color.getElementsCount(), -1);

  const Plugin mesh = renderer.newPlugin("GeomStaticMesh");
  EXPECT_GE(mesh.getPropertyDefinition("vertices").getElementsCount(), 0);

  const Kelo::PropertyDefinition unknown = tex.getPropertyDefinition("no_such_property");
  EXPECT_EQ(unknown.definition, 0);
  // Asking the type of a definition that was not found gives -1 and does not throw.
  EXPECT_EQ(unknown.getType(), -1);

  // A plugin whose class the library does not name asks with the empty class.
  const Plugin gone(&renderer, 987654);
  // Emptied so that the first match in the log is the call made by the next line.
  h().KeloSDKTest_clearCallLog();
  const Kelo::PropertyDefinition orphan = gone.getPropertyDefinition("color");
  EXPECT_EQ(orphan.definition, 0);
  const std::string calls = log();
  const size_t at = calls.find("Kelo_KeloRenderer_getPropertyDefinitionFromClass(");
  ASSERT_NE(at, std::string::npos) << calls;
  // Cuts the one call out of the log, from its name up to the line end, so the argument check
  // cannot match a different call. With the name at 10 and the line end at 60, it takes 50
  // characters from 10.
  const std::string line = calls.substr(at, calls.find('\n', at) - at);
  // The last two arguments as logged: the empty class, then the property name.
  EXPECT_NE(line.find(", \"\", \"color\")"), std::string::npos) << line;
}

TEST_F(Renderer, RenderElementsFoundAndAdded) {
  RendererOptions options;
  KeloRenderer renderer(options);
  Kelo::RenderElements elements(&renderer);

  // A new renderer has no such elements, so those found later are the ones this test adds.
  EXPECT_TRUE(elements.getAll(1).empty());
  // The type and value of an element are the library's facts; the wrapper
  // keeps them and derives the format from the type.
  const Kelo::RenderElement added = elements.add(1, nullptr, nullptr);
  KeloSDKRenderElementInfo info{};
  // Asks the library directly about the same id, as an independent source for the fields compared
  // below.
  ASSERT_NE(Kelo::Kelo_getRenderElementInfo(renderer.getHandle(), added.id, &info), 0);
  EXPECT_EQ(added.type, info.type);
  EXPECT_EQ(added.infoValue, info.value);
  EXPECT_EQ(added.name, info.name);
  EXPECT_EQ(added.formatCode, Kelo::RenderElement::formatCodeOf(info.type));
  EXPECT_EQ(added.renderer, &renderer);
  EXPECT_FALSE(added.name.empty());

  elements.ensure(4); // adds one
  elements.ensure(4); // finds it
  const std::vector<Kelo::RenderElement> fours = elements.getAll(4);
  // Two calls to ensure must leave exactly one element, and the size is asserted before the first
  // entry is read.
  ASSERT_EQ(fours.size(), 1u);
  EXPECT_EQ(fours[0].formatCode, Kelo::RenderElement::formatCodeOf(fours[0].type));
  EXPECT_NE(fours[0].id, added.id);
  // Adding the other kind must not change what is found here: the same id, name and value as when
  // it was added.
  const std::vector<Kelo::RenderElement> ones = elements.getAll(1);
  ASSERT_EQ(ones.size(), 1u);
  EXPECT_EQ(ones[0].id, added.id);
  EXPECT_EQ(ones[0].name, added.name);
  EXPECT_EQ(ones[0].infoValue, added.infoValue);

  h().KeloSDKTest_injectFailure("Kelo_newRenderElementPlugin", 1);
  // When the library makes no plugin, add throws and returns no half-filled element.
  EXPECT_THROW(elements.add(5, nullptr, nullptr), Kelo::InvalidRenderElementErr);
  try {
    // Building an element from a plugin that is not a render element has to throw; the temporary
    // is never used.
    Kelo::RenderElement(&renderer, Plugin(&renderer, 123456));
    ADD_FAILURE();
  } catch (const Kelo::KeloException &e) {
    EXPECT_EQ(e.message(), "Invalid Render element.");
  }
}

TEST_F(Renderer, ProxyFileTransformsMustMatchTheMeshes) {
  RendererOptions options;
  KeloRenderer renderer(options);
  const std::vector<Plugin> meshes = {renderer.newPlugin("GeomStaticMesh"), renderer.newPlugin("GeomStaticMesh")};
  // Three transforms for two meshes, so the counts disagree.
  const std::vector<Transform> three(3);
  KeloSDKProxyCreateParams params{};
  // The folder does not exist, so no file is left behind; the test looks at which calls are made
  // and not at whether a write succeeds.
  params.fileName = "/nonexistent-folder/out.klmesh";

  h().KeloSDKTest_clearCallLog();
  EXPECT_FALSE(renderer.createProxyFile(meshes, &three, &params));
  // The mismatch is caught in the wrapper, before the library is called.
  EXPECT_EQ(h().KeloSDKTest_callCount("Kelo_KeloRenderer_createProxyFile"), 0);

  const std::vector<Transform> none;
  // An empty list is not a mismatch: it counts as no transforms, and the call goes through with a
  // null in their place. The result is ignored because the path cannot be written.
  renderer.createProxyFile(meshes, &none, &params);
  EXPECT_EQ(h().KeloSDKTest_callCount("Kelo_KeloRenderer_createProxyFile"), 1);
  const std::string calls = log();
  const size_t at = calls.find("Kelo_KeloRenderer_createProxyFile(");
  ASSERT_NE(at, std::string::npos);
  const std::string line = calls.substr(at, calls.find('\n', at) - at);
  EXPECT_NE(line.find("null"), std::string::npos) << line; // the transforms
}

namespace {

// Records what a handler was given, so a test can compare each argument with what it registered.
struct Seen {
  int calls = 0;
  // The object argument; it stays null for the plain form, which has none.
  void *first = nullptr;
  KeloRenderer *renderer = nullptr;
  void *userData = nullptr;
};

int32_t plainNotify(KeloRenderer *renderer, void *userData) {
  // The plain form has no object, so the record itself travels as the user data.
  auto *seen = static_cast<Seen *>(userData);
  ++seen->calls;
  seen->renderer = renderer;
  seen->userData = userData;
  // The two notify handlers return different numbers, so the result tells which form ran.
  return 11;
}

int32_t objectNotify(void *object, KeloRenderer *renderer, void *userData) {
  // Here the record is the object, which leaves the user data free to be an unrelated pointer that
  // must arrive unchanged.
  auto *seen = static_cast<Seen *>(object);
  ++seen->calls;
  seen->first = object;
  seen->renderer = renderer;
  seen->userData = userData;
  return 12;
}

// Functions of every other kind, plain and with an object, each answering its own value.
int32_t plainImage(KeloRenderer *, KeloImageHandle, void *) { return 21; }
int32_t objectImage(void *, KeloRenderer *, KeloImageHandle, void *) { return 22; }
// The level is added to the base, so the result also shows that the argument got through: level 3
// gives 33 here and 43 in the object form.
int32_t plainDump(KeloRenderer *, const char *, int32_t level, void *) { return 30 + level; }
int32_t objectDump(void *, KeloRenderer *, const char *, int32_t level, void *) { return 40 + level; }
int32_t plainProgress(KeloRenderer *, const char *, int32_t progress, int32_t total, void *) {
  // Progress 1 of 1 gives 52 here and 62 in the object form.
  return 50 + progress + total;
}
int32_t objectProgress(void *, KeloRenderer *, const char *, int32_t progress, int32_t total, void *) {
  return 60 + progress + total;
}
int32_t plainLast(KeloRenderer *, bool isLast, void *) { return isLast ? 71 : 70; }
int32_t objectLast(void *, KeloRenderer *, bool isLast, void *) { return isLast ? 81 : 80; }

} // namespace

TEST_F(Renderer, ForwardersPassObjectRendererAndUserData) {
  RendererOptions options;
  KeloRenderer renderer(options);
  Seen plain, withObject;
  // Only its address is used, as user data that differs from the object.
  int tag;

  renderer.setRenderStartCallback(plainNotify, &plain);
  // The object form takes the object first and the function second, the plain form the function
  // first.
  renderer.setImageReadyCallback(&withObject, objectNotify, &tag);
  EXPECT_EQ(renderer.slot(KeloRenderer::SlotRenderStart).userData, &plain);
  EXPECT_EQ(renderer.slot(KeloRenderer::SlotImageReady).object, &withObject);

  // Returns 1 when a notification is registered for the kind and 0 when there is none, as the last
  // part of this test shows.
  ASSERT_EQ(h().KeloSDKTest_fireCallback(renderer.getHandle(), KELO_SDK_TEST_CALLBACK_RENDER_START), 1);
  ASSERT_EQ(h().KeloSDKTest_fireCallback(renderer.getHandle(), KELO_SDK_TEST_CALLBACK_IMAGE_READY), 1);
  EXPECT_EQ(plain.calls, 1);
  // The handler gets the address of the wrapper object, not the library's handle.
  EXPECT_EQ(plain.renderer, &renderer);
  EXPECT_EQ(plain.userData, &plain);
  EXPECT_EQ(withObject.calls, 1);
  EXPECT_EQ(withObject.first, &withObject);
  EXPECT_EQ(withObject.renderer, &renderer);
  EXPECT_EQ(withObject.userData, &tag);

  // A null function removes the notification from the library as well.
  renderer.setRenderStartCallback(static_cast<KeloRenderer::NotifyFn>(nullptr));
  EXPECT_EQ(renderer.slot(KeloRenderer::SlotRenderStart).function, nullptr);
  // The library itself must have nothing left to call, and the handler's count stays at 1.
  EXPECT_EQ(h().KeloSDKTest_fireCallback(renderer.getHandle(), KELO_SDK_TEST_CALLBACK_RENDER_START), 0);
  EXPECT_EQ(plain.calls, 1);
}

TEST_F(Renderer, ForwardersReturnWhatTheFunctionsReturn) {
  RendererOptions options;
  KeloRenderer renderer(options);
  const KeloRendererHandle handle = renderer.getHandle();
  // One record serves as user data for the plain form and the other as the object; what they
  // collect is not checked here.
  Seen seen, object;
  renderer.setRenderStartCallback(plainNotify, &seen);
  renderer.setImageReadyCallback(&object, objectNotify);
  renderer.setRendererCloseCallback(plainNotify, &seen);
  renderer.setSequenceStartCallback(&object, objectNotify);
  renderer.setSequenceDoneCallback(plainNotify, &seen);
  renderer.setDumpMessageCallback(plainDump);
  renderer.setProgressCallback(&object, objectProgress);
  renderer.setRenderLastCallback(plainLast);
  renderer.setImageUpdatedCallback(&object, objectImage);
  // kind, what the library gets back (the test hooks pass level 3, progress 1 of 1, last)
  std::vector<std::pair<int32_t, int32_t>> cases = {
      {KELO_SDK_TEST_CALLBACK_RENDER_START, 11},   {KELO_SDK_TEST_CALLBACK_IMAGE_READY, 12},
      {KELO_SDK_TEST_CALLBACK_RENDERER_CLOSE, 11}, {KELO_SDK_TEST_CALLBACK_SEQUENCE_START, 12},
      {KELO_SDK_TEST_CALLBACK_SEQUENCE_DONE, 11},  {KELO_SDK_TEST_CALLBACK_DUMP_MESSAGE, 33},
      {KELO_SDK_TEST_CALLBACK_PROGRESS, 62},       {KELO_SDK_TEST_CALLBACK_RENDER_LAST, 71},
      {KELO_SDK_TEST_CALLBACK_IMAGE_UPDATED, 22},
  };
  // The result is read only after the notification was fired, so it belongs to this round.
  for (const auto &[kind, expected] : cases) {
    ASSERT_EQ(h().KeloSDKTest_fireCallback(handle, kind), 1) << kind;
    EXPECT_EQ(h().KeloSDKTest_lastCallbackResult(handle, kind), expected) << kind;
  }
  // The other form of each kind.
  renderer.setDumpMessageCallback(&object, objectDump);
  // Setting the other form replaces the first one for the same kind, so the same hooks now have to
  // give different results.
  renderer.setProgressCallback(plainProgress);
  renderer.setRenderLastCallback(&object, objectLast);
  renderer.setImageUpdatedCallback(plainImage);
  cases = {{KELO_SDK_TEST_CALLBACK_DUMP_MESSAGE, 43},
           {KELO_SDK_TEST_CALLBACK_PROGRESS, 52},
           {KELO_SDK_TEST_CALLBACK_RENDER_LAST, 81},
           {KELO_SDK_TEST_CALLBACK_IMAGE_UPDATED, 21}};
  // The new results are 40 + 3, 50 + 1 + 1, 81 for the last render and 21 for the image.
  for (const auto &[kind, expected] : cases) {
    ASSERT_EQ(h().KeloSDKTest_fireCallback(handle, kind), 1) << kind;
    EXPECT_EQ(h().KeloSDKTest_lastCallbackResult(handle, kind), expected) << kind;
  }
}

// The library and the binding must agree on the words of strings inside lists,
// lengths that are multiples of four included.
TEST_F(Renderer, StringListsOfEveryLengthSurviveTheLibrary) {
  RendererOptions options;
  KeloRenderer renderer(options);
  const Plugin mesh = renderer.newPlugin("GeomStaticMesh");
  std::vector<Value> list;
  // Lengths 0 to 9 cover every remainder of a division by four, and the multiples 0, 4 and 8 that
  // the comment above names.
  for (size_t n = 0; n <= 9; ++n) list.emplace_back(std::string("abcdefghi").substr(0, n));
  // A number after the strings: if the two sides counted a string's words differently, this entry
  // would be read from the wrong place.
  list.emplace_back(int32_t(5));
  ASSERT_TRUE(mesh.setValue("map_channels", Value(list)));
  bool ok = false;
  EXPECT_EQ(mesh.getValueList("map_channels", ok), list);
  EXPECT_TRUE(ok);
}

TEST_F(Renderer, ProxyReadInTwoStepsAndProxyWrite) {
  RendererOptions options;
  KeloRenderer renderer(options);
  const KeloRendererHandle handle = renderer.getHandle();

  // A .klmesh file of two mesh voxels and a preview, written by the suite's writer.
  using namespace klmeshtest;
  // Holds three voxels, and the order they are added in gives the indexes used below: 0 and 1 are
  // the meshes, 2 is the preview.
  MemorySource source;
  fillGridMesh(source.add(0, KUtils::VOXEL_MESH, boxOf(0, 1)), 1, 0.0f);
  fillGridMesh(source.add(0, KUtils::VOXEL_MESH, boxOf(0, 3)), 2, 5.0f);
  fillGridMesh(source.add(0, KUtils::VOXEL_PREVIEW, boxOf(0, 3)), 1, 9.0f);
  ScratchDir dir;
  const std::string file = dir.file("proxy.klmesh");
  ASSERT_EQ(source.saveToFile(file.c_str()), 1);
  auto channel = [&](int voxel, int id) { return source.getVoxel(voxel, nullptr)->getChannel(id); };
  std::vector<float> vertices;
  std::vector<int32_t> faces;
  // Builds the result the full read must give: both meshes joined into one vertex list and one
  // face list, without the preview.
  for (int v = 0; v < 2; ++v) {
    // Taken before this voxel's vertices are appended, because its faces count from its own first
    // vertex. If the first voxel had 4 vertices, the base for the second would be 4 and its index
    // 2 would become 6.
    const int32_t base = int32_t(vertices.size() / 3);
    const KUtils::MeshChannel *p = channel(v, KUtils::CH_VERTICES);
    const KUtils::MeshChannel *f = channel(v, KUtils::CH_FACES);
    // numElements counts vertices, each of three floats.
    vertices.insert(vertices.end(), p->as<float>(), p->as<float>() + 3 * p->numElements);
    for (uint32_t i = 0; i < 3 * f->numElements; ++i) faces.push_back(base + f->as<int32_t>()[i]);
  }

  Kelo::ProxyMeshData data(64);
  EXPECT_EQ(data.record.status, 0);
  EXPECT_EQ(data.record.readFlags, 64);
  // The first step fills in the counts and buffer sizes; allocateBuffers then makes room for them,
  // and the second step copies the data. The order matters, since each step needs what the one
  // before it left in the record.
  ASSERT_NE(Kelo::Kelo_KeloRenderer_readProxyFullPrepare(handle, file.c_str(), &data.record), 0);
  EXPECT_EQ(data.record.vertexCount, int32_t(vertices.size() / 3));
  EXPECT_EQ(data.record.faceCount, int32_t(faces.size() / 3));
  // The file has three voxels, but the preview is not counted.
  EXPECT_EQ(data.record.voxelCount, 2);
  ASSERT_TRUE(data.allocateBuffers());
  for (int i = 0; i < KELO_SDK_PROXY_BUFFER_COUNT; ++i)
    EXPECT_EQ(static_cast<int64_t>(data.buffers[i].size()), data.record.buffers[i].size) << i;
  ASSERT_NE(Kelo::Kelo_KeloRenderer_readProxyFullFinalize(handle, &data.record), 0);
  // The sizes are asserted first, because the comparisons below read that many bytes from both
  // sides.
  ASSERT_EQ(data.buffers[0].size(), vertices.size() * sizeof(float));
  ASSERT_EQ(data.buffers[1].size(), faces.size() * sizeof(int32_t));
  EXPECT_EQ(std::memcmp(data.buffers[0].data(), vertices.data(), data.buffers[0].size()), 0);
  EXPECT_EQ(std::memcmp(data.buffers[1].data(), faces.data(), data.buffers[1].size()), 0);

  // The preview alone, and files that are no proxy meshes.
  float *previewVertices = nullptr;
  int32_t *previewFaces = nullptr;
  int32_t vertexCount = 0, faceCount = 0;
  ASSERT_NE(Kelo::Kelo_KeloRenderer_readProxyPreview(handle, file.c_str(), &previewVertices, &vertexCount,
                                                     &previewFaces, &faceCount),
            0);
  const KUtils::MeshChannel *pv = channel(2, KUtils::CH_VERTICES);
  const KUtils::MeshChannel *pf = channel(2, KUtils::CH_FACES);
  ASSERT_EQ(vertexCount, int32_t(pv->numElements));
  ASSERT_EQ(faceCount, int32_t(pf->numElements));
  // A vertex and a face both take 12 bytes: three values of four bytes each.
  EXPECT_EQ(std::memcmp(previewVertices, pv->data, 12 * size_t(vertexCount)), 0);
  EXPECT_EQ(std::memcmp(previewFaces, pf->data, 12 * size_t(faceCount)), 0);
  // The library allocated both arrays, so its own free function releases them.
  Kelo::C_memory_free(previewVertices);
  Kelo::C_memory_free(previewFaces);
  // A file that does exist but is source text, so both reads have to fail because of the content
  // and not because of a missing file.
  const std::string notProxy = std::string(KELO_SOURCE_DIR) + "/sdk/sdk_abi.h";
  Kelo::ProxyMeshData other(64);
  EXPECT_EQ(Kelo::Kelo_KeloRenderer_readProxyFullPrepare(handle, notProxy.c_str(), &other.record), 0);
  EXPECT_EQ(Kelo::Kelo_KeloRenderer_readProxyPreview(handle, notProxy.c_str(), &previewVertices, &vertexCount,
                                                     &previewFaces, &faceCount),
            0);

  const std::vector<Plugin> meshes = {renderer.newPlugin("GeomStaticMesh"), renderer.newPlugin("GeomStaticMesh")};
  const std::string out = ::testing::TempDir() + "kelo_sdk_proxy_test.klmesh";
  KeloSDKProxyCreateParams params{};
  // The record only points at the text, so out has to outlive the calls below.
  params.fileName = out.c_str();
  std::vector<Transform> two(2);
  EXPECT_TRUE(renderer.createProxyFile(meshes, &two, &params));
  // A null list is accepted just like one transform for each mesh.
  EXPECT_TRUE(renderer.createProxyFile(meshes, nullptr, &params));
  std::remove(out.c_str());
  // A plugin that is no mesh is refused by the library.
  EXPECT_FALSE(renderer.createProxyFile({renderer.newPlugin("Node")}, nullptr, &params));
}
