"""Every test of the run has the run's scratch folder as TMPDIR and XDG_RUNTIME_DIR, between the
fixture that makes the folder and the one that removes it (cmake/KeloHelpers.cmake), so that a
test added without it is caught here and not by what it leaves in /tmp. The fixture's scripts
make and remove the folder as the run needs them, also a folder a test left unwritable."""

import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

SRC = os.environ.get("KELO_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("KELO_BUILD_DIR", "")
CTEST = os.environ.get("KELO_CTEST") or shutil.which("ctest")
SCRATCH = os.path.join(SRC, "scripts", "test-scratch.sh")


class TestScratch(unittest.TestCase):
    def test_every_test_runs_in_the_scratch_folder(self):
        listing = subprocess.run([CTEST, "--show-only=json-v1"], cwd=BUILD, capture_output=True, text=True,
                                 timeout=300)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        tests = json.loads(listing.stdout)["tests"]
        fixtures = {}
        outside = []
        for test in tests:
            properties = {p["name"]: p["value"] for p in test.get("properties", [])}
            if "FIXTURES_SETUP" in properties or "FIXTURES_CLEANUP" in properties:
                fixtures[test["name"]] = properties
                continue
            environment = properties.get("ENVIRONMENT", [])
            if ("kelo_scratch" not in properties.get("FIXTURES_REQUIRED", [])
                    or "TMPDIR=" + os.environ["TMPDIR"] not in environment
                    or "XDG_RUNTIME_DIR=" + os.environ["XDG_RUNTIME_DIR"] not in environment):
                outside.append(test["name"])
        self.assertGreater(len(tests), 100)
        self.assertEqual(outside, [])
        self.assertEqual(sorted(fixtures), ["kelo.scratch.cleanup", "kelo.scratch.setup"])
        # This test runs inside it: the folder is there, open to every user as /tmp is, and the
        # runtime folder is this user's own.
        self.assertEqual(stat.S_IMODE(os.stat(os.environ["TMPDIR"]).st_mode), 0o1777)
        self.assertEqual(stat.S_IMODE(os.stat(os.environ["XDG_RUNTIME_DIR"]).st_mode), 0o700)

    def test_setup_starts_afresh_and_cleanup_removes_everything(self):
        with tempfile.TemporaryDirectory() as base:
            folder = os.path.join(base, "scratch")
            for _ in range(2):  # the second setup finds what a run cut short left
                self.assertEqual(subprocess.run([SCRATCH, "setup", folder], capture_output=True).returncode, 0)
                self.assertEqual(os.listdir(folder), ["runtime"])
                locked = os.path.join(folder, "kelo-files-test-x", "unreadable")
                os.makedirs(locked)
                with open(os.path.join(locked, "left"), "w") as f:
                    f.write("x")
                os.chmod(locked, 0)
                os.chmod(os.path.dirname(locked), 0o500)
            # A link in it is removed, never followed.
            outside = os.path.join(base, "outside")
            os.mkdir(outside)
            os.symlink(outside, os.path.join(folder, "runtime", "link"))
            done = subprocess.run([SCRATCH, "cleanup", folder], capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("kelo-files-test-x", done.stdout)
            self.assertFalse(os.path.exists(folder))
            self.assertTrue(os.path.isdir(outside))
            # A link planted in the folder's place is taken away, and the folder made anew.
            os.symlink(outside, folder)
            self.assertEqual(subprocess.run([SCRATCH, "setup", folder], capture_output=True).returncode, 0)
            self.assertFalse(os.path.islink(folder))
            self.assertEqual(os.listdir(outside), [])
            subprocess.run([SCRATCH, "cleanup", folder], capture_output=True)


if __name__ == "__main__":
    unittest.main()
