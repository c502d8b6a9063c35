// Material and texture previews against the stand-in renderer, with the pictures going
// through a real action client to a Python peer: what the renderers hold after each
// preview (scene dumps), the swatch choice, the images as PNG files that Python and
// pngcheck read, the host's "beforePreviewStarted" handler, and the previews' stop.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelocef/kelocefapi/action_client.h"
#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/preview_manager.h"
#include "kelocef/kelocefapi/preview_renderer_content.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "sdk/kelo_renderer.h"
#include "sdk/tests/standin.h"
#include "utils/thread_manager.h"

namespace {

using KeloCef::Message;
using KeloCef::PreviewManager;
using kelocef_test::readFile;
using kelocef_test::TempDir;
using kelocef_test::writeFile;

// The interface application's side of the actions: a Python program with python3-zmq
// that answers every action and writes it, one JSON text per line, into a file.
class PythonPeer {
public:
  PythonPeer() {
    writeFile(dir_ / "peer.py", R"(
import json, os, sys, time, zmq
log_path, stop_path = sys.argv[1], sys.argv[2]
socket = zmq.Context().socket(zmq.REP)
print(socket.bind_to_random_port('tcp://127.0.0.1'), flush=True)
deadline = time.time() + 900
with open(log_path, 'a') as log:
    while time.time() < deadline and not os.path.exists(stop_path):
        if socket.poll(50):
            text = b''.join(socket.recv_multipart()).decode('utf-8')
            log.write(text + '\n')
            log.flush()
            socket.send_string(json.dumps({'msgArgs': [], 'msgName': ':resp'}))
)");
    writeFile(dir_ / "actions.log", "");
    const std::string cmd =
        "/usr/bin/python3 '" + (dir_ / "peer.py") + "' '" + (dir_ / "actions.log") + "' '" + (dir_ / "stop") + "'";
    pipe_ = popen(cmd.c_str(), "r");
    char line[64] = {0};
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) port_ = std::atoi(line);
  }
  ~PythonPeer() {
    writeFile(dir_ / "stop", "");
    if (pipe_ != nullptr) pclose(pipe_);
  }
  int port() const { return port_; }

  std::vector<Message> actions() {
    std::vector<Message> result;
    std::istringstream lines(readFile(dir_ / "actions.log"));
    std::string line;
    while (std::getline(lines, line)) result.push_back(KeloCef::readMessage(line));
    return result;
  }

private:
  TempDir dir_;
  FILE *pipe_ = nullptr;
  int port_ = 0;
};

// The host's handler of "beforePreviewStarted", registered once for the program: it
// records each call and, while the gate is closed, waits as a host does until its
// main thread has run the event; then it runs the work a test gave it for its next call.
struct HostHandler {
  std::mutex mutex;
  std::condition_variable changed;
  bool gateOpen = true;
  int entered = 0;
  std::vector<kelocef_test::RaisedEvent> calls;
  std::function<void()> nextWork;

  static HostHandler &instance() {
    static HostHandler *handler = [] {
      auto *h = new HostHandler;
      KeloCef::registerEventHandler("beforePreviewStarted", [h](const std::vector<std::string> &args, bool wait) {
        std::function<void()> work;
        {
          std::unique_lock<std::mutex> lock(h->mutex);
          h->calls.push_back({"beforePreviewStarted", args, wait});
          ++h->entered;
          h->changed.notify_all();
          h->changed.wait(lock, [h] { return h->gateOpen; });
          work = std::exchange(h->nextWork, nullptr);
        }
        if (work) work();
      });
      return h;
    }();
    return *handler;
  }
  void setGate(bool open) {
    std::lock_guard<std::mutex> lock(mutex);
    gateOpen = open;
    changed.notify_all();
  }
  void setNextWork(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex);
    nextWork = std::move(work);
  }
  bool waitEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= count; });
  }
};

