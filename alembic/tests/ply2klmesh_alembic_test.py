"""ply2klmesh on Alembic archives: the polygon meshes of the fixtures, read back with the
independent .klmesh reader, against what the fixtures' JSON (the reference library's view)
gives in world space."""

import collections
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "meshimport", "tests"))

import ply_fixtures as pf  # noqa: E402

DATA = os.path.join(HERE, "data")


def load_json(name):
    with open(os.path.join(DATA, name + ".json")) as f:
        return json.load(f)


def s_indices(geom, sample):
    return geom["samples"][min(sample, len(geom["samples"]) - 1)]["faceIndices"]


def expected_triangles(doc, sample=0):
    """Per polygon mesh, at sample index `sample`: the triangles (world corner positions
    rounded, the UV corners, the visibility bits) of the reversed fans."""
    objects = {o["fullName"]: o for o in doc["objects"]}
    out = collections.Counter()
    for o in doc["objects"]:
        geom = o["geometry"]
        if not geom or geom["type"] != "polymesh":
            continue
        world = np.identity(4)
        parent = o["parentFullName"]
        while parent:
            p = objects[parent]
            g = p["geometry"]
            if g and g["type"] == "xform" and g["samples"]:
                s = g["samples"][min(sample, len(g["samples"]) - 1)]
                world = world @ np.array(s["matrix"], dtype=np.float64)
                if not s["inheritsXforms"]:
                    break
            parent = p["parentFullName"]
        s = geom["samples"][min(sample, len(geom["samples"]) - 1)]
        pts = np.array(s["positions"], dtype=np.float32).astype(np.float64)
        pts = (np.hstack([pts, np.ones((len(pts), 1))]) @ world)[:, :3].astype(np.float32)
        uv = None
        if geom.get("uvSets"):
            u = geom["uvSets"][0]["samples"][0]
            values = u["values"]
            uv = [values[i] for i in u["indices"]] if u.get("indices") is not None else values
            if geom["uvSets"][0]["scope"] in ("vertex", "varying"):
                uv = [uv[i] for i in s_indices(geom, sample)]
        start = 0
        for n in s["faceCounts"]:
            for k in range(1, n - 1):
                c = [start + n - 1, start + n - 1 - k, start + n - 2 - k]
                bits = 2 | (1 if k == 1 else 0) | (4 if k + 2 == n else 0)
                corners = tuple(tuple(round(float(x), 3) for x in pts[s["faceIndices"][i]]) for i in c)
                uvs = tuple(tuple(round(float(x), 4) for x in uv[i]) for i in c) if uv else None
                out[(corners, uvs, bits)] += 1
            start += n
    return out


def unpack(ch, fmt="f"):
    return struct.unpack("<%d%s" % (ch.size // 4, fmt), ch.data)


def triples(values):
    return [tuple(values[i:i + 3]) for i in range(0, len(values), 3)]


def written_triangles(summary, frame=0):
    out = collections.Counter()
    for f, flags, _box, chs in summary["voxels"]:
        if f != frame or flags != 1:
            continue
        chs = pf.channel_map(chs)
        pos = triples(unpack(chs[0]))
        faces = triples(unpack(chs[1], "i"))
        bits = [t[1] for t in triples(unpack(chs[6], "i"))] if 6 in chs else [7] * len(faces)
        uv = uvf = None
        if 1000 in chs:
            uv = triples(unpack(chs[1000]))
            uvf = triples(unpack(chs[2000], "i"))
        for t, tri in enumerate(faces):
            corners = tuple(tuple(round(x, 3) for x in pos[i]) for i in tri)
            uvs = tuple(tuple(round(x, 4) for x in uv[i][:2]) for i in uvf[t]) if uv else None
            out[(corners, uvs, bits[t])] += 1
    return out


class AlembicConversion(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="abc2klmesh_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_tool(self, *args, expect=0):
        p = subprocess.run([pf.PLY2KLMESH] + list(args), cwd=self.dir, capture_output=True, timeout=300)
        out = (p.stdout + p.stderr).decode("utf-8", "replace")
        self.assertEqual(p.returncode, expect, out)
        return out

    def copy(self, name, as_name=None):
        target = os.path.join(self.dir, as_name or name + ".abc")
        shutil.copy(os.path.join(DATA, name + ".abc"), target)
        return target

    def test_static_meshes_match_the_reference_view(self):
        for name in ("polymesh_static", "deep_hierarchy", "instances", "arbgeom"):
            with self.subTest(name=name):
                source = self.copy(name, "scène %s.abc" % name)
                out = os.path.join(self.dir, name + ".klmesh")
                self.run_tool(source, out)
                summary = pf.read_klmesh(out)
                self.assertEqual(written_triangles(summary), expected_triangles(load_json(name)))
                info = self.run_tool(out, "-info")
                self.assertIn("Number of frames: %d" % len(summary["frames"]), info)

    def test_animated_archive_frames_and_first_frame(self):
        doc = load_json("polymesh_anim")
        times = [t for o in doc["objects"] if o["sampleTimes"] for t in o["sampleTimes"]]
        frames = round(max(times) * 24) - round(min(times) * 24) + 1
        self.copy("polymesh_anim")
        self.run_tool("polymesh_anim.abc")
        summary = pf.read_klmesh(os.path.join(self.dir, "polymesh_anim.klmesh"))
        self.assertEqual(len(summary["frames"]), frames)
        if min(times) == 0:
            self.assertEqual(written_triangles(summary, 0), expected_triangles(doc, 0))

    def test_hdf5_archives_are_refused_with_the_reason(self):
        self.copy("hdf5_cube")
        for args in (["hdf5_cube.abc"], ["hdf5_cube.abc", "-info"]):
            with self.subTest(args=args):
                out = self.run_tool(*args, expect=256 - 4)
                self.assertIn("Cannot open .abc file", out)
                self.assertIn("HDF5", out)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "hdf5_cube.klmesh")))

    def test_damaged_archives_end_with_an_error_or_convert(self):
        folder = os.path.join(DATA, "from-alembic-tests")
        names = sorted(n for n in os.listdir(folder) if n.endswith(".abc"))[:40] if os.path.isdir(folder) else []
        for n in names:
            with self.subTest(name=n):
                shutil.copy(os.path.join(folder, n), os.path.join(self.dir, "in.abc"))
                p = subprocess.run([pf.PLY2KLMESH, "in.abc", "out.klmesh"], cwd=self.dir, capture_output=True,
                                   timeout=120)
                self.assertIn(p.returncode, (0, 256 - 2, 256 - 3, 256 - 4, 256 - 5, 256 - 6), p.stderr)
                if p.returncode == 0:
                    pf.read_klmesh(os.path.join(self.dir, "out.klmesh"))
                elif os.path.exists(os.path.join(self.dir, "out.klmesh")):
                    os.remove(os.path.join(self.dir, "out.klmesh"))


if __name__ == "__main__":
    unittest.main()
