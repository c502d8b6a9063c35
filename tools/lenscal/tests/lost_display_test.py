"""lenscal's window program when its display goes away while it writes (the X server ends):
the program ends, as the toolkit ends it, but leaves nothing half-written behind, neither a
temporary file nor the empty file that held an output's name. Each case runs alone in the
window tests' program on a virtual display of its own (the case ends that display's server
and so its own process) and works in a folder that is looked at afterwards."""

import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("KELO_BUILD_DIR", "build")
WINDOW_TESTS = os.path.join(BUILD, "tests", "lenscal_window_test")
# xvfb-run on a display no other test holds.
XVFB = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "xvfb-run-free.sh"),
        "-s", "-screen 0 1280x1024x24"]


class LostDisplay(unittest.TestCase):
    def run_case(self, case):
        folder = tempfile.mkdtemp(prefix="lenscal_lost_display_")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        env = dict(os.environ, KELO_LOST_DISPLAY_FOLDER=folder)
        # xvfb-run's own status fails as it finds its server already gone; the case's lines tell.
        p = subprocess.run(XVFB + [WINDOW_TESTS, "--gtest_filter=LostDisplay." + case], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        text = p.stdout.decode(errors="replace")
        self.assertIn("ending the display's server", text)
        self.assertNotIn("[  FAILED  ]", text)
        self.assertNotIn("[       OK ]", text)  # the process ended inside the case
        left = []
        for root, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(root, name)
                left.append((os.path.relpath(path, folder), os.path.getsize(path)))
        return text, sorted(left)

    def ended_saying_why(self, text):
        self.assertIn("lenscal: the connection to the display was lost", text)

    def test_a_distortion_map_under_way(self):
        text, left = self.run_case("WhileADistortionMapIsComputed")
        # The map was not done: its name is free again, and "Processed" holds nothing.
        self.assertEqual([name for name, _ in left], ["photo.png"], text)
        self.ended_saying_why(text)

    def test_a_batch_under_way(self):
        text, left = self.run_case("WhileABatchWrites")
        names = [name for name, _ in left]
        self.assertIn("photo.png", names)
        outputs = [(name, size) for name, size in left if name.startswith("out/")]
        # Whatever was done is whole; nothing else is there.
        self.assertEqual([name for name, _ in outputs if name.endswith(".part")], [], text)
        self.assertEqual([name for name, size in outputs if size == 0], [], text)
        self.assertEqual(sorted(set(names) - {"photo.png"} - {name for name, _ in outputs}), [], text)
        self.ended_saying_why(text)


if __name__ == "__main__":
    unittest.main()