class Previews : public sdktest::StandinTest {
protected:
  static void SetUpTestSuite() {
    sdktest::StandinTest::SetUpTestSuite();
    peer = new PythonPeer;
    ASSERT_GT(peer->port(), 0) << "the Python peer did not start";
    // Its thread serves until the program ends, like the library's own client.
    client = new KeloCef::ActionsClient("tcp://127.0.0.1:" + std::to_string(peer->port()));
    client->startThread();
    HostHandler::instance();
  }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }

  void SetUp() override {
    sdktest::StandinTest::SetUp();
    h().KeloSDKTest_setRenderSimulation(1, 1);
    actionsBefore = peer->actions().size();
    manager().setActionsClient(client);
    manager().registerHandler("material", 1, 2, 0, 4, 0.5f, 6);
    manager().registerHandler("texture", 1, 2, 0, 4, 0.5f, 6);
    manager().startup();
    scene = KeloCef::KeloCef_getSceneManager().newScene("previews", true);
    ASSERT_NE(scene, nullptr);
    scene->addSearchPath(files.path());
  }
  void TearDown() override {
    HostHandler::instance().setGate(true);
    HostHandler::instance().setNextWork(nullptr);
    manager().shutdown();
    EXPECT_EQ(manager().getRenderer("material"), nullptr);
    KeloCef::KeloCef_getSceneManager().deleteScene("previews");
    sdktest::StandinTest::TearDown();
  }

  PreviewManager &manager() { return PreviewManager::instance(); }

  std::string material(const std::string &name, const char *swatchType = nullptr) {
    std::string made;
    EXPECT_TRUE(scene->createPlugin("MtlSingleBRDF", name, made, false, false, false));
    if (swatchType != nullptr) scene->getPlugin(made)->userData["swatch_type"] = swatchType;
    return made;
  }

  std::string dump(const char *kind) {
    Kelo::KeloRenderer *r = manager().getRenderer(kind);
    if (r == nullptr) return "";
    std::string text = sdktest::takeText(h().KeloSDKTest_dumpScene(r->getHandle()));
    return text.substr(text.find('\n') + 1); // after the comment line
  }
  // The dump's line of one plugin ("" when the renderer has none of that name).
  std::string line(const char *kind, const std::string &name) {
    const std::string all = "\n" + dump(kind);
    const size_t at = all.find("\n" + name + "\t");
    if (at == std::string::npos) return "";
    return all.substr(at + 1, all.find('\n', at + 1) - at - 1);
  }

  // The actions of this test with the name.
  std::vector<Message> received(const std::string &name) {
    std::vector<Message> all = peer->actions(), result;
    for (size_t i = actionsBefore; i < all.size(); ++i)
      if (all[i].name == name) result.push_back(all[i]);
    return result;
  }
  std::vector<Message> waitFor(const std::string &name, size_t count) {
    for (int i = 0; i < 2000; ++i) {
      std::vector<Message> got = received(name);
      if (got.size() >= count) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "fewer than " << count << " " << name << " messages";
    return received(name);
  }

  int calls(const char *entryPoint) { return h().KeloSDKTest_callCount(entryPoint); }

  static PythonPeer *peer;
  static KeloCef::ActionsClient *client;
  size_t actionsBefore = 0;
  KeloCef::Scene *scene = nullptr;
  TempDir files;
};

PythonPeer *Previews::peer = nullptr;
KeloCef::ActionsClient *Previews::client = nullptr;

// Decodes each Base64 text with Python, opens the PNG with PIL and checks it with
// pngcheck; prints one "width height pngcheck-status" line per picture.
std::string checkPicturesElsewhere(const std::vector<std::string> &texts) {
  std::string input;
  for (const std::string &t : texts) input += t + "\n";
  return kelocef_test::runPython(R"(
import base64, io, subprocess, sys, tempfile, os
from PIL import Image
for line in sys.stdin.read().split():
    data = base64.b64decode(line, validate=True)
    image = Image.open(io.BytesIO(data))
    image.load()
    with tempfile.NamedTemporaryFile(suffix='.png', delete=False) as f:
        f.write(data)
    status = subprocess.run(['pngcheck', '-q', f.name], stdout=subprocess.DEVNULL).returncode
    os.unlink(f.name)
    print(image.format, image.size[0], image.size[1], status)
)",
                                 input);
}

