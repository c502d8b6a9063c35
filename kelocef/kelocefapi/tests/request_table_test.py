"""Every row of the request table through the real reply server, in three states.

The C++ test host holds a copy of libkelocefapi.so and records, on its stdout, every
event its handlers get; a Python peer at the interface application's path reports
"kelocefLaunched" and answers (and records) the bridge's actions. The test sends the
requests itself to the bridge's scene port, one at a time, and compares each reply byte
for byte together with the events the request raised in the host. Each row runs without
an active scene, with the wrong argument count (with and without a scene) and with a
scene. Then the previews, a host handler that holds the poll thread, and the requests
after KeloCef_shutdown.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import zmq

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_process_test import BIN, Host, PeerFolder, error_, names, resp  # noqa: E402

SCENE, COUNT_FIRST, FLAGGED, FREE = "scene", "count first", "flagged", "free"
SHUT_DOWN = "The renderer library is shut down"
SIX = ["1", "2", "0", "4", "0.5", "6"]

# The table: name, count (None: not tested; a pair: either), how it needs a scene.
ROWS = [
    ("setParam", 3, SCENE), ("getParam", 2, SCENE), ("setUserData", 3, SCENE), ("assetSelected", 1, FLAGGED),
    ("setViewParam", 4, SCENE), ("setViewActivated", 2, SCENE), ("newPlugin", 3, SCENE), ("getPlugin", 1, SCENE),
    ("deletePlugin", 1, SCENE), ("purgeUnused", None, SCENE), ("hasPlugin", 1, SCENE), ("renameAsset", 2, SCENE),
    ("duplicateAsset", 2, SCENE), ("overwriteAsset", 2, SCENE), ("getPlugins", None, SCENE),
    ("findPluginsByType", 1, SCENE), ("findPluginsByClass", 1, SCENE), ("query", None, FLAGGED),
    ("clear", None, SCENE), ("createPlugin", 2, SCENE), ("createPluginFromJson", 1, SCENE),
    ("updatePluginFromJson", 1, SCENE), ("getViews", None, SCENE), ("getPluginPrototype", 1, SCENE),
    ("loadKLMat", 1, SCENE), ("saveKLMat", (2, 3), SCENE), ("packKLMat", (2, 3), SCENE),
    ("saveKLOpt", 1, COUNT_FIRST), ("loadKLOpt", 1, COUNT_FIRST), ("loadKLMatXML", 1, SCENE),
    ("getPluginsJSON", None, FREE), ("cancelPreview", None, FLAGGED), ("kelocefLaunched", None, FREE),
    ("getSceneId", None, FREE), ("newScene", 1, FREE), ("getAllDRHosts", None, FREE), ("getDRMode", None, FREE),
    ("setDRMode", 1, FREE), ("addDRHost", 3, FREE), ("updateDRHost", 4, FREE), ("removeDRHost", 1, FREE),
    ("initTexturePreviewHandler", None, FREE), ("initMaterialPreviewHandler", None, FREE),
    ("parentBrowserWindow", 1, FREE),
]
SCENE_EVENTS = ("pluginUpdated", "pluginDeleted", "assetsPurged", "pluginRenamed")

MATERIAL_XML = ('<klmat><Asset url="/Xml" type="texture"><plugin><keloplugin version="8" name="TexNoise">'
                '<parameters><parameter name="size" type="float"><value>4</value></parameter></parameters>'
                '</keloplugin></plugin></Asset></klmat>')


def assertion(condition):
    return 'Failed assertion: "%s"' % condition


def condition_of(count):
    if isinstance(count, tuple):
        return " || ".join("msg.args.size() == %d" % c for c in count)
    return "msg.args.size() == %d" % count


def wrong_args(count):
    wrong = (count[0] - 1) if isinstance(count, tuple) else (count + 1 if count < 2 else count - 1)
    return ["w%d" % i for i in range(wrong)]


class Bridge:
    """A host with the library, the peer at the interface's path, and our request socket."""

    def __init__(self, test, home):
        self.peer = PeerFolder([{"waitAction": "windowShow", "arg": "never"}])
        test.addCleanup(self.peer.cleanup)
        self.host = Host(self.peer.library, self.peer.env(home))
        line = self.host.run("init %s -" % BIN)
        test.assertTrue(line.startswith("init 1"), line)
        record = self.peer.record(lambda r: len(r["replies"]) == 1)
        self.port = int(record["env"]["KELOCEF_SCENE_PORT"])
        self.ctx = zmq.Context()
        self.socket = None
        self.reconnect()
        self.host.events.clear()

    def reconnect(self):
        if self.socket is not None:
            self.socket.close(linger=0)
        self.socket = self.ctx.socket(zmq.REQ)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.socket.connect("tcp://127.0.0.1:%d" % self.port)

    def send(self, name, args=()):
        self.socket.send(json.dumps({"msgArgs": list(args), "msgName": name}, separators=(",", ":")).encode())

    def receive(self, timeout_ms=30000):
        if not self.socket.poll(timeout_ms):
            raise AssertionError("no reply")
        return self.socket.recv().decode()

    def ask(self, name, args=()):
        """The raw reply and the events that the request raised in the host."""
        self.send(name, args)
        reply = self.receive()
        # The events are printed on the poll thread before the reply goes out.
        self.host.run("sleep 0")
        events = list(self.host.events)
        self.host.events.clear()
        return reply, events

    def close(self):
        self.host.close()
        self.socket.close(linger=0)
        self.ctx.term()


