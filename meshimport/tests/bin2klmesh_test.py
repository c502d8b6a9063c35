"""ply2klmesh on particle-fluid .bin meshes: files written here from the byte layout, and real
meshes of Debian's libcgal-demo turned into .bin; read back with the independent .klmesh reader."""

import collections
import os
import random
import shutil
import struct
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bin_fixtures as bf  # noqa: E402
import ply_fixtures as pf  # noqa: E402


def random_mesh(seed, nv=200, nf=600):
    rnd = random.Random(seed)
    vertices = [tuple(bf.f32(rnd.uniform(-4, 4)) for _ in range(3)) for _ in range(nv)]
    faces = []
    while len(faces) < nf:
        tri = rnd.sample(range(nv), 3)
        faces.append(tuple(tri))
    return vertices, faces


def unpack(ch, fmt="f"):
    return struct.unpack("<%d%s" % (ch.size // 4, fmt), ch.data)


def triples(values):
    return [tuple(values[i:i + 3]) for i in range(0, len(values), 3)]


def mesh_pieces(summary):
    return [chs for _box, chs in pf.pieces(summary)]


def corner_values(chs, cid):
    """Per triangle the three corner values of a per-vertex channel (through channel 1) or of
    a channel with its own index triples."""
    ch = chs[cid]
    values = triples(unpack(ch))
    index = triples(unpack(chs[ch.dep], "i"))
    return [tuple(values[i] for i in t) for t in index]


def area_weighted_normals(vertices, faces):
    v = np.asarray(vertices, dtype=np.float64)
    f = np.asarray(faces, dtype=np.int64)
    n = np.cross(v[f[:, 1]] - v[f[:, 0]], v[f[:, 2]] - v[f[:, 0]])
    sums = np.zeros_like(v)
    for c in range(3):
        np.add.at(sums, f[:, c], n)
    length = np.linalg.norm(sums, axis=1)
    length[length == 0] = 1
    return sums / length[:, None]


class BinConverter(pf.ConverterTest):
    prefix = "bin2klmesh_"

    def summary(self, name="m.klmesh"):
        return pf.read_klmesh(self.path(name))

    def test_triangles_normals_uvs_and_velocities(self):
        vertices, faces = random_mesh(5)
        rnd = random.Random(9)
        uvws = [tuple(bf.f32(rnd.random()) for _ in range(3)) for _ in vertices]
        velocities = [tuple(bf.f32(rnd.uniform(-48, 48)) for _ in range(3)) for _ in vertices]
        self.write("m.bin", bf.mesh_bin(vertices, faces, uvws, velocities))
        self.convert("m.bin", "-mapChannel", "3", "-fps", "12", "-facesPerVoxel", "100")
        summary = self.summary()
        pieces = mesh_pieces(summary)
        self.assertGreater(len(pieces), 2)
        got = collections.Counter()
        for chs in pieces:
            self.assertIn(4, chs)
            self.assertEqual(chs[4].dep, 1)
            self.assertNotIn(1001, chs)
            corners = corner_values(chs, 0)
            uv = corner_values(chs, 1003)
            vel = corner_values(chs, 7)
            for t, u, w in zip(corners, uv, vel):
                got[(t, u, w)] += 1
        expected = collections.Counter()
        for f in faces:
            expected[(tuple(vertices[i] for i in f), tuple(uvws[i] for i in f),
                      tuple(tuple(bf.f32(c / np.float32(12)) for c in velocities[i]) for i in f))] += 1
        self.assertEqual(got, expected)

    def test_uv_words_skipped_and_several_mesh_chunks(self):
        a = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]
        b = [(5.0, 5.0, 5.0), (6.0, 5.0, 5.0), (5.0, 6.0, 5.0)]
        data = bf.bin_bytes(bf.mesh_chunk(a, []), bf.mesh_chunk(b, [(0, 1, 2), (3, 4, 5)]),
                            bf.uv_chunk([(0.5, 0.25, 0.0)] * 6, k=3))
        self.write("m.bin", data)
        self.convert("m.bin")
        (chs,) = mesh_pieces(self.summary())
        tris = sorted(corner_values(chs, 0))
        self.assertEqual(tris, sorted([tuple(a), tuple(b)]))
        self.assertEqual(set(unpack(chs[1001])), {0.5, 0.25, 0.0})

    def test_the_three_errors_and_bad_files(self):
        mesh = bf.mesh_chunk([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 1, 2)])
        cases = [
            ("version 3", bf.bin_bytes(mesh, version=3), "Unsupported version: 3"),
            ("first word 0", bf.bin_bytes(mesh, file_id=0), "Wrong ID code: 0"),
            ("no end mark", bf.bin_bytes(mesh, end=False), "The file ends before its end chunk"),
            ("unknown chunk", bf.bin_bytes(struct.pack("<I", 0x12345678)), "Unknown chunk ID: 12345678"),
            ("empty file", b"", "Wrong ID code: 0"),
            ("index past the vertices", bf.bin_bytes(bf.mesh_chunk([(0, 0, 0)] * 3, [(0, 1, 3)])),
             "Face 0 uses vertex 3 of 3"),
            ("negative index", bf.bin_bytes(bf.mesh_chunk([(0, 0, 0)] * 3, [(0, -1, 2)])), "uses vertex -1"),
            ("huge vertex count", bf.bin_bytes(struct.pack("<Ii", bf.MESH, 0x7fffffff)), "more than the file holds"),
            ("negative vertex count", bf.bin_bytes(struct.pack("<Ii", bf.MESH, -5)), "negative vertex count (-5)"),
            ("negative face count", bf.bin_bytes(struct.pack("<Iii", bf.MESH, 0, -5)), "negative face count (-5)"),
            ("huge face count", bf.bin_bytes(struct.pack("<Iii", bf.MESH, 0, 0x40000000)), "claims 1073741824 faces"),
            ("huge uv words", bf.bin_bytes(mesh, struct.pack("<Ii", bf.UV, 0x7fffffff)), "longer than the file"),
            ("velocity chunk cut short", bf.bin_bytes(mesh, struct.pack("<I", bf.VELOCITY) + b"\0" * 20, end=False),
             "longer than the file"),
            # Chunks that disagree: the UVs or velocities would be dropped.
            ("two uv chunks", bf.bin_bytes(mesh, bf.uv_chunk([(0, 0, 0)] * 3), bf.uv_chunk([(1, 1, 0)] * 3)),
             "The file has a second UV chunk"),
            ("two velocity chunks",
             bf.bin_bytes(mesh, bf.velocity_chunk([(1, 0, 0)] * 3), bf.velocity_chunk([(0, 1, 0)] * 3)),
             "The file has a second velocity chunk"),
            ("uvs of the first mesh chunk only",
             bf.bin_bytes(mesh, bf.uv_chunk([(0, 0, 0)] * 3), mesh), "3 texture vertices in \"uv\" for 6 vertices"),
            ("velocities of the first mesh chunk only",
             bf.bin_bytes(mesh, bf.velocity_chunk([(1, 0, 0)] * 3), mesh), "3 velocities for 6 vertices"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                self.write("bad.bin", data)
                out = self.convert("bad.bin", expect=2)
                self.assertIn(message, out)
                self.assertEqual(out.count(message), 1, out)
                # In the user's words: no function names.
                self.assertNotIn("KUtils::", out)
                self.assertFalse(os.path.exists(self.path("bad.klmesh")))
        # Cut anywhere, a good file is an error with a message, never a crash.
        good = bf.mesh_bin(*random_mesh(3, 20, 30), uvws=[(0, 0, 0)] * 20, velocities=[(1, 1, 1)] * 20)
        for cut in range(0, len(good), 37):
            with self.subTest(cut=cut):
                self.write("cut.bin", good[:cut])
                out = self.convert("cut.bin", expect=2)
                self.assertIn("error: ", out)
                self.assertNotIn("KUtils::", out)

    def test_options_change_what_is_written(self):
        vertices, faces = random_mesh(8, 400, 1500)
        velocities = [(24.0, 0.0, 0.0)] * len(vertices)
        self.write("m.bin", bf.mesh_bin(vertices, faces, velocities=velocities))

        def first_piece(*args):
            self.convert("m.bin", "-facesPerVoxel", "100000", *args)
            s = self.summary()
            return mesh_pieces(s)[0], pf.channel_map(s["voxels"][-1][3])

        base, preview = first_piece()
        self.assertLessEqual(preview[1].count, 9973)
        _m, small = first_piece("-previewFaces", "200")
        self.assertLessEqual(small[1].count, 200)
        self.assertGreater(small[1].count, 100)
        _m, sampled = first_piece("-previewFaces", "200", "-previewType", "face_sampling")
        self.assertEqual(sampled[1].count, 200)
        self.assertNotEqual(sampled[0].data, small[0].data)
        for kind in ("clustering", "edge_collapse", "combined"):
            _m, p = first_piece("-previewFaces", "300", "-previewType", kind)
            self.assertLessEqual(p[1].count, 1499 if kind == "clustering" else 300, kind)
            self.assertGreater(p[1].count, 0, kind)
        angled, _p = first_piece("-smoothAngle", "30")
        self.assertIn(5, angled)
        self.assertEqual(angled[4].dep, 5)
        self.assertEqual(base[4].dep, 1)
        flipped, _p = first_piece("-flipYZ")
        self.assertEqual(sorted(t[0] for t in corner_values(flipped, 0)),
                         sorted((bf.f32(t[0][0]), bf.f32(t[0][2]), bf.f32(-t[0][1]))
                                for t in corner_values(base, 0)))
        reversed_, _p = first_piece("-flipFaceNormals")
        self.assertEqual(sorted(corner_values(reversed_, 0)),
                         sorted((t[2], t[1], t[0]) for t in corner_values(base, 0)))
        # The file has no normals; those smoothed from the reversed triangles point the
        # other way. Vertex-normal flips act on read normals, before smoothing, so they
        # leave a .bin alone.
        def normal_at(chs):
            out = {}
            for tri, norms in zip(corner_values(chs, 0), corner_values(chs, 4)):
                out.update(zip(tri, norms))
            return out

        base_normals = normal_at(base)
        flipped_normals = normal_at(reversed_)
        self.assertEqual(flipped_normals.keys(), base_normals.keys())
        for p, n in base_normals.items():
            self.assertTrue(np.allclose(flipped_normals[p], [-c for c in n], atol=1e-5), p)
        normals_flipped, _p = first_piece("-flipVertexNormals")
        self.assertEqual(normal_at(normals_flipped), base_normals)
        moved, _p = first_piece("-velocityOffset", "-0.25")
        # 24 units per second at 24 frames per second is 1 per frame; a quarter back.
        self.assertEqual(sorted(t[0][0] for t in corner_values(moved, 0)),
                         sorted(bf.f32(t[0][0] - 0.25) for t in corner_values(base, 0)))

    def test_preview_is_the_same_with_any_thread_count(self):
        vertices, faces = bf.cgal_mesh("bunny00.off")
        self.write("bunny.bin", bf.mesh_bin(vertices, faces))
        blobs = []
        for threads in ("1", "2", "8"):
            os.makedirs(self.path(threads))
            shutil.copy(self.path("bunny.bin"), self.path(threads, "bunny.bin"))
            env = dict(os.environ, KELO_NUM_THREADS=threads)
            self.convert("bunny.bin", "out.klmesh", env=env, cwd=self.path(threads))
            with open(self.path(threads, "out.klmesh"), "rb") as f:
                blobs.append(f.read())
        self.assertEqual(blobs[0], blobs[1])
        self.assertEqual(blobs[0], blobs[2])

    def test_real_meshes_convert_with_area_weighted_normals(self):
        for name in ("bunny00.off", "armadillo.off"):
            with self.subTest(name):
                vertices, faces = bf.cgal_mesh(name)
                vertices = [tuple(bf.f32(c) for c in v) for v in vertices]
                self.write("m.bin", bf.mesh_bin(vertices, faces))
                self.convert("m.bin", "-facesPerVoxel", "20000")
                summary = self.summary()
                expected_normals = area_weighted_normals(vertices, faces)
                by_position = collections.defaultdict(list)
                for i, v in enumerate(vertices):
                    by_position[v].append(i)
                got = collections.Counter()
                worst = 0.0
                for chs in mesh_pieces(summary):
                    for tri, norms in zip(corner_values(chs, 0), corner_values(chs, 4)):
                        got[tri] += 1
                        for p, n in zip(tri, norms):
                            same = by_position[p]
                            if len(same) == 1:
                                worst = max(worst, float(np.abs(np.asarray(n) - expected_normals[same[0]]).max()))
                expected = collections.Counter(tuple(vertices[i] for i in f) for f in faces)
                self.assertEqual(got, expected)
                self.assertLess(worst, 1e-4)
                preview = pf.channel_map(summary["voxels"][-1][3])
                self.assertLessEqual(preview[1].count, 9973)
                self.assertGreater(preview[1].count, 9973 // 2)


if __name__ == "__main__":
    unittest.main()