TEST_F(Previews, MaterialPicturesArePngOfTheRendererSize) {
  const std::string mat = material("/Mat");
  manager().selectAsset(mat);
  // One pass: the updated picture, then the ready picture and the message without one.
  std::vector<Message> got = waitFor("updatePreviewImage", 3);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].args.size(), 1u);
  EXPECT_EQ(got[1].args.size(), 1u);
  EXPECT_EQ(got[2].args.size(), 0u);
  EXPECT_EQ(checkPicturesElsewhere({got[0].args[0], got[1].args[0]}), "PNG 640 480 0\nPNG 640 480 0\n");
  EXPECT_TRUE(received("updateTexturePreviewImage").empty());

  // The swatch's node shows the material; the swatch's own floor keeps its own.
  EXPECT_NE(line("material", "/Swatch").find("material=/Mat\t"), std::string::npos);
  EXPECT_NE(line("material", "/Floor").find("material=/Floor/Material"), std::string::npos);
  EXPECT_EQ(line("material", "/Mat"), "/Mat\tMtlSingleBRDF\tbrdf=/Mat/KeloBRDF");
  EXPECT_TRUE(manager().currentSwatch().ends_with("/scenes/preview_swatches/generic/main.klscene"));

  // A change below the asset renders it again: another pass, more pictures.
  const size_t before = received("updatePreviewImage").size();
  const int commits = calls("Kelo_KeloRenderer_commit");
  scene->setParam("/Mat/KeloBRDF", "fresnel", "0");
  manager().previewAsset("/Mat/KeloBRDF");
  EXPECT_EQ(calls("Kelo_KeloRenderer_commit"), commits + 1);
  EXPECT_GE(waitFor("updatePreviewImage", before + 3).size(), before + 3);
  EXPECT_NE(line("material", "/Mat/KeloBRDF").find("fresnel=0"), std::string::npos);
}

TEST_F(Previews, TextureSquareScene) {
  std::string tex;
  ASSERT_TRUE(scene->createPlugin("TexCombineColor", "/Tex", tex, false, false, false));
  scene->setParam(tex, "color", "Color(1, 0.5, 0)");
  manager().selectAsset(tex);
  std::vector<Message> got = waitFor("updateTexturePreviewImage", 3);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(checkPicturesElsewhere({got[0].args.at(0)}), "PNG 640 480 0\n");
  EXPECT_TRUE(received("updatePreviewImage").empty());

  const std::string golden = kelocef_test::sourceDir() + "/kelocef/kelocefapi/tests/fixtures/texture_preview.dump";
  const std::string got_dump = dump("texture");
  if (std::getenv("KELO_WRITE_GOLDEN") != nullptr) writeFile(golden, got_dump);
  EXPECT_EQ(got_dump, readFile(golden));
  // The field of view is 2 atan(0.25): the square of half size 5 fills it at 20.
  EXPECT_NE(line("texture", "/RenderView").find("fov=0.489957"), std::string::npos);
  EXPECT_EQ(line("texture", "/TextureBRDF"), "/TextureBRDF\tBRDFKeloMtl\tanisotropy_map_channel=0\tdiffuse=/Tex");
}

TEST_F(Previews, SwatchFixesFilesMapChannelsAndBareNodes) {
  writeFile(files / "probe_checker.png", "not really a picture");
  const std::string mat = material("/Mat", "Probe");
  manager().selectAsset(mat);
  EXPECT_TRUE(manager().currentSwatch().ends_with("/preview_swatches/probe/main.klscene"));

  // The node without a material is made again with the asset and keeps its values;
  // the node with one keeps it.
  EXPECT_EQ(line("material", "/Bare"),
            "/Bare\tNode\tgeometry=/Mesh\tmaterial=/Mat\tobjectID=7\ttransform=Transform(Matrix(Vector(1, 0, 0), "
            "Vector(0, 1, 0), Vector(0, 0, 1)), Vector(1, 2, 3))\tuser_attributes=\tvisible=1");
  EXPECT_NE(line("material", "/Owned").find("material=/Own/Material"), std::string::npos);
  // Files are found where the user's scene finds them; map channels start at 0.
  EXPECT_EQ(line("material", "/Bitmap").find("\tfile=" + (files / "probe_checker.png")) != std::string::npos, true)
      << line("material", "/Bitmap");
  EXPECT_NE(line("material", "/Uvw").find("uvw_channel=0"), std::string::npos);
  EXPECT_NE(line("material", "/Own/Brdf").find("anisotropy_map_channel=0"), std::string::npos);
}

