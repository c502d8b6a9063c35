"""The stand-in library exports exactly the entry points of the shared list (plus the test
hooks), and each variant library lacks exactly its one entry point."""

import os
import re
import subprocess
import sys
import unittest

SOURCE = os.environ.get("KELO_SOURCE_DIR", "")
BIN = os.environ.get("KELO_BIN_DIR", "")


def listed_names(relative, macro):
    with open(os.path.join(SOURCE, relative), encoding="utf-8") as f:
        text = f.read()
    # The macro's second argument is the name; the return type holds no comma.
    return re.findall(r"^" + macro + r"\(\s*[^,]+,\s*(\w+)\s*,", text, re.MULTILINE)


def exported(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = parts[1]
    return symbols


class Exports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.entries = listed_names("sdk/sdk_entry_points.h", "KELO_SDK_ENTRY")
        cls.hooks = listed_names("platform/renderer-sdk/kelo_sdk_test_hooks.h", "KELO_SDK_TEST_HOOK")

    def test_the_shared_list(self):
        self.assertEqual(len(self.entries), 203)
        self.assertEqual(len(set(self.entries)), 203)
        self.assertEqual(sum(1 for n in self.entries if n.startswith("Kelo_")), 174)
        self.assertTrue(self.hooks)
        self.assertTrue(all(h.startswith("KeloSDKTest_") for h in self.hooks))

    def test_library_exports_exactly_the_list_and_the_hooks(self):
        symbols = exported(os.path.join(BIN, "libKeloSDKLibrary.so"))
        self.assertEqual(set(symbols), set(self.entries) | set(self.hooks))
        # Functions only: no data and no weak template instances leak out.
        self.assertEqual({kind for kind in symbols.values()}, {"T"})

    def test_each_variant_lacks_exactly_its_entry_point(self):
        middle = "Kelo_KeloRenderer_render"
        self.assertIn(middle, self.entries[1:-1])
        cases = {"no_first": self.entries[0], "no_middle": middle, "no_last": self.entries[-1]}
        full = set(self.entries) | set(self.hooks)
        for folder, missing in cases.items():
            with self.subTest(folder=folder):
                path = os.path.join(BIN, "sdk-variants", folder, "libKeloSDKLibrary.so")
                self.assertEqual(set(exported(path)), full - {missing})


if __name__ == "__main__":
    if not SOURCE or not BIN:
        sys.exit("KELO_SOURCE_DIR and KELO_BIN_DIR must be set")
    unittest.main()
