"""Every kind of input ply2klmesh reads, converted and read back by every reader of the tree: the
independent .klmesh reader of the format tests, ply2klmesh -info and the renderer library's proxy
reads (readProxyPreview and readProxyFull, which the plug-in's KLMeshFile loads a proxy through).
A file written with exit code 0 must be accepted whole by all of them, with the triangles, hairs
and particles of its input in every frame: counted by a peer where there is one (assimp for PLY
and OBJ, the reference Alembic library for archives, its own writer for the other formats); and
the same input gives the same bytes on every run, with one thread or several.

The library is driven with ctypes in python's own process, as its proxy-file test does."""

import ctypes
import json
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bin_fixtures as bf  # noqa: E402
import ga_fixtures as ga  # noqa: E402
import geo_fixtures as gf  # noqa: E402
import ply_fixtures as pf  # noqa: E402
from klmesh_info_assimp_test import assimp_reading  # noqa: E402
from prt2klmesh_test import DOUBLE, FLOAT, prt_bytes  # noqa: E402

sys.path.insert(0, os.path.join(pf.SRC, "scenelang", "tests"))
import scene_mesh_writer as sw  # noqa: E402

sys.path.insert(0, os.path.join(pf.SRC, "platform", "renderer-sdk", "tests"))
from proxy_file_test import MeshData, Options, load  # noqa: E402

sys.path.insert(0, os.path.join(pf.SRC, "alembic", "tests"))
from reference_library_test import DUMP, reference_archives  # noqa: E402

kf = pf.kf
ABC_DATA = os.path.join(pf.SRC, "alembic", "tests", "data")
MODELS = "/usr/share/assimp/models"
FPS = 24.0


def properties(tree, prefix=""):
    for p in tree:
        if p["kind"] == "compound":
            yield from properties(p["properties"], prefix + p["name"] + "/")
        else:
            yield prefix + p["name"], p


def floor_sample(times, t):
    """The index of the last sample at or before t, as the library looks it up."""
    index = 0
    for i, s in enumerate(times):
        if s <= t + 1e-9:
            index = i
    return index


def reference_counts(archive, subdivided=False):
    """Per frame (triangles, hairs, particles) as the reference library reads the archive: frames at
    24 fps from the first sample time of any object to the last; polygons fanned into n - 2
    triangles (a subdivision surface refined once: n quads of two triangles); the curves' count; the
    points'. An instance shows its source's geometry again."""
    result = subprocess.run([DUMP, archive], capture_output=True, timeout=120)
    if result.returncode != 0:
        return None
    doc = json.loads(result.stdout)
    times = [t for o in doc["objects"] if o.get("sampleTimes") and o["schema"] for t in o["sampleTimes"]]
    if not times:
        return []
    start, end = min(times), max(times)
    frames = int((end - start) * FPS + 0.5) + 1
    if frames > 10000:
        return None  # the converter refuses an archive that spans such a time for its samples
    counts = []
    for f in range(frames):
        t = start + f / FPS
        total = [0, 0, 0]
        for o in doc["objects"]:
            if not o.get("sampleTimes"):
                continue
            props = dict(properties(o["properties"]))
            kind = (o["schema"] or "").split("_")[1] if o["schema"] else ""
            if kind in ("PolyMesh", "SubD"):
                samples = props[".geom/.faceCounts"]["samples"]
                sample = samples[min(floor_sample(o["sampleTimes"], t), len(samples) - 1)]
                refined = subdivided and kind == "SubD"
                total[0] += sum((2 * c if refined else c - 2) if c >= 3 else 0 for c in sample["values"])
            elif kind == "Curve":
                samples = props[".geom/nVertices"]["samples"]
                total[1] += len(samples[min(floor_sample(o["sampleTimes"], t), len(samples) - 1)]["values"])
            elif kind == "Points":
                samples = props[".geom/P"]["samples"]
                total[2] += len(samples[min(floor_sample(o["sampleTimes"], t), len(samples) - 1)]["values"])
        counts.append(tuple(total))
    return counts


def file_counts(summary, flags):
    """Per frame the elements of the voxels with the flag: triangles, strands or particles."""
    element = {1: 1, 4: 15, 16: 30}[flags]
    frames = {}
    for f, fl, _box, chs in summary["voxels"]:
        frames.setdefault(f, [0, 0, 0])
        if fl & flags and not fl & 2:
            frames[f][[1, 4, 16].index(flags)] += sum(c.count for c in chs if c.id == element)
    return frames