TEST_F(Previews, SwatchTypesAndReloads) {
  const int loadsAtStart = calls("Kelo_KeloRenderer_load");
  manager().selectAsset(material("/Cloth1", "Cloth"));
  EXPECT_TRUE(manager().currentSwatch().ends_with("/preview_swatches/cloth/main.klscene"));
  EXPECT_NE(line("material", "/Cloth").find("material=/Cloth1\t"), std::string::npos);
  EXPECT_EQ(calls("Kelo_KeloRenderer_load"), loadsAtStart + 1);

  // A second material of the same swatch type does not load the swatch again, and
  // leaves only the swatch and its own plugins in the renderer.
  const std::set<std::string> swatchOnly = [&] {
    std::set<std::string> names;
    for (const std::string &n : KeloCef::rendererPluginNames(*manager().getRenderer("material")))
      if (!n.starts_with("/Cloth1")) names.insert(n);
    return names;
  }();
  manager().selectAsset(material("/Cloth2", "cLoTh"));
  EXPECT_EQ(calls("Kelo_KeloRenderer_load"), loadsAtStart + 1);
  const std::set<std::string> names = KeloCef::rendererPluginNames(*manager().getRenderer("material"));
  for (const std::string &n : names) EXPECT_FALSE(n.starts_with("/Cloth1")) << n;
  EXPECT_TRUE(names.count("/Cloth2"));
  EXPECT_TRUE(names.count("/Cloth2/KeloBRDF"));
  for (const std::string &n : swatchOnly) EXPECT_TRUE(names.count(n)) << n;
  EXPECT_NE(line("material", "/Cloth").find("material=/Cloth2\t"), std::string::npos);

  // A swatch type without a file and no swatch type at all: the generic swatch.
  manager().selectAsset(material("/Leather", "Leather"));
  EXPECT_TRUE(manager().currentSwatch().ends_with("/preview_swatches/generic/main.klscene"));
  EXPECT_EQ(calls("Kelo_KeloRenderer_load"), loadsAtStart + 2);
  manager().selectAsset(material("/Plain"));
  EXPECT_EQ(calls("Kelo_KeloRenderer_load"), loadsAtStart + 2);
  EXPECT_EQ(line("material", "/Cloth"), "");
  EXPECT_NE(line("material", "/Swatch").find("material=/Plain\t"), std::string::npos);
}

TEST_F(Previews, WhichChangesPreview) {
  const std::string mat = material("/Mat");
  material("/Mat2");
  std::string settings;
  ASSERT_TRUE(scene->createPlugin("SettingsEnvironment", "/Environment", settings, false, false, false));
  manager().selectAsset(mat);
  const int commits = calls("Kelo_KeloRenderer_commit");
  manager().previewAsset("/Mat2"); // neither /Mat nor below it
  EXPECT_EQ(calls("Kelo_KeloRenderer_commit"), commits);
  manager().previewAsset("/Mat/KeloBRDF");
  EXPECT_EQ(calls("Kelo_KeloRenderer_commit"), commits + 1);

  // A plugin without a handler for its type ends the preview of the former asset.
  manager().selectAsset(settings);
  manager().previewAsset("/Mat");
  manager().previewAsset("/Mat/KeloBRDF");
  EXPECT_EQ(calls("Kelo_KeloRenderer_commit"), commits + 1);
  // So does a name that is no plugin.
  manager().selectAsset(mat);
  manager().selectAsset("/Nothing");
  manager().previewAsset("/Mat");
  EXPECT_EQ(calls("Kelo_KeloRenderer_commit"), commits + 2);
}

