"""lensprobe's window subcommands on a virtual display: `view` shows an image
in the large view's preview (titled with the file name) and `analyze --dialog`
runs the analysis dialog over generated chart photos and prints each photo's
result; both save their window with --screenshot and close."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chart_photo as cp  # noqa: E402

LENSPROBE = os.path.join(os.environ.get("KELO_BIN_DIR", "build/bin"), "lensprobe")
ARTEFACTS = os.path.join(os.environ.get("KELO_BUILD_DIR", "build"), "test-artefacts", "lenscal")
# xvfb-run on a display no other test holds.
XVFB_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "xvfb-run-free.sh")


def on_display(args):
    env = dict(os.environ, HOME=tempfile.mkdtemp())
    cmd = [XVFB_RUN, "-s", "-screen 0 1280x1024x24", LENSPROBE] + args
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300, env=env)
    shutil.rmtree(env["HOME"])
    return r


@unittest.skipUnless(shutil.which("xvfb-run"), "xvfb-run is not installed")
class LensprobeWindows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        os.makedirs(ARTEFACTS, exist_ok=True)
        cls.good = os.path.join(cls.dir, "chart.png")
        subprocess.run([sys.executable, cp.__file__, cls.good, "800", "600", "pincushion"], check=True,
                       capture_output=True)
        cls.blank = os.path.join(cls.dir, "blank.png")
        Image.new("RGB", (800, 600), (230, 230, 230)).save(cls.blank)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_view_shows_the_image(self):
        shot = os.path.join(ARTEFACTS, "lensprobe_view.png")
        r = on_display(["view", self.good, "--screenshot", shot])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "closed 0\n")
        # lensprobe's arguments are its own, not the window toolkit's options.
        self.assertNotIn("Unexpected parameter", r.stderr)
        self.assertNotIn("Usage:", r.stderr)
        self.assertGreater(os.path.getsize(shot), 1000)
        missing = on_display(["view", os.path.join(self.dir, "none.png")])
        self.assertEqual(missing.returncode, 1)
        self.assertTrue(missing.stderr.startswith("error 1 "), missing.stderr)

    def test_analyze_dialog_prints_each_photos_result(self):
        shot = os.path.join(ARTEFACTS, "lensprobe_analyze_dialog.png")
        r = on_display(["analyze", "--dialog", self.good, self.blank, "--screenshot", shot])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("Unexpected parameter", r.stderr)
        self.assertNotIn("Usage:", r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "result 1")
        self.assertEqual(len(lines), 3)
        self.assertTrue(lines[1].startswith(self.good + ": "), lines[1])
        self.assertEqual(len(lines[1].split(": ", 1)[1].split()), 11)  # six parameters, "quality", four measures
        # The same numbers as the command-line analysis.
        plain = subprocess.run([LENSPROBE, "analyze", self.good], capture_output=True, text=True, timeout=120)
        self.assertEqual(lines[1].split(": ", 1)[1].split()[:6], plain.stdout.split()[:6])
        self.assertTrue(lines[2].startswith(self.blank + ": ERROR: "), lines[2])
        self.assertGreater(os.path.getsize(shot), 1000)

    def test_analyze_dialog_lies_on_a_small_screen_under_openbox(self):
        # With no window to stand over, openbox put the dialog where the pointer was, half off a
        # 1024 px screen; it stands in the middle of the screen.
        manager = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "window", "tests",
                               "with_window_manager.sh")
        script = ('"$0" analyze --dialog "$1" & p=$!; '
                  'for i in $(seq 300); do xwininfo -name "Analyzing photos..." >/dev/null 2>&1 && break; sleep 0.1; done; '
                  'sleep 2; xwininfo -name "Analyzing photos..."; kill $p; wait $p')
        env = dict(os.environ, HOME=tempfile.mkdtemp())
        r = subprocess.run([XVFB_RUN, "-s", "-screen 0 1024x768x24", manager, "sh", "-c", script, LENSPROBE,
                            self.good], capture_output=True, text=True, timeout=300, env=env)
        shutil.rmtree(env["HOME"])
        values = {}
        for line in r.stdout.splitlines():
            name, _, value = line.strip().partition(":")
            if name in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
                values[name] = int(value)
        self.assertEqual(len(values), 4, r.stdout + r.stderr)
        x, y = values["Absolute upper-left X"], values["Absolute upper-left Y"]
        self.assertGreaterEqual(x, 0)
        self.assertGreaterEqual(y, 0)
        self.assertLessEqual(x + values["Width"], 1024)
        self.assertLessEqual(y + values["Height"], 768)
        self.assertLess(abs(x + values["Width"] / 2 - 512), 16, values)


if __name__ == "__main__":
    unittest.main()
