"""ply2klmesh on archives written by the reference Alembic library (abc_reference_write), checked
against the library's own reading of them (abc_reference_dump): the UV sets and packed scalars of
a grid laid out as Blender's exporter writes one, corner by corner; the numbering of frames in the
listing, the options and the file names; and that converting any archive gives the same bytes on
every run, with one thread or several.
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "meshimport", "tests"))
import ply_fixtures as pf  # noqa: E402
from reference_library_test import DUMP, properties, read, reference_archives  # noqa: E402

kf = pf.kf
DATA = os.path.join(HERE, "data")


def property_samples(obj, path):
    for p, _head, samples in properties(obj["properties"]):
        if p == path:
            return samples
    raise KeyError(path)


def reference_corners(obj, sample):
    """The positions of the polygon corners of a mesh sample, and of its points."""
    positions = [tuple(pf.f32(x) for x in v) for v in property_samples(obj, ".geom/P")[sample]["values"]]
    indices = property_samples(obj, ".geom/.faceIndices")[sample]["values"]
    return [positions[i] for i in indices], positions


def reference_values(obj, param, sample):
    """position -> value of a parameter as the library expands it, per corner or per point."""
    corners, points = reference_corners(obj, sample)
    values = param["samples"][sample]
    where = corners if param["scope"] == "facevarying" else points
    assert len(values) == len(where), (param["name"], len(values), len(where))
    out = {}
    for p, v in zip(where, values):
        # Printed with the nine digits that give the float back.
        v = tuple(pf.f32(x) for x in v) if isinstance(v, list) else (pf.f32(v),)
        # The archive's values depend on the position alone: one value per position.
        assert out.setdefault(p, v) == v, (param["name"], p, out[p], v)
    return out


class ReferenceArchives(pf.ConverterTest):
    prefix = "ply2klmesh_reference_"

    @classmethod
    def setUpClass(cls):
        cls.folder = reference_archives()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def archive(self, name):
        return os.path.join(self.folder.name, name)

    def test_uv_sets_and_packed_scalars_as_the_library_reads_them(self):
        ref, error = read(DUMP, self.archive("ref_uvsets.abc"))
        self.assertIsNotNone(ref, error)
        (mesh,) = [o for o in ref["objects"] if o["geometry"]]
        uv_sets = mesh["geometry"]["uvSets"]
        floats = {p["name"]: p for p in mesh["geometry"]["floatParams"]}
        self.assertEqual([u["name"] for u in uv_sets], ["uv", "UVMap2", "UVMap3"])
        self.convert(self.archive("ref_uvsets.abc"), "grid.klmesh")
        summary = pf.read_klmesh(self.path("grid.klmesh"))
        frames = sorted({f for f, _fl, _b, _c in summary["voxels"]})
        self.assertEqual(len(frames), 3)
        for frame in frames:
            voxels = [pf.channel_map(c) for f, fl, _b, c in summary["voxels"] if f == frame]
            (preview,) = [c for c in voxels if 8 in c]
            uv_names, colour_names, _ = kf.read_mesh_sets(preview[8].data)
            names = [n.decode() for n in uv_names + colour_names]
            # The schema's UV map keeps its generic name, the others their own; the three
            # scalars, per point, per corner and indexed, share one set.
            self.assertEqual(names, ["uvmap1", "UVMap2", "UVMap3", "r_rough; g_mask; b_weight; "])
            expected = [reference_values(mesh, u, frame) for u in uv_sets]
            packed = [reference_values(mesh, floats[n], frame) for n in ("rough", "mask", "weight")]
            corners = 0
            for chs in voxels:
                if 8 in chs:
                    continue
                positions = pf.corner_values(chs, 0)
                for m, want in enumerate(expected):
                    got = pf.corner_values(chs, 1000 + m, chs[1000 + m].dep)
                    for triangle, values in zip(positions, got):
                        for p, v in zip(triangle, values):
                            self.assertEqual(v, want[p] + (0.0,), (names[m], frame, p))
                got = pf.corner_values(chs, 1003, chs[1003].dep)
                for triangle, values in zip(positions, got):
                    for p, v in zip(triangle, values):
                        self.assertEqual(v, tuple(component[p][0] for component in packed), (frame, p))
                        corners += 1
            self.assertEqual(corners, 3 * 18)

    def test_widths_of_every_scope_as_the_library_gives_them(self):
        # Radii are half the stored widths: per point, one for all the points (constant scope),
        # one per curve (uniform scope), or through the parameter's indices. Each of the last
        # three once gave every point the default radius of 1.
        ref, error = read(DUMP, self.archive("ref_widths.abc"))
        self.assertIsNotNone(ref, error)
        expected = {}
        for obj in ref["objects"]:
            if obj["schema"] not in ("AbcGeom_Curve_v2", "AbcGeom_Points_v1"):
                continue
            curves = obj["schema"] == "AbcGeom_Curve_v2"
            name = ".geom/width" if curves else ".geom/.widths"
            paths = {p: (head, samples) for p, head, samples in properties(obj["properties"])}
            head, samples = paths.get(name + "/.vals", paths.get(name))
            values = samples[0]["values"]
            if name + "/.indices" in paths:
                values = [values[i] for i in paths[name + "/.indices"][1][0]["values"]]
            points = len(property_samples(obj, ".geom/P")[0]["values"])
            scope = head["metadata"]["geoScope"]
            if scope == "con":
                values = values * points
            elif scope == "uni":
                counts = property_samples(obj, ".geom/nVertices")[0]["values"]
                values = [w for w, n in zip(values, counts) for _ in range(n)]
            self.assertEqual(len(values), points, obj["name"])
            expected[obj["name"].encode()] = [pf.f32(0.5 * pf.f32(w)) for w in values]
        self.assertEqual(len(expected), 4)
        self.convert(self.archive("ref_widths.abc"), "widths.klmesh")
        summary = pf.read_klmesh(self.path("widths.klmesh"))
        voxels = [(fl, pf.channel_map(c)) for f, fl, _b, c in summary["voxels"] if f == 0]
        (preview,) = [c for fl, c in voxels if fl & 2]
        names = {}
        for list_id in (36, 37):
            names.update({oid: name for oid, name, _rest in kf.read_object_list(preview[list_id].data)[1]})
        got = {}
        for flags, chs in voxels:
            if flags & 2:
                continue
            object_id, widths = (20, 16) if flags & 4 else (34, 31)
            got[names[pf.ints(chs[object_id])[0]]] = list(pf.floats(chs[widths]))
        self.assertEqual(got, expected)

    def test_frames_have_one_numbering(self):
        # The grid's samples start at 1/24 s: its frames are 1, 2 and 3 for the listing, the
        # options, the file names and the messages, also read back from the converted file.
        archive = self.archive("ref_uvsets.abc")
        self.convert(archive, "grid.klmesh")
        for source in (archive, "grid.klmesh"):
            with self.subTest(source=source):
                listing = self.convert(source, "-info")
                self.assertEqual(re.findall(r"^ +Frame (\d+)$", listing, re.M), ["1", "2", "3"])
                one = self.convert(source, "-info", "-frame", "2")
                self.assertEqual(re.findall(r"^ +Frame (\d+)$", one, re.M), ["2"])
                for wrong in ("0", "4"):
                    out = self.convert(source, "-info", "-frame", wrong, expect=256 - 3)
                    self.assertIn("Frame %s is out of range: the input has the frames 1 to 3" % wrong, out)
        self.convert(archive, "-oneFramePerFile", cwd=self.folder.name)
        written = sorted(n for n in os.listdir(self.folder.name) if n.startswith("ref_uvsets."))
        for n in written:
            if n.endswith(".klmesh"):
                os.remove(self.archive(n))
        self.assertEqual(written, ["ref_uvsets.0001.klmesh", "ref_uvsets.0002.klmesh", "ref_uvsets.0003.klmesh",
                                   "ref_uvsets.abc"])
        out = self.convert(archive, "out.klmesh", "-frame", "4", expect=256 - 5)
        self.assertIn("Frame 4 is out of range: the input has the frames 1 to 3", out)
        self.convert(archive, "out.klmesh", "-frame", "3")
        self.assertTrue(os.path.exists(self.path("out.0003.klmesh")))

    def test_one_file_per_frame_also_for_frames_without_elements(self):
        # The archive holds nothing in its first frame; its particles are born in the third, its
        # mesh is there in the second and the fourth and its curves come in the fourth: every
        # frame is a file, with what the library reads at that frame (as in the file of all
        # frames). An archive without any element in any frame writes nothing and fails.
        work = self.path("frames")
        os.mkdir(work)
        for name in ("ref_empty_samples.abc", "ref_no_elements.abc"):
            shutil.copy(self.archive(name), work)
        self.convert("ref_empty_samples.abc", "-oneFramePerFile", cwd=work)
        self.assertEqual(sorted(n for n in os.listdir(work) if n.endswith(".klmesh")),
                         ["ref_empty_samples.%04d.klmesh" % f for f in range(4)])
        expected = [(0, 0, 0), (2, 0, 0), (0, 0, 5), (2, 2, 10)]
        for frame, (triangles, hairs, particles) in enumerate(expected):
            summary = pf.read_klmesh(os.path.join(work, "ref_empty_samples.%04d.klmesh" % frame))
            got = [0, 0, 0]
            for _f, flags, _b, chs in summary["voxels"]:
                for k, (bit, element) in enumerate(((1, 1), (4, 15), (16, 30))):
                    if flags & bit and not flags & 2:
                        got[k] += sum(c.count for c in chs if c.id == element)
            self.assertEqual(got, [triangles, hairs, particles], frame)
        out = self.convert("ref_no_elements.abc", "-oneFramePerFile", cwd=work, expect=256 - 3)
        self.assertIn("The input holds no faces, hairs or particles", out)
        self.assertEqual(len(os.listdir(work)), 6)

    def test_every_archive_converts_to_the_same_bytes_on_every_run(self):
        # Once on one thread, once on several, with the allocator filling fresh memory with
        # other bytes each time: a byte that no step wrote would show as a difference.
        archives = [os.path.join(DATA, n) for n in sorted(os.listdir(DATA)) if n.endswith(".abc")]
        archives += [self.archive(n) for n in sorted(os.listdir(self.folder.name)) if n.endswith(".abc")]
        converted = 0
        for archive in archives:
            with self.subTest(archive=os.path.basename(archive)):
                outputs = []
                for threads, perturb in (("1", "0"), ("4", "165")):
                    env = dict(os.environ, KELO_NUM_THREADS=threads, MALLOC_PERTURB_=perturb)
                    p = subprocess.run([pf.PLY2KLMESH, archive, "out.klmesh"], cwd=self.dir, capture_output=True,
                                       timeout=600, env=env)
                    if p.returncode != 0:
                        outputs.append(p.returncode)
                        continue
                    with open(self.path("out.klmesh"), "rb") as f:
                        outputs.append(f.read())
                    os.remove(self.path("out.klmesh"))
                self.assertEqual(outputs[0], outputs[1])
                converted += isinstance(outputs[0], bytes)
        self.assertGreater(converted, 10)


if __name__ == "__main__":
    unittest.main()