TEST_F(Previews, HostHandlerRunsBeforeTheRender) {
  HostHandler &host = HostHandler::instance();
  const int enteredBefore = [&] {
    std::lock_guard<std::mutex> lock(host.mutex);
    return host.entered;
  }();
  const std::string mat = material("/Mat");
  host.setGate(false);
  std::thread poll([&] { manager().selectAsset(mat); });
  ASSERT_TRUE(host.waitEntered(enteredBefore + 1));
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    ASSERT_FALSE(host.calls.empty());
    EXPECT_EQ(host.calls.back(), (kelocef_test::RaisedEvent{"beforePreviewStarted", {"material", "/Mat"}, true}));
  }
  // The host's thread reaches the renderer and renames while the preview waits for it.
  Kelo::KeloRenderer *renderer = manager().getRenderer("material");
  EXPECT_NE(renderer, nullptr);
  EXPECT_TRUE(scene->renamePlugin("/Mat", "/Renamed", false));
  Kelo::RendererOptions options;
  std::string asset;
  ASSERT_TRUE(manager().handlerState("material", options, asset));
  EXPECT_EQ(asset, "/Renamed");
  // Nothing is rendered before the handler returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls("Kelo_KeloRenderer_startSync"), 0);
  EXPECT_TRUE(received("updatePreviewImage").empty());
  host.setGate(true);
  poll.join();
  EXPECT_EQ(calls("Kelo_KeloRenderer_startSync"), 1);
  waitFor("updatePreviewImage", 3);
  // The renamed asset is the one that later changes preview.
  const int commits = calls("Kelo_KeloRenderer_commit");
  manager().previewAsset("/Renamed/KeloBRDF");
  EXPECT_EQ(calls("Kelo_KeloRenderer_commit"), commits + 1);
}

// A host handler that stops the previews itself, on the preview's own thread (whose hold
// of the previews' lock is recursive), ends that preview: the renderer and the private
// scene it prepared are gone, and nothing more is done with them. Started again, the
// previews render as before.
TEST_F(Previews, AHandlerThatStopsThePreviewsEndsThatPreview) {
  HostHandler &host = HostHandler::instance();
  const std::string mat = material("/Mat");
  kelocef_test::DebugCapture debug;
  for (const bool startAgain : {false, true}) {
    SCOPED_TRACE(startAgain ? "stopped and started again in the handler" : "stopped in the handler");
    h().KeloSDKTest_clearCallLog();
    host.setNextWork([&] {
      manager().shutdown();
      if (startAgain) manager().startup();
    });
    manager().selectAsset(mat);
    EXPECT_EQ(manager().getRenderer("material"), nullptr);
    EXPECT_EQ(calls("Kelo_KeloRenderer_startSync"), 0);
    EXPECT_EQ(calls("Kelo_KeloRenderer_commit"), 0);
    EXPECT_EQ(manager().isEnabled(), startAgain);
    manager().startup();
  }
  EXPECT_NE(debug.text().find("The previews were stopped while the host prepared a preview"), std::string::npos);
  manager().selectAsset(mat);
  EXPECT_NE(manager().getRenderer("material"), nullptr);
  EXPECT_EQ(calls("Kelo_KeloRenderer_startSync"), 1);
  EXPECT_GE(waitFor("updatePreviewImage", 3).size(), 3u);
}

// The previews' private scenes are nobody else's: a scene of the user's (the interface
// application names the scenes it makes) that bears a preview's id stays whole when that
// preview renders, and no preview scene joins the registry.
TEST_F(Previews, AUsersSceneOfAPreviewsIdStaysTheUsers) {
  KeloCef::SceneManager &scenes = KeloCef::KeloCef_getSceneManager();
  scene = scenes.newScene("material____dummy____scene", true);
  ASSERT_NE(scene, nullptr);
  const std::string mat = material("/Mat");
  std::string other;
  ASSERT_TRUE(scene->createPlugin("TestTex", "/Other", other, false, false, false));
  scene->setUserData("/Mat", "note", "the user's");
  const size_t plugins = scene->plugins().size();

  manager().selectAsset(mat);
  waitFor("updatePreviewImage", 3);
  EXPECT_EQ(line("material", "/Mat"), "/Mat\tMtlSingleBRDF\tbrdf=/Mat/KeloBRDF");
  EXPECT_EQ(scenes.getScene("material____dummy____scene"), scene);
  EXPECT_EQ(scene->plugins().size(), plugins);
  EXPECT_TRUE(scene->hasPlugin("/Other"));
  std::string note;
  EXPECT_TRUE(scene->getUserData("/Mat", "note", note));
  EXPECT_EQ(note, "the user's");
  EXPECT_EQ(scenes.getScene("texture____dummy____scene"), nullptr);

  manager().shutdown();
  EXPECT_EQ(scenes.getScene("material____dummy____scene"), scene) << "the previews' stop deleted the user's scene";
  scenes.deleteScene("material____dummy____scene");
  scenes.setActive("previews");
}

