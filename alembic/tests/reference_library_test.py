"""Our archive reader against the reference Alembic library, field by field.

The library is built from its source in the build folder (tests/oracle); abc_reference_dump
writes what it reads from an archive in abc2json's layout, abc_reference_write makes archives
with the library's own writers (meshes, subdivision surfaces whose crease sharpness alone
changes, curves whose position weights alone change, points, transforms). For every archive
both readings must agree on the archive (version, metadata, time samplings with their recorded
sample counts and times), on every object (names, children, instance links, digests, the
schema's sample count, sampling and times), on the whole property tree with every sample
(times, digests, dimensions, values) and on the topology variance of every mesh, subdivision
surface and curve set. An archive the library refuses, ours refuses too.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "meshimport", "tests"))
from abc2json_fixtures_test import ABC2JSON, BIN, DATA, Mismatch, compare  # noqa: E402
import ply_fixtures as pf  # noqa: E402

BUILD = os.environ.get("KELO_BUILD_DIR", os.getcwd())
DUMP = os.path.join(BUILD, "tests", "abc_reference_dump")
WRITE = os.path.join(BUILD, "tests", "abc_reference_write")
OBJECT_FIELDS = ("fullName", "name", "parentFullName", "schema", "metadata", "children", "isInstanceRoot",
                 "isInstanceDescendant", "instanceSourcePath", "propertiesHash", "childrenHash")
SAMPLE_FIELDS = ("numSamples", "timeSamplingIndex", "sampleTimes")


def read(program, path):
    result = subprocess.run([program, path], capture_output=True, timeout=120)
    if result.returncode != 0:
        return None, result.stderr.decode(errors="replace")
    return json.loads(result.stdout.decode("utf-8")), ""


def properties(tree):
    """Every property of a tree as (path, header fields, samples)."""
    for p in tree:
        if p["kind"] == "compound":
            yield p["name"], {"kind": "compound", "metadata": p["metadata"]}, None
            for path, head, samples in properties(p["properties"]):
                yield p["name"] + "/" + path, head, samples
        else:
            yield p["name"], {k: v for k, v in p.items() if k != "samples"}, p["samples"]


class Tally:
    """On how many archives each field agrees, for the summary printed at the end."""
    fields = ("objects", "properties", "samples", "times", "arrays", "topology variance")

    def __init__(self):
        self.seen = {f: set() for f in self.fields}
        self.failed = {f: set() for f in self.fields}

    def check(self, field, expected, actual, where, pod=None):
        archive = where.split(":")[0].split(".abc")[0]
        self.seen[field].add(archive)
        try:
            compare(expected, actual, where, pod)
        except Mismatch:
            self.failed[field].add(archive)
            raise

    def rows(self):
        return ["%-18s %d of %d archives" % (f, len(self.seen[f] - self.failed[f]), len(self.seen[f]))
                for f in self.fields]


def compare_archives(ref, ours, name, tally):
    tally.check("times", ref["archive"], ours["archive"], name + ".archive")
    ref_objects, our_objects = ref["objects"], ours["objects"]
    tally.check("objects", [o["fullName"] for o in ref_objects], [o["fullName"] for o in our_objects], name)
    tally.check("objects", [{k: o[k] for k in OBJECT_FIELDS} for o in ref_objects],
                [{k: o[k] for k in OBJECT_FIELDS} for o in our_objects], name)
    tally.check("samples", [{k: o[k] for k in SAMPLE_FIELDS} for o in ref_objects],
                [{k: o[k] for k in SAMPLE_FIELDS} for o in our_objects], name + ".schema samples")
    for r, o in zip(ref_objects, our_objects):
        where = name + ":" + r["fullName"]
        ref_props, our_props = list(properties(r["properties"])), list(properties(o["properties"]))
        tally.check("properties", [[p, h] for p, h, _ in ref_props], [[p, h] for p, h, _ in our_props], where)
        for (path, head, rs), (_, _, os_) in zip(ref_props, our_props):
            if rs is None:
                continue
            at = where + "/" + path
            tally.check("times", [s["time"] for s in rs], [s["time"] for s in os_], at + ".time")
            if head["kind"] == "array":
                tally.check("arrays", [[s["digest"], s["dims"]] for s in rs], [[s["digest"], s["dims"]] for s in os_],
                            at + ".dims")
            tally.check("arrays", [s.get("values", s.get("value")) for s in rs],
                        [s.get("values", s.get("value")) for s in os_], at + ".values", head["pod"])
        if r["geometry"] is not None:
            tally.check("topology variance", r["geometry"]["topologyVariance"],
                        o["geometry"]["topologyVariance"], where + ".topologyVariance")


def reference_archives():
    """A temporary folder of the archives abc_reference_write makes."""
    folder = tempfile.TemporaryDirectory()
    result = subprocess.run([WRITE, folder.name], capture_output=True, timeout=120)
    if result.returncode != 0:
        folder.cleanup()
        raise RuntimeError(result.stderr.decode(errors="replace"))
    return folder


class ReferenceLibrary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = reference_archives()
        cls.tally = Tally()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()
        print("\nfields that agree with the reference library:\n  " + "\n  ".join(cls.tally.rows()))

    def agree(self, path):
        ref, ref_error = read(DUMP, path)
        ours, our_error = read(ABC2JSON, path)
        name = os.path.basename(path)
        if ref is None:
            self.assertIsNone(ours, "%s: the library refuses it (%s), we read it" % (name, ref_error))
            return False
        self.assertIsNotNone(ours, "%s: the library reads it, we refuse it: %s" % (name, our_error))
        try:
            compare_archives(ref, ours, name, self.tally)
        except Mismatch as e:
            self.fail(str(e))
        return True

    def test_archives_the_library_writes(self):
        names = sorted(os.listdir(self.folder.name))
        self.assertEqual(len(names), 11)
        for name in names:
            with self.subTest(name):
                self.assertTrue(self.agree(os.path.join(self.folder.name, name)))

    def test_fixture_archives(self):
        names = sorted(n for n in os.listdir(DATA) if n.endswith(".abc"))
        opened = 0
        for name in names:
            with self.subTest(name):
                opened += self.agree(os.path.join(DATA, name))
        # hdf5_cube.abc is refused by both: the library is built for Ogawa alone.
        self.assertEqual(opened, len(names) - 1)

    def test_archives_from_the_library_tests_and_damaged_ones(self):
        # Two damaged copies where this reader decides on purpose otherwise than the library:
        # a mesh without face counts is read as a mesh without faces (the library refuses
        # the schema), and a transform with an operation code no writer makes is refused
        # (the library reads it as some other operation).
        differs = {"facecounts_renamed.abc": "we read it", "xform_op_damaged.abc": "we refuse it"}
        for folder in ("from-alembic-tests", "damaged"):
            path = os.path.join(DATA, folder)
            for name in sorted(n for n in os.listdir(path) if n.endswith(".abc")):
                with self.subTest(folder + "/" + name):
                    if name in differs:
                        with self.assertRaisesRegex(AssertionError, differs[name]):
                            self.agree(os.path.join(path, name))
                    else:
                        self.agree(os.path.join(path, name))

    def test_topology_variance_is_the_library_rule(self):
        # The cases the library's rule decides differently from "every tag is topology":
        # subdivision tags and curve orders and knots are not topology, position weights
        # are points.
        ours, error = read(ABC2JSON, os.path.join(self.folder.name, "ref_subd.abc"))
        self.assertIsNotNone(ours, error)
        variance = {o["fullName"]: o["geometry"]["topologyVariance"] for o in ours["objects"] if o["geometry"]}
        self.assertEqual(variance, {"/crease_only": "constant", "/crease_and_points": "homogeneous",
                                    "/corners_and_holes": "homogeneous"})
        ours, error = read(ABC2JSON, os.path.join(self.folder.name, "ref_curves.abc"))
        self.assertIsNotNone(ours, error)
        variance = {o["fullName"]: o["geometry"]["topologyVariance"] for o in ours["objects"] if o["geometry"]}
        self.assertEqual(variance, {"/weights_only": "homogeneous", "/orders_and_knots": "homogeneous",
                                    "/vertex_counts": "heterogeneous"})

    def test_subdivision_points_blend_when_only_tags_change(self):
        # Frame 1 at 48 fps lies half way between the first two samples. Surfaces whose
        # creases, corners, holes or scheme change but whose faces do not are blended as
        # the library's variance says: their points are the mean of the library's first two.
        ref, error = read(DUMP, os.path.join(self.folder.name, "ref_subd.abc"))
        self.assertIsNotNone(ref, error)
        want = {}
        for o in ref["objects"][1:]:
            p = next(q for q in o["properties"][0]["properties"] if q["name"] == "P")["samples"]
            want[o["name"]] = sorted(tuple(float(struct.unpack("<f", struct.pack("<f", (a + b) / 2))[0])
                                           for a, b in zip(u, v)) for u, v in zip(p[0]["values"], p[1]["values"]))
        work = tempfile.mkdtemp(dir=self.folder.name)
        shutil.copy(os.path.join(self.folder.name, "ref_subd.abc"), work)
        result = subprocess.run([os.path.join(BIN, "ply2klmesh"), "ref_subd.abc", "-fps", "48", "-frame", "1",
                                 "-subdivisionLevel", "0"], cwd=work, capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))
        summary = pf.read_klmesh(os.path.join(work, "ref_subd.0001.klmesh"))
        have = []
        for _f, flags, _box, chs in summary["voxels"]:
            if flags == 1:
                ch = pf.channel_map(chs)[0]
                values = struct.unpack("<%df" % (ch.size // 4), ch.data)
                have.append(sorted(tuple(values[i:i + 3]) for i in range(0, len(values), 3)))
        self.assertEqual(have, [want["crease_only"], want["crease_and_points"], want["corners_and_holes"]])


if __name__ == "__main__":
    unittest.main(verbosity=2)