def event_line(label, name, args, thread="0"):
    return 'event %s "%s" wait=0 args=[%s] mainthread=%s' % (
        label, name, ",".join(json.dumps(a, ensure_ascii=False) for a in args), thread)


def request_events(events):
    """The events of the row handlers (each registered under its row's name as label R.<name>)."""
    return [e for e in events if e.startswith("event R.")]


class RequestTable(unittest.TestCase):

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kelocef_table_")
        self.addCleanup(shutil.rmtree, self.home, True)
        if self._testMethodName == "test_host_rows_with_a_cache_that_does_not_read":
            cache = os.path.join(self.home, ".local/share/Marvane/unknown_hostapp/cache")
            os.makedirs(cache)
            with open(os.path.join(cache, "zoui-cache.json"), "w") as f:
                f.write("{not json")
        self.bridge = Bridge(self, self.home)
        self.addCleanup(self.bridge.close)
        self.host = self.bridge.host
        for name, _, _ in ROWS + [("custom", None, FREE)]:
            self.assertEqual(self.host.run("register R.%s %s" % (name, name)), "registered " + name)
        for name in SCENE_EVENTS:
            self.host.run("register S.%s %s" % (name, name))
        with open(os.path.join(BIN, "KeloPlugins.json"), encoding="utf-8") as f:
            self.descriptions = f.read()
        self.host.events.clear()

    def check(self, name, args, reply, events=None, raised=True):
        """One request: its reply byte for byte (or a check of it) and its events."""
        got, evs = self.bridge.ask(name, args)
        if callable(reply):
            reply(got)
        else:
            self.assertEqual(got, reply, (name, args))
        # Every request that passes its count check reaches the handler under its name,
        # on the poll thread, with its arguments.
        wanted = [event_line("R." + name, name, args)] if raised else []
        self.assertEqual(request_events(evs), wanted, (name, args))
        others = [e for e in evs if e.startswith("event S.")]
        if events is not None:
            self.assertEqual([e.split('"')[1] for e in others], events, (name, args))
        return got, others

    def json_reply(self, check):
        def inner(raw):
            message = json.loads(raw)
            self.assertEqual(message["msgName"], ":resp", raw)
            self.assertEqual(len(message["msgArgs"]), 1, raw)
            check(json.loads(message["msgArgs"][0]))
        return inner

    def test_every_row_in_three_states(self):
        bridge, home = self.bridge, self.home
        window = int(self.host.run("window").split()[1])
        window_text = window.to_bytes(8, "little").hex()
        klmat = os.path.join(home, "in.klmat")
        with open(klmat, "w") as f:
            f.write(MATERIAL_XML.replace("/Xml", "/Loaded"))

        # Without an active scene, good counts: scene and count-first rows do nothing and
        # are answered "No active scene" after the event; flagged rows are performed and
        # answered so; free rows are performed. (newScene comes last: it makes the scene.)
        no_scene = error_("No active scene")
        good = {
            "setParam": ["/Tex", "size", "2"], "getParam": ["/Tex", "size"], "setUserData": ["/Tex", "note", "x"],
            "assetSelected": ["/Mat"], "setViewParam": ["v", "a", "b", "c"], "setViewActivated": ["v", "1"],
            "newPlugin": ["TexNoise", "/New", "texture"], "getPlugin": ["/Tex"], "deletePlugin": ["/New"],
            "purgeUnused": ["/Tmp"], "hasPlugin": ["/None"], "renameAsset": ["/None", "/Tex"],
            "duplicateAsset": ["/Tex", "/Copy"], "overwriteAsset": ["/Copy", "/None"], "getPlugins": [],
            "findPluginsByType": ["texture"], "findPluginsByClass": ["MtlSingleBRDF"], "query": ["nobody"],
            "clear": [], "createPlugin": ["TexNoise", "/Tex"],
            "createPluginFromJson": ['{"name":"/J","class":"TexNoise","type":"texture","params":{},"userData":{}}'],
            "updatePluginFromJson": ['{"name":"/J","class":"TexNoise","type":"texture",'
                                     '"params":{"size":"3"},"userData":{}}'],
            "getViews": [], "getPluginPrototype": ["TexNoise"], "loadKLMat": [klmat],
            "saveKLMat": ["/Tex", os.path.join(home, "no", "x.klmat")], "packKLMat": ["/Tex", os.path.join(home, "p.klmat")],
            "saveKLOpt": [os.path.join(home, "o.klopt")], "loadKLOpt": [os.path.join(home, "none.klopt")],
            "loadKLMatXML": [MATERIAL_XML], "getPluginsJSON": [], "cancelPreview": [], "kelocefLaunched": ["0"],
            "getSceneId": [], "newScene": ["t"], "getAllDRHosts": [], "getDRMode": [], "setDRMode": ["1"],
            "addDRHost": ["a", "10.0.0.1", "1"], "updateDRHost": ["Host0", "a2", "10.0.0.9", "0"],
            "removeDRHost": ["HostX"], "initTexturePreviewHandler": SIX[:5], "initMaterialPreviewHandler": SIX,
            "parentBrowserWindow": ["zz"],
        }
        self.assertEqual(set(good), {row[0] for row in ROWS})
        free_without_scene = {
            "getPluginsJSON": resp(self.descriptions), "getSceneId": resp(""), "getAllDRHosts": resp("{}"),
            "getDRMode": resp("0"), "setDRMode": resp(), "addDRHost": resp("Host0"), "updateDRHost": resp(),
            "removeDRHost": resp(),  # an id that names no host is no failure
            "initTexturePreviewHandler": error_("Failed to initialize previewHandler"),
            "initMaterialPreviewHandler": resp(),
            "parentBrowserWindow": error_('"zz" is not a window handle: sixteen hexadecimal digits are expected'),
            "kelocefLaunched": error_('"0" is not a port number from 1 to 65535'),
        }
        flagged_without_scene = {"assetSelected": no_scene, "query": no_scene, "cancelPreview": no_scene}
        for name, _, need in ROWS:
            if name == "newScene":
                continue
            expected = free_without_scene[name] if need == FREE else (
                flagged_without_scene[name] if need == FLAGGED else no_scene)
            self.check(name, good[name], expected, events=[])
        self.assertIn('{"msgArgs":["nobody"],"msgName":"queryRespond"}',
                      self.bridge.peer.record(lambda r: "queryRespond" in names(r["actions"]))["actions"])

        # Wrong counts without a scene: scene rows are not counted (the event, "No active
        # scene"); the others are, first (the assertion only, no event).
        for name, count, need in ROWS:
            if count is None:
                continue
            if need == SCENE:
                self.check(name, wrong_args(count), no_scene, events=[])
            else:
                self.check(name, wrong_args(count), self.assertion_reply(count), raised=False)
        self.check("custom", ["one"], resp())  # any other name: its handler, ":resp", no scene needed

        # With an active scene.
        self.check("newScene", ["t"], resp())
        self.check("getSceneId", [], resp("t"))
        for setup in (["MtlSingleBRDF", "/Mat"], ["TexNoise", "/Tex"], ["TexNoise", "/Tmp"]):
            self.check("createPlugin", setup, resp(setup[1]))

        def keys(*wanted):
            # The plugins at the top (the material's companions lie below /Mat).
            return self.json_reply(lambda value: self.assertEqual(
                sorted(k for k in value if k.count("/") == 1), sorted(wanted)))

        def prototype(value):
            self.assertEqual(value["class"], "TexNoise")
            self.assertIn("size", value["params"])

        with_scene = {
            "setParam": resp(), "getParam": resp("2"), "setUserData": resp(), "assetSelected": resp(),
            "setViewParam": error_('No view with the name "v" existings in the active scene'),
            "setViewActivated": error_('No view with the name "v" existings in the active scene'),
            "newPlugin": resp("/New"), "getPlugin": None, "deletePlugin": resp("1"), "purgeUnused": resp("1"),
            "hasPlugin": resp(),
            "renameAsset": error_("/None does not exist in this scene. /Tex already exists in this scene, "
                                  "can not rename to it"),
            "duplicateAsset": resp("/Copy"), "overwriteAsset": error_("/None does not exist in this scene. "),
            "getPlugins": keys("/Mat", "/Tex", "/Copy"), "findPluginsByType": keys("/Tex", "/Copy"),
            "findPluginsByClass": keys("/Mat"), "query": resp(), "clear": resp(), "createPlugin": resp("/Tex"),
            "createPluginFromJson": resp("/J"), "updatePluginFromJson": resp("/J"), "getViews": resp("[]"),
            "getPluginPrototype": self.json_reply(prototype), "loadKLMat": resp("/Loaded"),
            "saveKLMat": error_("Unable to save to %s\r\nNo such file or directory" % good["saveKLMat"][1]),
            "packKLMat": resp(), "saveKLOpt": resp(),
            "loadKLOpt": error_('Failed to load klopt "%s"\r\n"%s": No such file or directory'
                                % (good["loadKLOpt"][0], good["loadKLOpt"][0])),
            "loadKLMatXML": resp("/Xml"),
            "getPluginsJSON": resp(self.descriptions), "cancelPreview": resp(),
            "kelocefLaunched": error_('"0" is not a port number from 1 to 65535'), "getSceneId": resp("t"), "newScene": resp(),
            "getAllDRHosts": self.json_reply(lambda v: self.assertEqual(
                v, {"Host0": {"enabled": "0", "ip": "10.0.0.9", "name": "a2"}})),
            "getDRMode": resp("1"), "setDRMode": resp(), "addDRHost": resp("Host1"), "updateDRHost": resp(),
            "removeDRHost": resp(), "initTexturePreviewHandler": resp(), "initMaterialPreviewHandler": resp(),
            "parentBrowserWindow": resp(),
        }
        good.update({"setDRMode": ["2"], "addDRHost": ["b", "10.0.0.2", "1"],
                     "updateDRHost": ["Host1", "bb", "10.0.0.3", "0"], "removeDRHost": ["Host0"],
                     "initTexturePreviewHandler": SIX, "parentBrowserWindow": [window_text]})
        scene_events = {"newPlugin": [], "deletePlugin": ["pluginDeleted"], "purgeUnused": ["assetsPurged"],
                        "createPlugin": ["pluginUpdated"], "duplicateAsset": ["pluginUpdated"],
                        "loadKLMatXML": ["pluginUpdated"], "setViewParam": [], "getPlugins": []}
        for name, _, _ in ROWS:
            expected = with_scene[name]
            if name == "getPlugin":
                json_text = self.host.run("json /Tex")[len("json "):]
                expected = resp(json_text)
            self.check(name, good[name], expected, events=scene_events.get(name))
            # The material documents' values arrive with their plugins.
            loaded = {"loadKLMat": "/Loaded", "loadKLMatXML": "/Xml"}.get(name)
            if loaded is not None:
                plugin = json.loads(self.host.run("json " + loaded)[len("json "):])
                self.assertEqual(plugin["params"]["size"], "4", name)
        self.assertEqual(self.host.run("topmost %d" % window), "topmost 1")
        with open(os.path.join(home, "p.klmat"), encoding="utf-8") as f:
            self.assertIn('url="/Tex"', f.read())
        self.assertTrue(os.path.exists(os.path.join(home, "o.klopt")))
        # The cache file holds what the host rows left, read by Python's json.
        cache = os.path.join(home, ".local/share/Marvane/unknown_hostapp/cache/zoui-cache.json")
        with open(cache, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["drManagerState"],
                             {"hosts": {"Host1": {"enabled": "0", "ip": "10.0.0.3", "name": "bb"}}, "mode": 2})

        # Wrong counts with a scene: every counted row, the assertion only.
        for name, count, need in ROWS:
            if count is not None:
                self.check(name, wrong_args(count), self.assertion_reply(count), raised=False, events=[])

    def test_previews_a_holding_host_and_requests_after_shutdown(self):
        bridge = self.bridge
        self.check("newScene", ["p"], resp())
        self.check("initMaterialPreviewHandler", SIX, resp())
        self.assertEqual(self.host.run("previewstart"), "previewstart")
        self.check("createPlugin", ["MtlSingleBRDF", "/Mat"], resp("/Mat"))

        def pictures():
            actions = bridge.peer.record()["actions"]
            return [json.loads(a)["msgArgs"] for a in actions if json.loads(a)["msgName"] == "updatePreviewImage"]

        def wait_for_pictures(count):
            bridge.peer.record(lambda r: len([a for a in r["actions"] if '"updatePreviewImage"' in a]) >= count)
            return pictures()

        self.check("assetSelected", ["/Mat"], resp())
        shown = wait_for_pictures(1)
        png = os.path.join(self.home, "preview.png")
        with open(png, "wb") as f:
            f.write(base64.b64decode([args for args in shown if args][0][0]))
        check = subprocess.run(["pngcheck", png], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        # A change of the material renders it again.
        before = len(shown)
        self.check("setParam", ["/Mat", "double_sided", "0"], resp())
        self.assertGreater(len(wait_for_pictures(before + 1)), before)
        self.check("cancelPreview", [], resp())

        # A host handler of "beforePreviewStarted" that holds the poll thread holds back
        # every further request, from any client, until it returns.
        self.assertEqual(self.host.run("gate G beforePreviewStarted"), "gated")
        bridge.send("setParam", ["/Mat", "double_sided", "1"])
        gate_event = 'event G "beforePreviewStarted" wait=1 args=["material","/Mat"] mainthread=0'
        end = time.time() + 30
        while gate_event not in self.host.events and time.time() < end:
            self.host.run("sleep 20")
        self.assertIn(gate_event, self.host.events)
        other = bridge.ctx.socket(zmq.REQ)
        other.setsockopt(zmq.LINGER, 0)
        other.connect("tcp://127.0.0.1:%d" % bridge.port)
        other.send(b'{"msgArgs":[],"msgName":"getSceneId"}')
        self.assertEqual(other.poll(500), 0)
        self.assertEqual(bridge.socket.poll(0), 0)
        self.host.run("open G")
        self.assertEqual(bridge.receive(), resp())
        self.assertTrue(other.poll(30000))
        self.assertEqual(other.recv().decode(), resp("p"))
        other.close(linger=0)
        self.host.run("sleep 0")
        self.host.events.clear()

        # After shutdown every request is still answered; those that would reach the
        # unloaded renderer library are refused, the scene is still edited.
        self.assertTrue(self.host.run("shutdown").startswith("shutdown"))
        self.assertEqual(self.host.run("sdkbound"), "sdkbound 0")
        refused = error_(SHUT_DOWN)
        self.check("assetSelected", ["/Mat"], refused)
        self.check("cancelPreview", [], refused)
        self.check("initTexturePreviewHandler", SIX, refused)
        self.check("initMaterialPreviewHandler", SIX, refused)
        self.check("setParam", ["/Mat", "double_sided", "0"], resp())
        self.check("getParam", ["/Mat", "double_sided"], resp("0"))
        for name, count, _ in ROWS:
            reply, _ = bridge.ask(name, wrong_args(count) if count is not None else [])
            self.assertIn(json.loads(reply)["msgName"], (":resp", ":error"))
        self.check("getSceneId", [], resp("p"))

    def test_host_rows_with_a_cache_that_does_not_read(self):
        self.check("getAllDRHosts", [], error_("Failed to get hosts from DRManager"))
        self.check("getDRMode", [], resp("0"))
        self.check("setDRMode", ["1"], error_("Failed to set state"))
        self.check("addDRHost", ["a", "10.0.0.1", "1"], error_("Failed to add host to DRManager"))
        self.check("updateDRHost", ["Host0", "a", "10.0.0.1", "1"], error_("Failed to update host to DRManager"))
        self.check("removeDRHost", ["Host0"], error_("Failed to remove host from DRManager"))
        # Once the file reads, the rows work and raise their events to the host.
        cache = os.path.join(self.home, ".local/share/Marvane/unknown_hostapp/cache/zoui-cache.json")
        with open(cache, "w") as f:
            f.write('{"kept": [1, 2]}')
        for name in ("drHostAdded", "drModeUpdated"):
            self.host.run("register D.%s %s" % (name, name))
        self.check("setDRMode", ["-1"], error_("Failed to set state"))
        self.check("setDRMode", ["abc"], error_("Failed to set state"))
        self.check("setDRMode", ["3"], error_("Failed to set state"))
        _, evs = self.bridge.ask("setDRMode", ["2"])
        self.assertIn(event_line("D.drModeUpdated", "drModeUpdated", ["2"]), evs)
        _, evs = self.bridge.ask("addDRHost", ["a", "10.0.0.1", "yes"])
        self.assertIn(event_line("D.drHostAdded", "drHostAdded", ["a", "10.0.0.1", "0"]), evs)
        with open(cache, encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"kept": [1, 2], "drManagerState": {
                "hosts": {"Host0": {"enabled": "0", "ip": "10.0.0.1", "name": "a"}}, "mode": 2}})

    def assertion_reply(self, count):
        def inner(raw):
            message = json.loads(raw)
            self.assertEqual(message["msgName"], ":error")
            self.assertEqual(len(message["msgArgs"]), 1)
            text = message["msgArgs"][0]
            self.assertEqual(text.split(" at: ")[0], assertion(condition_of(count)))
            self.assertRegex(text.split(" at: ")[1], r"^kelocef/kelocefapi/request_dispatcher\.cpp:\d+$")
        return inner


if __name__ == "__main__":
    unittest.main()