TEST_F(Previews, NoRenderersWhileStopped) {
  const std::string mat = material("/Mat");
  manager().selectAsset(mat);
  ASSERT_NE(manager().getRenderer("material"), nullptr);
  manager().cancel();
  EXPECT_GE(calls("Kelo_KeloRenderer_stop"), 1);

  manager().shutdown();
  EXPECT_FALSE(manager().isEnabled());
  EXPECT_EQ(manager().getRenderer("material"), nullptr);
  EXPECT_EQ(KeloCef::KeloCef_getSceneManager().getScene("material____dummy____scene"), nullptr);
  h().KeloSDKTest_clearCallLog();
  manager().selectAsset(mat);
  manager().previewAsset(mat);
  EXPECT_EQ(calls("Kelo_KeloRenderer_create"), 0);
  EXPECT_EQ(manager().getRenderer("material"), nullptr);

  // Started again, the next preview makes the renderers (of both handlers) and loads the
  // swatch afresh.
  manager().startup();
  manager().previewAsset(mat);
  EXPECT_EQ(calls("Kelo_KeloRenderer_create"), 2);
  EXPECT_NE(manager().getRenderer("material"), nullptr);
  EXPECT_EQ(calls("Kelo_KeloRenderer_load"), 1);
}

TEST(PreviewHandlers, RegistrationKeepsTheFirst) {
  PreviewManager manager;
  Kelo::RendererOptions options;
  std::string asset;
  EXPECT_FALSE(manager.handlerState("texture", options, asset));
  EXPECT_EQ(manager.getRenderer("texture"), nullptr);

  // Five arguments register nothing; a text that is no number counts as 0.
  EXPECT_FALSE(KeloCef::setUpPreviewHandler(manager, "texture", {"1", "2", "3", "4", "5"}));
  EXPECT_FALSE(manager.handlerState("texture", options, asset));
  EXPECT_TRUE(KeloCef::setUpPreviewHandler(manager, "texture", {"7", "x", "3", "4", "2.5", "6"}));
  ASSERT_TRUE(manager.handlerState("texture", options, asset));
  EXPECT_EQ(options.option1, 7);
  EXPECT_EQ(options.option2, 0);
  EXPECT_EQ(options.renderMode, 3);
  EXPECT_EQ(options.option6, 4);
  EXPECT_EQ(options.option7, 2.5f);
  EXPECT_EQ(options.option8, 6);
  EXPECT_EQ(options.option10, 0);
  EXPECT_EQ(options.flags, 782u);
  // Half the processors as the suite counts them (KELO_NUM_THREADS, else the affinity mask).
  EXPECT_EQ(options.numThreads, static_cast<int32_t>(KUtils::getDefaultNumThreads() / 2));

  EXPECT_TRUE(KeloCef::setUpPreviewHandler(manager, "texture", {"9", "9", "9", "9", "9", "9"}));
  ASSERT_TRUE(manager.handlerState("texture", options, asset));
  EXPECT_EQ(options.option1, 7);
  EXPECT_EQ(options.option7, 2.5f);
}

TEST(PreviewHandlers, SameOrChild) {
  EXPECT_TRUE(KeloCef::isSameOrChild("/Mat", "/Mat"));
  EXPECT_TRUE(KeloCef::isSameOrChild("/Mat", "/Mat/KeloBRDF"));
  EXPECT_FALSE(KeloCef::isSameOrChild("/Mat", "/Mat2"));
  EXPECT_FALSE(KeloCef::isSameOrChild("/Mat", "/Ma"));
  EXPECT_FALSE(KeloCef::isSameOrChild("/Mat/KeloBRDF", "/Mat"));
}

} // namespace
