"""abc2json against the reference library's reading of the test archives.

For every Ogawa archive in tests/data the JSON description beside it holds what the reference
library reads from it. abc2json must reproduce the archive part and, for every object in
order, everything: names, digests, the raw property tree with every sample and the
schema-level view (sample counts and times, transforms with their ops and composed matrices,
meshes, subdivision tags, curves, points, face sets, every geometry parameter). Integers and
strings must match exactly, float32 values after rounding to float32, doubles exactly.

HDF5 archives must be refused with a reason that names HDF5, and exactly the files that
Debian's h5ls opens are the ones called HDF5. Every malformed archive from the Alembic tests
must be refused with a reason, without a crash.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
BIN = os.environ.get("KELO_BIN_DIR", os.path.join(os.getcwd(), "bin"))
ABC2JSON = os.path.join(BIN, "abc2json")
FLOAT32 = {"float32_t", "float16_t"}


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def run(path):
    return subprocess.run([ABC2JSON, path], capture_output=True, timeout=120)


class Mismatch(Exception):
    pass


def compare(expected, actual, where, pod=None):
    if isinstance(expected, dict):
        if not isinstance(actual, dict):
            raise Mismatch("%s: expected an object, got %r" % (where, actual))
        if "pod" in expected:
            pod = expected["pod"]
        if list(expected.keys()) != list(actual.keys()) and set(expected) != set(actual):
            raise Mismatch("%s: keys %s, expected %s" % (where, sorted(actual), sorted(expected)))
        for key, value in expected.items():
            # Only sample values are of the property's type; times, dims and indices are not.
            compare(value, actual[key], where + "." + key, pod if key in ("value", "values") else None)
    elif isinstance(expected, list):
        if not isinstance(actual, list) or len(actual) != len(expected):
            raise Mismatch("%s: expected %d items, got %r" % (where, len(expected), actual if not isinstance(actual, list) else len(actual)))
        for i, (e, a) in enumerate(zip(expected, actual)):
            compare(e, a, "%s[%d]" % (where, i), pod)
    elif isinstance(expected, bool) or expected is None or isinstance(expected, str):
        if expected != actual or type(expected) != type(actual):
            raise Mismatch("%s: expected %r, got %r" % (where, expected, actual))
    elif isinstance(expected, (int, float)):
        if isinstance(actual, bool) or not isinstance(actual, (int, float)):
            raise Mismatch("%s: expected %r, got %r" % (where, expected, actual))
        if pod in FLOAT32:
            ok = f32(expected) == f32(actual)
        elif isinstance(expected, int) and isinstance(actual, int):
            ok = expected == actual
        else:
            ok = float(expected) == float(actual)
        if not ok:
            raise Mismatch("%s: expected %r, got %r" % (where, expected, actual))
    else:
        raise Mismatch("%s: unexpected %r" % (where, expected))


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def archives():
    return sorted(n[:-4] for n in os.listdir(DATA) if n.endswith(".abc"))


class FixtureArchives(unittest.TestCase):
    def test_every_ogawa_fixture_reads_as_the_reference(self):
        names = [n for n in archives() if load(os.path.join(DATA, n + ".json"))["backend"] == "Ogawa"]
        self.assertEqual(len(names), 10)
        for name in names:
            with self.subTest(name):
                result = run(os.path.join(DATA, name + ".abc"))
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                actual = json.loads(result.stdout.decode("utf-8"))
                expected = load(os.path.join(DATA, name + ".json"))
                try:
                    compare(expected, actual, name)
                except Mismatch as e:
                    self.fail(str(e))

    def test_a_changed_value_is_noticed(self):
        # The comparison itself must catch a float32 that differs in its last place.
        expected = {"pod": "float32_t", "values": [0.33333334]}
        with self.assertRaises(Mismatch):
            compare(expected, {"pod": "float32_t", "values": [0.3333333]}, "x")
        compare(expected, {"pod": "float32_t", "values": [0.333333343267]}, "x")
        with self.assertRaises(Mismatch):
            compare({"time": 0.1}, {"time": 0.10000000000000002}, "x")


class RefusedArchives(unittest.TestCase):
    def malformed(self):
        folder = os.path.join(DATA, "from-alembic-tests")
        return load(os.path.join(folder, "results.json")), folder

    def test_hdf5_archives_are_refused_and_h5ls_agrees(self):
        h5ls = shutil.which("h5ls")
        self.assertIsNotNone(h5ls, "h5ls (Debian hdf5-tools) is needed")
        results, folder = self.malformed()
        paths = [os.path.join(DATA, n + ".abc") for n in archives()]
        paths += [os.path.join(folder, r["file"]) for r in results]
        hdf5 = []
        for path in paths:
            opened = subprocess.run([h5ls, path], capture_output=True, timeout=60).returncode == 0
            result = run(path)
            refused_as_hdf5 = result.returncode == 1 and b"HDF5" in result.stderr
            self.assertEqual(opened, refused_as_hdf5, "%s: h5ls opens it: %s; abc2json: %s" %
                             (path, opened, result.stderr.decode(errors="replace")))
            if opened:
                hdf5.append(os.path.basename(path))
        self.assertEqual(sorted(hdf5), ["hdf5_cube.abc", "prman_cube.abc", "prman_xforms.abc"])

    def test_malformed_ogawa_archives_are_refused_with_a_reason(self):
        results, folder = self.malformed()
        ogawa = [r for r in results if r["container"] == "Ogawa"]
        self.assertEqual(len(ogawa), 40)
        for r in ogawa:
            with self.subTest(r["file"]):
                self.assertFalse(r["opens"])
                result = run(os.path.join(folder, r["file"]))
                self.assertEqual(result.returncode, 1, result.stderr.decode(errors="replace"))
                message = result.stderr.decode(errors="replace")
                self.assertTrue(message.startswith("abc2json: ") and len(message) > 30, message)

    def test_missing_and_foreign_files(self):
        result = run(os.path.join(DATA, "no such file.abc"))
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"cannot open", result.stderr)
        result = run(os.path.join(DATA, "README.md"))
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"not an Alembic archive", result.stderr)


class CommandLineMistakes(unittest.TestCase):
    def test_refused_as_the_command_line_with_its_status(self):
        # Named, on standard error only, with the status of a bad command line, before the
        # archive is even opened.
        archive = os.path.join(DATA, "polymesh_anim.abc")
        cases = [
            ([archive, "/anim_xf/wave", "world", "nan"], 'TIME "nan" is not a number'),
            ([archive, "/anim_xf/wave", "world", "1e999"], 'TIME "1e999" is out of range'),
            ([archive, "/anim_xf/wave", "P", "P3f", "0x10", "1"], 'TIME "0x10" is not a number'),
            (["missing.abc", "/o", "P", "P3f", "0", "5abc"], 'INTERPOLATE "5abc" is neither 0 nor 1'),
            ([archive, "/anim_xf/wave", "world"], "3 operands, not 6 (or 4 for world)"),
            ([archive, "-x.ps", "world", "0"], 'unknown option "-x.ps"'),
        ]
        for args, reason in cases:
            with self.subTest(args=args[1:]):
                result = subprocess.run([os.path.join(BIN, "abcsample")] + args, capture_output=True, timeout=60)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertTrue(result.stderr.startswith(b"abcsample: "), result.stderr)
                self.assertIn(reason.encode(), result.stderr)


class ListingThatCannotBeWritten(unittest.TestCase):
    def test_a_full_output_is_a_failure(self):
        # The listing is these programs' result: on a full disk (here /dev/full) they once exited 0.
        archive = os.path.join(DATA, "polymesh_anim.abc")
        for args in ([os.path.join(BIN, "abc2json"), archive],
                     [os.path.join(BIN, "abcsample"), archive, "/anim_xf/wave", "world", "0"],
                     [os.path.join(BIN, "abcsample"), archive, "/anim_xf/wave", "P", "P3f", "0.02", "1"]):
            with self.subTest(args=args[2:]):
                self.assertEqual(subprocess.run(args, capture_output=True, timeout=120).returncode, 0)
                with open("/dev/full", "w") as full:
                    result = subprocess.run(args, stdout=full, stderr=subprocess.PIPE, timeout=120)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"Cannot write the output: No space left on device", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
