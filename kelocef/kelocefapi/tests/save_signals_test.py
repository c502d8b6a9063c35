"""The library's saves in a host that leaves the ending signals at their defaults.

The host is python3 with the library loaded through ctypes (Python leaves SIGTERM at its
default; SIGINT is put back to it). A SIGTERM that comes while a save runs ends the host
only once the save is done: nothing of it is left behind.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

BUILD = os.environ.get("KELO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../../build"))
LIBRARY = os.path.join(BUILD, "bin", "libkelocefapi.so")

HOST = textwrap.dedent(r"""
    import ctypes, signal, sys
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    lib = ctypes.CDLL(sys.argv[1])
    P, S, B = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_bool
    def f(name, res, *args):
        fn = getattr(lib, name); fn.restype = res; fn.argtypes = list(args); return fn
    scene = f("KeloCef_sceneNew", P, S, B)(b"s", True)
    files = f("KeloCef_stringListNew", P)()
    f("KeloCef_stringListAddItem", None, P, S)(files, sys.argv[4].encode())
    pack = f("KeloCef_scenePackScene", B, P, S, S, S, P)
    print("packed", int(pack(scene, sys.argv[2].encode(), sys.argv[3].encode(), None, files)), flush=True)
""").lstrip()

# An archiver that says it has started and makes its archive once the test lets it.
ARCHIVER = textwrap.dedent(r"""
    #!/bin/sh
    touch "$KELO_TEST_DIR/started"
    while [ ! -e "$KELO_TEST_DIR/release" ]; do sleep 0.01; done
    printf 'PK new archive' > "$3"
""").lstrip()


def wait_for(condition, timeout=60):
    end = time.time() + timeout
    while not condition() and time.time() < end:
        time.sleep(0.01)
    return condition()


class SavesUnderTheEndingSignals(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelocef_signals_")
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)

    def tearDown(self):
        open(os.path.join(self.dir, "release"), "w").close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_sigterm_while_the_archiver_runs(self):
        host = os.path.join(self.dir, "host.py")
        with open(host, "w") as f:
            f.write(HOST)
        archiver = os.path.join(self.dir, "archiver")
        with open(archiver, "w") as f:
            f.write(ARCHIVER)
        os.chmod(archiver, 0o755)
        packed = os.path.join(self.dir, "packed.txt")
        with open(packed, "w") as f:
            f.write("content")
        archive = os.path.join(self.dir, "a.zip")
        with open(archive, "w") as f:
            f.write("old archive")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": self.tmp, "KELO_TEST_DIR": self.dir}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LD_PRELOAD"):
            if key in os.environ:
                env[key] = os.environ[key]
        proc = subprocess.Popen(["/usr/bin/python3", host, LIBRARY, archiver, archive, packed], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(self.dir, "started"))))
            proc.send_signal(signal.SIGTERM)
            open(os.path.join(self.dir, "release"), "w").close()
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        # The host ended by the signal, once the pack was done: the private folder is gone
        # and the archive is the new one, whole.
        self.assertEqual(proc.returncode, -signal.SIGTERM, err)
        self.assertEqual(os.listdir(self.tmp), [])
        with open(archive) as f:
            self.assertEqual(f.read(), "PK new archive")
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("a.zip")), ["a.zip"])


if __name__ == "__main__":
    unittest.main()
