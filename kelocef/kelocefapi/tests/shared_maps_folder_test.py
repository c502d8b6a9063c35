"""Material saves that share one maps folder, one of them failing.

A save whose second map cannot be copied (a file-size limit cuts it short) takes back the
copy of its first map. A save beside it that names a map of the same name and content must
not be left naming a file that the failed save removed. The host is python3 with the
library loaded through ctypes; the two saves run on two of its threads.
"""

import os
import re
import shutil
import subprocess
import tempfile
import textwrap
import unittest

BUILD = os.environ.get("KELO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../../build"))
LIBRARY = os.path.join(BUILD, "bin", "libkelocefapi.so")

HOST = textwrap.dedent(r"""
    import ctypes, glob, os, resource, sys, threading, time
    library, folder = sys.argv[1], sys.argv[2]
    lib = ctypes.CDLL(library)
    P, S, B = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_bool
    def f(name, res, *args):
        fn = getattr(lib, name); fn.restype = res; fn.argtypes = list(args); return fn
    new_scene = f("KeloCef_sceneNew", P, S, B)
    new_plugin = f("KeloCef_sceneNewPlugin", P, P, S, S, B)
    get_plugin = f("KeloCef_sceneGetPlugin", P, P, S)
    set_param = f("KeloCef_pluginSetParam", B, P, P, S, S)
    save = f("KeloCef_sceneSaveKLmat", B, P, S, S)
    def add(scene, name, kind, **params):
        new_plugin(scene, name.encode(), kind.encode(), False)
        for key, value in params.items():
            assert set_param(scene, get_plugin(scene, name.encode()), key.encode(), value.encode()), key
    first = new_scene(b"first", False)
    add(first, "/wood", "BitmapBuffer", file=os.path.join(folder, "in", "wood.png"))
    add(first, "/huge", "BitmapBuffer", file=os.path.join(folder, "in", "zz_huge.bin"))
    add(first, "/t1", "TexBitmap", bitmap="/wood")
    add(first, "/t2", "TexBitmap", bitmap="/huge")
    add(first, "/m", "BRDFBlinn", color="/t1", color_tex="/t2")
    second = new_scene(b"second", False)
    add(second, "/wood", "BitmapBuffer", file=os.path.join(folder, "in", "wood.png"))
    out = os.path.join(folder, "out")
    # The huge map cannot be copied whole under the limit.
    resource.setrlimit(resource.RLIMIT_FSIZE, (8 << 20, resource.RLIM_INFINITY))
    result = {}
    failing = threading.Thread(target=lambda: result.setdefault("first", save(first, b"/m", os.path.join(out, "first.klmat").encode())))
    failing.start()
    # While the first save copies its huge map (when it is seen: a quicker one is over).
    while failing.is_alive() and not glob.glob(os.path.join(out, "maps", "zz_huge.bin.*")):
        time.sleep(0.0005)
    result["second"] = save(second, b"/wood", os.path.join(out, "second.klmat").encode())
    failing.join()
    print(int(result["first"]), int(result["second"]), flush=True)
""").lstrip()


class SharedMapsFolder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelocef_maps_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_a_failed_save_leaves_the_maps_another_names(self):
        os.makedirs(os.path.join(self.dir, "in"))
        os.makedirs(os.path.join(self.dir, "out"))
        with open(os.path.join(self.dir, "in", "wood.png"), "wb") as f:
            f.write(b"wood" * 1000)
        with open(os.path.join(self.dir, "in", "zz_huge.bin"), "wb") as f:
            f.write(os.urandom(12 << 20))
        host = os.path.join(self.dir, "host.py")
        with open(host, "w") as f:
            f.write(HOST)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LD_PRELOAD"):
            if key in os.environ:
                env[key] = os.environ[key]
        run = subprocess.run(["/usr/bin/python3", host, LIBRARY, self.dir], capture_output=True, text=True,
                             timeout=120, env=env)
        self.assertEqual(run.stdout.split(), ["0", "1"], run.stderr)
        out = os.path.join(self.dir, "out")
        self.assertFalse(os.path.exists(os.path.join(out, "first.klmat")))
        with open(os.path.join(out, "second.klmat")) as f:
            named = re.findall(r"\./maps/([^\"<]+)", f.read())
        self.assertEqual(named, ["wood.png"])
        with open(os.path.join(out, "maps", "wood.png"), "rb") as f:
            self.assertEqual(f.read(), b"wood" * 1000)
        self.assertEqual(sorted(os.listdir(os.path.join(out, "maps"))), ["wood.png"])


if __name__ == "__main__":
    unittest.main()
