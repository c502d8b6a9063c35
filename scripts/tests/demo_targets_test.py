"""`make demo` builds exactly the programs the demo runs, and `make test` still builds
everything: checked on make's plan of each target (make -n), so nothing is built here."""

import os
import re
import subprocess
import unittest

SRC = os.environ.get("KELO_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def plan(target):
    p = subprocess.run(["make", "-n", "-C", SRC, target, "BUILD=build-demo-plan"], capture_output=True, text=True,
                       timeout=60)
    assert p.returncode == 0, p.stderr
    return p.stdout


class DemoTargets(unittest.TestCase):
    def test_demo_builds_what_it_runs(self):
        with open(os.path.join(SRC, "scripts", "demo.sh")) as f:
            run = set(re.findall(r'"\$(?:bin|build/tests)/([A-Za-z0-9_]+)"', f.read()))
        self.assertIn("ply2klmesh", run)
        lines = [line for line in plan("demo").splitlines() if "scripts/build.sh" in line]
        self.assertEqual(len(lines), 1, lines)
        built = lines[0].split("--target", 1)[1].split() if "--target" in lines[0] else []
        self.assertEqual(set(built), run)

    def test_test_builds_everything(self):
        lines = [line for line in plan("test").splitlines() if "scripts/build.sh" in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertNotIn("--target", lines[0])


if __name__ == "__main__":
    unittest.main()
