"""ply2klmesh -pointSize: the point-cloud levels written with each mesh piece, checked with numpy
against the piece's own triangles, UVs, normals and materials."""

import math
import os
import struct
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ply_fixtures as pf  # noqa: E402

sys.path.insert(0, os.path.join(os.environ.get("KELO_SOURCE_DIR", "."), "meshfile", "tests"))
import sphere_oracle as so  # noqa: E402

DISK = np.dtype([("n", "<f4", 3), ("p", "<f4", 3), ("r", "<f4"), ("face", "<i4")])


def wavy_obj(n=12):
    lines = []
    for j in range(n + 1):
        for i in range(n + 1):
            lines.append("v %g %g %g" % (i * 0.25, j * 0.25, math.sin(i * 0.7) * 0.3))
            lines.append("vt %g %g" % (i / n, j / n))
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i + 1
            lines.append("usemtl %s" % ("left" if i < n // 2 else "right"))
            lines.append("f %d/%d %d/%d %d/%d %d/%d" % (a, a, a + 1, a + 1, a + n + 2, a + n + 2, a + n + 1, a + n + 1))
    return "\n".join(lines) + "\n"


class PointSize(pf.ConverterTest):
    prefix = "point_size_"

    def test_levels_disks_maps_normals_and_materials(self):
        self.write("w.obj", wavy_obj())
        self.convert("w.obj", "-pointSize", "0.2", "-smoothNormals", "-facesPerVoxel", "100000")
        summary = pf.read_klmesh(self.path("w.klmesh"))
        (chs,) = [c for _b, c in pf.pieces(summary)]
        v = np.array(pf.floats(chs[0]), dtype=np.float64).reshape(-1, 3)
        f = np.array(pf.ints(chs[1])).reshape(-1, 3)
        # The root cube: side = largest extent + 1, centred on the bounds.
        lo, hi = v[f.ravel()].min(axis=0), v[f.ravel()].max(axis=0)
        side = np.float32(np.float32((hi - lo).max()) + np.float32(1))
        levels, m = 1, side
        while np.float32(0.2) <= m and levels < 8:
            m, levels = np.float32(m * np.float32(0.5)), levels + 1
        table = np.frombuffer(chs[10].data, dtype=[("area", "<f4"), ("cube", "<f4", 6)])
        self.assertEqual(len(table), levels)
        cube_lo = table["cube"][0][:3].astype(np.float64)
        uv = np.array(pf.floats(chs[1001]), dtype=np.float64).reshape(-1, 3)
        uvf = np.array(pf.ints(chs[chs[1001].dep])).reshape(-1, 3)
        normals = np.array(pf.floats(chs[4]), dtype=np.float64).reshape(-1, 3)
        nf = np.array(pf.ints(chs[chs[4].dep])).reshape(-1, 3)
        info = np.array(pf.ints(chs[6])).reshape(-1, 3)
        span = 2  # map channels 1000 (absent, empty records) and 1001
        for level in range(levels):
            disks = np.frombuffer(chs[100 + level].data, dtype=DISK)
            cell = float(side) / 2 ** (levels - 1 - level)
            radius = np.float32(np.float32(cell) * np.float32(0.8660254))
            np.testing.assert_allclose(disks["r"], radius, rtol=1e-6)
            self.assertAlmostEqual(float(table["area"][level]), float(np.float32(3.141592) * radius * radius),
                                   delta=1e-5 * float(radius * radius))
            self.assertGreater(len(disks), 0)
            tri = v[f[disks["face"]]]
            p = disks["p"].astype(np.float64)
            # The disk lies inside the root cube and on its source triangle, which therefore
            # touches the disk's cell.
            self.assertTrue(np.all((p >= cube_lo - 1e-4) & (p <= cube_lo + float(side) + 1e-4)))
            e1, e2, d = tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0], p - tri[:, 0]
            g = np.stack([np.einsum("ij,ij->i", e1, e1), np.einsum("ij,ij->i", e1, e2),
                          np.einsum("ij,ij->i", e2, e2)], 1)
            b1 = np.einsum("ij,ij->i", d, e1)
            b2 = np.einsum("ij,ij->i", d, e2)
            det = g[:, 0] * g[:, 2] - g[:, 1] ** 2
            s = (g[:, 2] * b1 - g[:, 1] * b2) / det
            t = (g[:, 0] * b2 - g[:, 1] * b1) / det
            bary = np.stack([1 - s - t, s, t], 1)
            self.assertTrue(np.all(bary > -1e-4))
            np.testing.assert_allclose(np.einsum("ij,ijk->ik", bary, tri), p, atol=1e-4)
            normal = np.cross(e1, e2)
            normal /= np.linalg.norm(normal, axis=1)[:, None]
            np.testing.assert_allclose(disks["n"], normal, atol=1e-5)
            # Map records: matrix columns then offset; they give each corner its UV.
            self.assertEqual(chs[3000 + level * span].count, 0)
            rec = np.frombuffer(chs[3000 + level * span + 1].data, dtype="<f4").reshape(-1, 12).astype(np.float64)
            mat = rec[:, :9].reshape(-1, 3, 3).transpose(0, 2, 1)
            for c in range(3):
                got = np.einsum("ijk,ik->ij", mat, tri[:, c]) + rec[:, 9:]
                np.testing.assert_allclose(got[:, :2], uv[uvf[disks["face"], c]][:, :2], atol=1e-4)
            # Shading normals: the vertex normals interpolated at the disk's position.
            shading = np.frombuffer(chs[200 + level].data, dtype="<f4").reshape(-1, 3)
            want = np.einsum("ij,ijk->ik", bary, normals[nf[disks["face"]]])
            np.testing.assert_allclose(shading, want, atol=1e-4)
            materials = np.frombuffer(chs[300 + level].data, dtype="<i4")
            np.testing.assert_array_equal(materials, info[disks["face"], 2])
        listing = self.convert("w.klmesh", "-info")
        self.assertIn("Vertices", listing)

    def test_far_voxel_answers_rays_from_its_level(self):
        """Read back far away, the piece loads the level that its detail value asks for and
        answers rays from that level's disks: nearest disk and polar coordinates on it, as
        numpy finds them, through intersectRay and through packets."""
        self.write("w.obj", wavy_obj())
        self.convert("w.obj", "-pointSize", "0.1", "-facesPerVoxel", "100000")
        summary = pf.read_klmesh(self.path("w.klmesh"))
        (index,) = [i for i, (fr, fl, _b, _c) in enumerate(summary["voxels"]) if fr == 0 and fl == 1]
        chs = pf.channel_map(summary["voxels"][index][3])
        table = np.frombuffer(chs[10].data, dtype=[("area", "<f4"), ("cube", "<f4", 6)])
        levels = len(table)
        self.assertGreaterEqual(levels, 4)
        rng = np.random.default_rng(9)
        origins, directions = so.random_rays(rng, 300, 1.5)
        origins += np.array([1.5, 1.5, 0.0])
        with open(self.path("rays.bin"), "wb") as f:
            f.write(so.ray_bytes(origins, directions))
        # Below a quarter of level 0's area the mesh is loaded; else the first level whose
        # smallest area exceeds the detail, or the last.
        details = [0.2 * table["area"][0]] + [
            0.5 * (table["area"][k - 1] + table["area"][k]) if k else 0.5 * table["area"][0] for k in range(levels)]
        details.append(10.0 * table["area"][-1])
        expected_levels = [-1] + list(range(levels)) + [levels - 1]
        for detail, level in zip(details, expected_levels):
            with self.subTest(level=level):
                so.run_probe(["voxel", "w.klmesh", str(index), repr(float(detail)), "rays.bin", "hits.bin"],
                             self.dir)
                with open(self.path("hits.bin"), "rb") as f:
                    raw = f.read()
                mode, chosen, count = struct.unpack_from("<3i", raw)
                self.assertEqual(chosen, level)
                self.assertEqual(mode, 1 if level >= 0 else 0)
                hits = np.frombuffer(raw, dtype=so.VOXEL_HIT, offset=12)
                single, packet = hits[:len(origins)], hits[len(origins):]
                if level < 0:
                    self.assertFalse(single["hit"].any())
                    continue
                disks = np.frombuffer(chs[100 + level].data, dtype=DISK)
                self.assertEqual(count, len(disks))
                np.testing.assert_array_equal(single, packet)
                found = 0
                for i in range(len(origins)):
                    d64 = directions[i].astype(np.float64)
                    tmin = float(np.float32(disks["r"][0] / np.linalg.norm(d64)))
                    e, t = so.nearest_hit(origins[i], directions[i], so.DISK, disks["p"], disks["r"], disks["n"],
                                          tmin=tmin)
                    if e < 0:
                        self.assertEqual(single["hit"][i], 0, "ray %d" % i)
                        continue
                    found += 1
                    self.assertEqual(single["hit"][i], 1, "ray %d" % i)
                    self.assertAlmostEqual(float(single["t"][i]), t, delta=1e-4 * max(1.0, t))
                    if single["disk"][i] != e:
                        continue  # overlapping disks met at one distance
                    angle, dist, side = so.polar(disks["p"][e], disks["n"][e], origins[i] + t * d64)
                    self.assertAlmostEqual(float(single["distance"][i]), dist, delta=1e-4)
                    self.assertAlmostEqual(float(single["side"][i]), side)
                    if dist > 1e-3:
                        self.assertAlmostEqual(float(single["angle"][i]), angle, delta=1e-3)
                self.assertGreater(found, 30)


if __name__ == "__main__":
    unittest.main()
