"""Sphere trees against a numpy brute force: nearest hits of random rays over spheres,
points facing the ray and oriented disks (one system each and all together), built on the
calling thread and on build threads."""

import os
import struct
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sphere_oracle as so  # noqa: E402


def scene_bytes(systems, origins, directions):
    out = [struct.pack("<i", len(systems))]
    for kind, base, centres, radii, normals in systems:
        out.append(struct.pack("<iii", kind, base, len(centres)))
        rec = np.zeros((len(centres), 7), dtype="<f4")
        rec[:, :3], rec[:, 3], rec[:, 4:] = centres, radii, normals
        out.append(rec.tobytes())
    out.append(so.ray_bytes(origins, directions))
    return b"".join(out)


def random_system(rng, kind, n, spread):
    centres = rng.uniform(-spread, spread, (n, 3)).astype(np.float32)
    radii = rng.uniform(0.05, 0.5, n).astype(np.float32)
    normals = rng.normal(size=(n, 3))
    normals = (normals / np.linalg.norm(normals, axis=1)[:, None]).astype(np.float32)
    return centres, radii, normals


class SphereTreeOracle(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="sphere_tree_")
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def shoot(self, systems, origins, directions, threads):
        with open(os.path.join(self.dir, "in.bin"), "wb") as f:
            f.write(scene_bytes(systems, origins, directions))
        so.run_probe(["tree", "in.bin", "out.bin"] + (["threads"] if threads else []), self.dir)
        return np.fromfile(os.path.join(self.dir, "out.bin"), dtype=so.TREE_HIT)

    def test_nearest_hits_agree_with_numpy(self):
        rng = np.random.default_rng(5)
        spread = 10.0
        for kinds in ([so.SPHERE], [so.POINT], [so.DISK], [so.SPHERE, so.POINT, so.DISK]):
            systems = []
            for k, kind in enumerate(kinds):
                c, r, n = random_system(rng, kind, 2500, spread)
                systems.append((kind, 2500 * k if len(kinds) > 1 else -1, c, r, n))
            origins, directions = so.random_rays(rng, 1500, spread)
            for threads in (False, True):
                with self.subTest(kinds=kinds, threads=threads):
                    got = self.shoot(systems, origins, directions, threads)
                    self.assertEqual(len(got), len(origins))
                    hits = 0
                    for i in range(len(origins)):
                        best = (-1, -1, np.inf)
                        for s, (kind, _b, c, r, n) in enumerate(systems):
                            e, t = so.nearest_hit(origins[i], directions[i], kind, c, r, n)
                            if t < best[2]:
                                best = (s, e, t)
                        if best[0] < 0:
                            self.assertEqual(got["hit"][i], 0, "ray %d" % i)
                            continue
                        hits += 1
                        self.assertNotEqual(got["hit"][i], 0, "ray %d misses %s" % (i, best))
                        self.assertAlmostEqual(float(got["t"][i]), best[2], delta=1e-4 * max(1.0, best[2]))
                        if (got["user"][i], got["element"][i]) != (best[0], best[1]):
                            continue  # a tie
                        kind, base = systems[best[0]][0], systems[best[0]][1]
                        self.assertEqual(got["hit"][i], 2 if kind == so.POINT else 1)
                        self.assertEqual(got["primitive"][i], best[1] + (base if base >= 0 else 0))
                        if kind == so.DISK:
                            np.testing.assert_allclose(got["normal"][i], systems[best[0]][4][best[1]], atol=1e-6)
                        elif kind == so.POINT:
                            np.testing.assert_allclose(got["normal"][i], -directions[i], atol=1e-6)
                        else:
                            p = origins[i] + best[2] * directions[i].astype(np.float64)
                            np.testing.assert_allclose(got["normal"][i], p - systems[best[0]][2][best[1]],
                                                       atol=1e-3)
                    self.assertGreater(hits, 300)


if __name__ == "__main__":
    unittest.main()