class ConvertedFilesReadBack(pf.ConverterTest):
    prefix = "converted_read_back_"

    @classmethod
    def setUpClass(cls):
        cls.lib = load()
        cls.archives = reference_archives()

    @classmethod
    def tearDownClass(cls):
        cls.archives.cleanup()

    def setUp(self):
        super().setUp()
        error = ctypes.c_int64(0)
        options = Options(0, 0, b"", b"", 0, -1, -1.0, -1, 0, 0, 0x305)
        self.h = self.lib.Kelo_KeloRenderer_create(ctypes.byref(options), ctypes.byref(error))
        self.assertTrue(self.h)

    def tearDown(self):
        self.lib.Kelo_KeloRenderer_release(self.h)
        super().tearDown()

    def library_read(self, path):
        """(preview triangles, mesh triangles) as the renderer library reads the proxy, or None."""
        v, f = ctypes.POINTER(ctypes.c_float)(), ctypes.POINTER(ctypes.c_int32)()
        nv, nf = ctypes.c_int32(0), ctypes.c_int32(0)
        if not self.lib.Kelo_KeloRenderer_readProxyPreview(self.h, path.encode(), ctypes.byref(v), ctypes.byref(nv),
                                                           ctypes.byref(f), ctypes.byref(nf)):
            return None
        self.lib.C_memory_free(v)
        self.lib.C_memory_free(f)
        data = MeshData()
        if not self.lib.Kelo_KeloRenderer_readProxyFullPrepare(self.h, path.encode(), ctypes.byref(data)):
            return None
        keep = []
        for b in data.buffers:
            if b.size:
                keep.append(ctypes.create_string_buffer(b.size))
                b.data = ctypes.cast(keep[-1], ctypes.c_void_p)
        if not self.lib.Kelo_KeloRenderer_readProxyFullFinalize(self.h, ctypes.byref(data)):
            return None
        return nf.value, data.faceCount

    def check(self, name, expected, *options):
        """Converts the input; expected: per frame (triangles, hairs, particles)."""
        out_path = self.path("out.klmesh")
        # Twice, on one thread and on several, fresh memory filled with other bytes each time:
        # the same input gives the same file.
        written = []
        for threads, perturb in (("1", "0"), ("4", "165")):
            if os.path.exists(out_path):
                os.remove(out_path)
            self.convert(name, "out.klmesh", *options,
                         env=dict(os.environ, KELO_NUM_THREADS=threads, MALLOC_PERTURB_=perturb))
            with open(out_path, "rb") as f:
                written.append(f.read())
        self.assertEqual(written[0], written[1], "the same bytes on every run")
        summary = pf.read_klmesh(out_path)
        counts = {f: tuple(file_counts(summary, 1)[f][0:1] + file_counts(summary, 4)[f][1:2] +
                           file_counts(summary, 16)[f][2:3]) for f in file_counts(summary, 1)}
        self.assertEqual([counts[f] for f in sorted(counts)], [tuple(e) for e in expected], "the file")
        listing = self.convert("out.klmesh", "-info")
        self.assertIn("Number of frames: %d" % len(expected), listing)
        # Each frame of the listing with its totals (a kind it has none of is not printed).
        blocks = re.split(r"^ +Frame -?\d+$", listing, flags=re.M)[1:] if len(expected) > 1 else [listing]
        self.assertEqual(len(blocks), len(expected))
        for block, (tri, hairs, parts) in zip(blocks, expected):
            for label, n in (("triangles", tri), ("hairs", hairs), ("particles", parts)):
                found = re.search(r"Total number of %s: ([\d,]+)" % label, block)
                self.assertEqual(int(found.group(1).replace(",", "")) if found else 0, n, label)
        read = self.library_read(out_path)
        self.assertIsNotNone(read, "the renderer library refuses the proxy")
        self.assertEqual(read[1], expected[0][0], "triangles of the library's full read")

    def test_mesh_formats(self):
        quad_tri = [[0, 1, 2, 3], [1, 4, 2]]
        points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 0.5)]
        vertex_props = [("float", n) for n in ("x", "y", "z", "nx", "ny", "nz", "s", "t")] + \
            [("uchar", n) for n in ("red", "green", "blue")]
        rows = [list(p) + [0, 0, 1, 0.5, 0.5, 255, 128, 0] for p in points]
        for encoding in pf.ENCODINGS:
            with self.subTest(ply=encoding):
                elements = [("vertex", vertex_props, rows),
                            ("face", [("list", "uchar", "int", "vertex_indices")], [[f] for f in quad_tri])]
                self.write("m.ply", pf.ply_bytes(encoding, elements))
                self.check("m.ply", [(3, 0, 0)])
        self.write("m.obj", "v 0 0 0 1 0 0\nv 1 0 0 0 1 0\nv 1 1 0 0 0 1\nv 0 1 0 1 1 1\nv 2 0 .5 0 0 0\n"
                            "usemtl Red Paint\nf 1 2 \\\n 3 4\nf\nusemtl\nf 2 5 3\n")
        self.check("m.obj", [(3, 0, 0)])
        self.write("m.bin", bf.mesh_bin([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)], [(0, 1, 2), (1, 3, 2)],
                                        uvws=[(0, 0, 0)] * 4, velocities=[(1, 0, 0)] * 4))
        self.check("m.bin", [(2, 0, 0)])
        geo = gf.Geo([p + (1.0,) for p in points], quad_tri, prim_groups=[("red", {0}, None)])
        self.write("m.geo", gf.geo_text(geo))
        self.check("m.geo", [(3, 0, 0)], "-materialIDs")
        self.write("m.bgeo", gf.bgeo_bytes(geo))
        self.check("m.bgeo", [(3, 0, 0)])
        doc = ga.document(points, quad_tri, point_attrs=[ga.attribute("P", points)])
        self.write("j.geo", ga.json_text(doc))
        self.check("j.geo", [(3, 0, 0)])
        self.write("j.bgeo", ga.binary(doc))
        self.check("j.bgeo", [(3, 0, 0)])
        n = 40
        channels = [("Position", FLOAT, 3), ("Velocity", FLOAT, 3), ("Size", DOUBLE, 1)]
        values = {"Position": [(i, 0.5 * i, -i) for i in range(n)], "Velocity": [(1, 2, 3)] * n,
                  "Size": [(0.5,)] * n}
        self.write("p.prt", prt_bytes(n, channels, values))
        self.check("p.prt", [(0, 0, n)])
        frame = sw.MeshFrame(0, size=3)
        self.write("s.klscene", frame.text(node="node"))
        self.check("s.klscene", [(18, 0, 0)], "-klsceneNodeName", "node")

    def test_inputs_without_elements_are_refused(self):
        # Each reader's form of nothing to convert: vertices without faces, no points, no
        # particles, an empty scene mesh. Once each became a .klmesh file with exit code 0.
        point = [(0, 0, 0)]
        empty_geo = gf.Geo([(0, 0, 0, 1), (1, 0, 0, 1)], [])
        empty_doc = ga.document(point, [], point_attrs=[ga.attribute("P", point)])
        mesh = "GeomStaticMesh m {\n  vertices = ListVector(%s);\n  faces = ListInt();\n}\nNode n {\n  geometry = m;\n}\n"
        cases = [
            ("e.ply", pf.ply_bytes("ascii", [("vertex", [("float", "x"), ("float", "y"), ("float", "z")], point),
                                             ("face", [("list", "uchar", "int", "vertex_indices")], [])]), ()),
            ("e.obj", "v 0 0 0\nv 1 0 0\nf 1 2\n", ()),
            ("e.bin", bf.mesh_bin([(0, 0, 0), (1, 0, 0), (0, 1, 0)], []), ()),
            ("e.geo", gf.geo_text(empty_geo), ()),
            ("e.bgeo", gf.bgeo_bytes(empty_geo), ()),
            ("j.geo", ga.json_text(empty_doc), ()),
            ("j.bgeo", ga.binary(empty_doc), ()),
            ("e.prt", prt_bytes(0, [("Position", FLOAT, 3)], {}), ()),
            ("e.klscene", mesh % "", ("-klsceneNodeName", "n")),
            ("v.klscene", mesh % "Vector(0, 0, 0)", ("-klsceneNodeName", "n")),
        ]
        for name, data, options in cases:
            with self.subTest(name):
                self.write(name, data)
                p = subprocess.run([pf.PLY2KLMESH, name, "out.klmesh", *options], cwd=self.dir, capture_output=True,
                                   timeout=120)
                self.assertIn(p.returncode, (2, 253), p.stdout.decode(errors="replace"))
                self.assertFalse(os.path.exists(self.path("out.klmesh")))

    @unittest.skipUnless(os.path.isdir(MODELS), "assimp-testmodels")
    def test_real_models_against_assimp(self):
        for name in ("PLY/Wuson.ply", "PLY/cube_uv.ply", "PLY/float-color.ply", "OBJ/spider.obj",
                     "OBJ/cube_with_vertexcolors.obj", "OBJ/space_in_material_name.obj", "OBJ/empty_mat.obj",
                     "invalid/malformed2.obj"):
            with self.subTest(name):
                source = os.path.join(MODELS, name)
                local = self.path(os.path.basename(name))
                with open(source, "rb") as f:
                    self.write(os.path.basename(name), f.read())
                triangles, _box, _used = assimp_reading(source, self.dir)
                self.check(local, [(triangles, 0, 0)])

    def test_archives_against_the_reference_library(self):
        archives = [os.path.join(ABC_DATA, n) for n in sorted(os.listdir(ABC_DATA)) if n.endswith(".abc")]
        archives += [os.path.join(self.archives.name, n) for n in sorted(os.listdir(self.archives.name))]
        checked = 0
        for archive in archives:
            with self.subTest(os.path.basename(archive)):
                expected = reference_counts(archive)
                if expected is None or not any(any(c) for c in expected):
                    # Archives without geometry (or that the library refuses) convert to nothing.
                    if os.path.exists(self.path("out.klmesh")):
                        os.remove(self.path("out.klmesh"))
                    p = subprocess.run([pf.PLY2KLMESH, archive, "out.klmesh"], cwd=self.dir, capture_output=True,
                                       timeout=600)
                    self.assertNotEqual(p.returncode, 0, p.stdout.decode(errors="replace"))
                    self.assertFalse(os.path.exists(self.path("out.klmesh")))
                    continue
                # Subdivision surfaces as stored (level 0), and refined once (the default).
                self.check(archive, expected, "-subdivisionLevel", "0")
                refined = reference_counts(archive, subdivided=True)
                if refined != expected:
                    self.check(archive, refined)
                checked += 1
        self.assertGreaterEqual(checked, 12)


if __name__ == "__main__":
    unittest.main()
