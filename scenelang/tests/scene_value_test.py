"""Path readings of scene values under KELO_USE_RELATIVE_PATHS, each setting in its own
process (the switch is read once per process)."""

import os
import subprocess
import unittest

BUILD = os.environ.get("KELO_BUILD_DIR", "build")
PROBE = os.path.join(BUILD, "tests", "scenelang_probe")


def probe(env_value, *args):
    env = dict(os.environ)
    env.pop("KELO_USE_RELATIVE_PATHS", None)
    if env_value is not None:
        env["KELO_USE_RELATIVE_PATHS"] = env_value
    run = subprocess.run([PROBE, *args], capture_output=True, text=True, env=env, timeout=60, check=True)
    return run.stdout.split("\n")[:-1]


class ScenePathTest(unittest.TestCase):
    def test_get_path_by_switch(self):
        cases = [
            (None, "maps\\a.png", "maps\\a.png"),
            ("0", "maps/a.png", "maps/a.png"),
            ("abc", "maps\\a.png", "maps\\a.png"),
            ("1", "maps\\a.png", "/scenes/maps/a.png"),
            ("1", "/x.png", "/x.png"),
            ("1", "../up/./b.png", "/up/b.png"),
            ("7", "c.png", "/scenes/c.png"),
            ("1", "", ""),
        ]
        for value, text, want in cases:
            with self.subTest(switch=value, text=text):
                self.assertEqual(probe(value, "path", "/scenes", text), [want])

    def test_path_list_ignores_the_switch(self):
        for value in (None, "1", "abc"):
            with self.subTest(switch=value):
                self.assertEqual(probe(value, "pathlist", "/scenes", "maps\\a.png", "", "/abs/b.png"),
                                 ["/scenes/maps/a.png", "", "/abs/b.png"])


if __name__ == "__main__":
    unittest.main()
