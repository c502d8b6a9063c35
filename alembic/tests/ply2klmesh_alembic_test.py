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
    out = []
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
            # UV sets are taken in the order of their names.
            first = min(geom["uvSets"], key=lambda u: u["name"])
            u = first["samples"][0]
            values = u["values"]
            uv = [values[i] for i in u["indices"]] if u.get("indices") is not None else values
            if first["scope"] in ("vertex", "varying"):
                uv = [uv[i] for i in s_indices(geom, sample)]
        start = 0
        for n in s["faceCounts"]:
            for k in range(1, n - 1):
                c = [start + n - 1, start + n - 1 - k, start + n - 2 - k]
                bits = 2 | (1 if k == 1 else 0) | (4 if k + 2 == n else 0)
                corners = tuple(tuple(float(x) for x in pts[s["faceIndices"][i]]) for i in c)
                uvs = tuple(tuple(float(x) for x in uv[i]) for i in c) if uv else None
                out.append((corners, uvs, bits))
            start += n
    return out


def unpack(ch, fmt="f"):
    return struct.unpack("<%d%s" % (ch.size // 4, fmt), ch.data)


def triples(values):
    return [tuple(values[i:i + 3]) for i in range(0, len(values), 3)]


def motion_transform(chs, k=0):
    """Element k of channel 47 as (3x3 matrix by columns, offset); identity without it."""
    if 47 not in chs:
        return np.identity(3), np.zeros(3)
    rec = chs[47].data[64 * k:64 * k + 64]
    m = np.array(struct.unpack("<9f", rec[:36]), dtype=np.float64).reshape(3, 3).T
    return m, np.array(struct.unpack("<3d", rec[40:64]))


def world_points(chs, channel=0):
    m, off = motion_transform(chs)
    pts = np.array(unpack(chs[channel]), dtype=np.float32).reshape(-1, 3).astype(np.float64)
    return [tuple(p) for p in (pts @ m.T + off).astype(np.float32)]


def written_triangles(summary, frame=0):
    out = []
    for f, flags, _box, chs in summary["voxels"]:
        if f != frame or flags != 1:
            continue
        chs = pf.channel_map(chs)
        pos = world_points(chs)
        faces = triples(unpack(chs[1], "i"))
        bits = [t[1] for t in triples(unpack(chs[6], "i"))] if 6 in chs else [7] * len(faces)
        uv = uvf = None
        if 1000 in chs:
            uv = triples(unpack(chs[1000]))
            uvf = triples(unpack(chs[chs[1000].dep], "i"))
        for t, tri in enumerate(faces):
            corners = tuple(tuple(x for x in pos[i]) for i in tri)
            uvs = tuple(tuple(x for x in uv[i][:2]) for i in uvf[t]) if uv else None
            out.append((corners, uvs, bits[t]))
    return out


def assert_same_triangles(test, written, expected, tolerance=2e-4):
    """Every expected triangle matches one written triangle with the same edge bits and
    corners (and UVs) within the tolerance, relative to the coordinates' size."""
    test.assertEqual(len(written), len(expected))
    left = list(written)
    for corners, uvs, bits in expected:
        want = np.concatenate([np.ravel(corners), np.ravel(uvs or ())])
        for k, (c2, u2, b2) in enumerate(left):
            # Map channel 1000 of a mesh without UV sets is its first colour set.
            have = np.concatenate([np.ravel(c2), np.ravel(u2 if uvs else ())])
            if b2 == bits and len(have) == len(want) and np.allclose(have, want, rtol=tolerance,
                                                                             atol=tolerance):
                del left[k]
                break
        else:
            test.fail("no written triangle matches %r (bits %d)" % (corners, bits))


class AlembicConversion(pf.ConverterTest):
    prefix = "abc2klmesh_"
    # The converter's output with its exit code checked (the name stays free for the
    # conversions below).
    run_tool = pf.ConverterTest.convert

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
                assert_same_triangles(self, written_triangles(summary), expected_triangles(load_json(name)))
                info = self.run_tool(out, "-info")
                self.assertIn("Number of frames: %d" % len(summary["frames"]), info)

    def test_animated_archive_frames_and_first_frame(self):
        doc = load_json("polymesh_anim")
        times = [t for o in doc["objects"] if o["sampleTimes"] for t in o["sampleTimes"]]
        frames = int(np.floor((max(times) - min(times)) * 24 + 0.5)) + 1
        self.copy("polymesh_anim")
        self.run_tool("polymesh_anim.abc")
        summary = pf.read_klmesh(os.path.join(self.dir, "polymesh_anim.klmesh"))
        self.assertEqual(len(summary["frames"]), frames)
        if min(times) == 0:
            assert_same_triangles(self, written_triangles(summary, 0), expected_triangles(doc, 0))

    def converted_voxels(self, name, *args):
        """The mesh voxels of the one output that the run writes, as channel maps."""
        self.copy(name)
        self.run_tool(name + ".abc", *args)
        outputs = [n for n in os.listdir(self.dir) if n.endswith(".klmesh")]
        self.assertEqual(len(outputs), 1, outputs)
        summary = pf.read_klmesh(os.path.join(self.dir, outputs[0]))
        return outputs[0], [pf.channel_map(chs) for _f, flags, _b, chs in summary["voxels"] if flags == 1]

    def test_positions_blend_in_float32_between_samples(self):
        # Frame 3 at 48 fps is 1/16 s, half way between the wave's samples at 1/24 and 2/24 s.
        doc = load_json("polymesh_anim")
        wave = next(o for o in doc["objects"] if o["fullName"] == "/anim_xf/wave")["geometry"]["samples"]
        name, voxels = self.converted_voxels("polymesh_anim", "-fps", "48", "-frame", "3")
        self.assertIn("0003", name)
        chs = next(c for c in voxels if c[0].count == 9)
        f = (1 / 16 - 1 / 24) / (1 / 24)
        a, b = (np.array(wave[i]["positions"], dtype=np.float32) for i in (0, 1))
        want = a * np.float32(1 - f) + b * np.float32(f)
        have = np.array(unpack(chs[0]), dtype=np.float32).reshape(-1, 3)
        np.testing.assert_allclose(np.sort(have, axis=0), np.sort(want, axis=0), rtol=0, atol=1e-6)
        # Channel 7: the stored velocities (blended alike) times the step of one frame.
        va, vb = (np.array(wave[i]["velocities"], dtype=np.float32) for i in (0, 1))
        vel = (va * np.float32(1 - f) + vb * np.float32(f)) * np.float32(1 / 48)
        np.testing.assert_allclose(np.sort(np.array(unpack(chs[7])).reshape(-1, 3), axis=0), np.sort(vel, axis=0),
                                   rtol=1e-5, atol=1e-7)

    def test_changing_topology_is_never_blended(self):
        doc = load_json("polymesh_hetero")
        morph = doc["objects"][1]["geometry"]["samples"]
        # 0.25 s lies between the samples at 0 and 0.5 s: the one at 0 alone.
        _name, voxels = self.converted_voxels("polymesh_hetero", "-fps", "4", "-frame", "1")
        have = np.array(unpack(voxels[0][0])).reshape(-1, 3)
        want = np.array(morph[0]["positions"], dtype=np.float32)
        np.testing.assert_array_equal(np.sort(have, axis=0), np.sort(want, axis=0))
        self.assertNotIn(7, voxels[0])

    def test_object_id_and_user_attributes(self):
        _name, voxels = self.converted_voxels("arbgeom")
        chs = voxels[0]
        self.assertEqual(unpack(chs[9], "i"), (42,))
        text = chs[13].data.rstrip(b"\0").decode("utf-8")
        self.assertEqual(text, 'weight=0;tint=1,0,0;label=crate ü-42 "A";')
        # Colour sets with one value per point hang on the mesh's faces.
        self.assertEqual(chs[1002].dep, 1)
        info = self.run_tool("arbgeom.klmesh", "-info")
        for set_name in ("uv", "rgb", "windDir", "r_keloObjectID; g_keloUserScalar_weight; "):
            self.assertIn(set_name, info)

    def test_one_frame_per_file_and_frame_range(self):
        self.copy("polymesh_anim")
        self.run_tool("polymesh_anim.abc", "-oneFramePerFile")
        outputs = sorted(n for n in os.listdir(self.dir) if n.endswith(".klmesh"))
        self.assertEqual(len(outputs), 6, outputs)
        out = self.run_tool("polymesh_anim.abc", "-frame", "6", expect=256 - 5)
        self.assertIn("out of range", out)
        info = self.run_tool("polymesh_anim.abc", "-info")
        self.assertIn("Number of frames: 6", info)

    def test_info_describes_what_the_same_options_write(self):
        # The listing of the archive against the listing of the file the conversion wrote.
        keys = ("Number of frames", "Total number of triangles", "Preview triangles", "Total number of hairs",
                "Preview hairs")

        def figures(text):
            return sorted(line.strip() for line in text.splitlines() if line.strip().startswith(keys))

        for name, args in (("polymesh_anim", ["-fps", "48"]), ("subd", ["-subdivisionLevel", "0"]),
                           ("polymesh_static", ["-subdivideAllMeshes"]), ("curves", ["-previewHairs", "2"])):
            with self.subTest(name=name, args=args):
                self.copy(name)
                listed = figures(self.run_tool(name + ".abc", "-info", *args))
                self.run_tool(name + ".abc", "out.klmesh", *args)
                written = figures(self.run_tool("out.klmesh", "-info"))
                self.assertTrue(listed)
                self.assertEqual(listed, written)
                os.remove(os.path.join(self.dir, "out.klmesh"))

    def test_hdf5_archives_are_refused_with_the_reason(self):
        self.copy("hdf5_cube")
        for name in ("prman_cube", "prman_xforms"):
            shutil.copy(os.path.join(DATA, "from-alembic-tests", name + ".abc"), self.dir)
        for name in ("hdf5_cube", "prman_cube", "prman_xforms"):
            for args, code, message in (([name + ".abc"], -4, "Cannot open .abc file"),
                                        ([name + ".abc", "-info"], -3, "Could not initialize")):
                with self.subTest(args=args):
                    out = self.run_tool(*args, expect=256 + code)
                    self.assertIn(message, out)
                    self.assertIn("HDF5", out)
            self.assertFalse(os.path.exists(os.path.join(self.dir, name + ".klmesh")))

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
