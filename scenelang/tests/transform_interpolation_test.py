"""Transform blending against a reference computed independently with numpy: QR
decomposition into rotation and scale-shear, quaternion slerp along the shortest arc,
linear blend of the scale-shear part."""

import math
import os
import subprocess
import tempfile
import unittest

import numpy as np

BUILD = os.environ.get("KELO_BUILD_DIR", "")
PROGRAM = os.path.join(BUILD, "tests", "scenelang_transform_interpolation_test")


def decompose(m):
    """m = q @ s with q a proper rotation and s upper triangular; None when singular."""
    if np.linalg.matrix_rank(m, tol=1e-12) < 3:
        return None
    q, s = np.linalg.qr(m)
    d = np.sign(np.diag(s))
    d[d == 0] = 1
    q, s = q * d, (s.T * d).T
    if np.linalg.det(m) < 0:
        q[:, 2] *= -1
        s[2, :] *= -1
    return q, s


def to_quaternion(r):
    """Unit quaternion (w, x, y, z) of a rotation matrix, standard convention."""
    w = math.sqrt(max(0.0, 1 + r[0, 0] + r[1, 1] + r[2, 2])) / 2
    x = math.sqrt(max(0.0, 1 + r[0, 0] - r[1, 1] - r[2, 2])) / 2
    y = math.sqrt(max(0.0, 1 - r[0, 0] + r[1, 1] - r[2, 2])) / 2
    z = math.sqrt(max(0.0, 1 - r[0, 0] - r[1, 1] + r[2, 2])) / 2
    x = math.copysign(x, r[2, 1] - r[1, 2])
    y = math.copysign(y, r[0, 2] - r[2, 0])
    z = math.copysign(z, r[1, 0] - r[0, 1])
    q = np.array([w, x, y, z])
    return q / np.linalg.norm(q)


def to_matrix(q):
    w, x, y, z = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ])


def slerp(a, b, t):
    d = float(np.dot(a, b))
    if d < 0:
        b, d = -b, -d
    if d > 1 - 1e-9:
        r = a + (b - a) * t
        return r / np.linalg.norm(r)
    theta = math.acos(min(1.0, d))
    return (math.sin((1 - t) * theta) * a + math.sin(t * theta) * b) / math.sin(theta)


def reference(a, b, t):
    if t < 1e-6:
        return a
    if t > 0.999999:
        return b
    da, db = decompose(a), decompose(b)
    if da is None or db is None:
        return (1 - t) * a + t * b
    r = to_matrix(slerp(to_quaternion(da[0]), to_quaternion(db[0]), t))
    return r @ ((1 - t) * da[1] + t * db[1])


def rotation_x(degrees):
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


def load_cases():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "cases.txt")
        env = dict(os.environ, KELO_TRANSFORM_DUMP=path)
        run = subprocess.run([PROGRAM, "--gtest_filter=TransformReference.*"], env=env, capture_output=True, text=True)
        if run.returncode != 0:
            raise AssertionError(run.stdout + run.stderr)
        cases = {}
        with open(path) as f:
            for line in f:
                fields = line.split()
                values = [float(v) for v in fields[2:]]
                # Files hold columns; numpy rows are the transposes.
                a, b, r = (np.array(values[9 * i:9 * i + 9]).reshape(3, 3).T for i in range(3))
                cases[fields[0]] = (float(fields[1]), a, b, r)
        return cases


class AgainstNumpy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(PROGRAM):
            raise AssertionError("test program not built: " + PROGRAM)
        cls.cases = load_cases()

    def test_required_cases_present(self):
        for name in ("rotx180", "rotx179.99", "rot179.9_oblique", "scale2", "mirrored_same", "mirrored_pair", "singular"):
            self.assertIn(name, self.cases)

    def test_matches_reference(self):
        for name, (t, a, b, r) in self.cases.items():
            if name == "rotx180":
                continue  # two shortest arcs; checked below
            # Near half a turn single precision leaves a little more noise.
            tolerance = 1e-4 if "179.9" in name else 3e-5
            with self.subTest(case=name):
                np.testing.assert_allclose(r, reference(a, b, t), atol=tolerance)

    def test_endpoints_exact(self):
        t, a, b, r = self.cases["near_start"]
        self.assertTrue(np.array_equal(r, a))
        t, a, b, r = self.cases["near_end"]
        self.assertTrue(np.array_equal(r, b))

    def test_half_turn_is_a_quarter_turn_about_x(self):
        _t, _a, _b, r = self.cases["rotx180"]
        self.assertTrue(np.allclose(r, rotation_x(90), atol=1e-6) or np.allclose(r, rotation_x(-90), atol=1e-6))

    def test_near_half_turn_follows_b(self):
        _t, _a, _b, r = self.cases["rotx179.99"]
        np.testing.assert_allclose(r, rotation_x(89.995), atol=2e-5)
        _t, _a, _b, r = self.cases["rotx179.99_t0.25"]
        np.testing.assert_allclose(r, rotation_x(179.99 / 4), atol=2e-5)

    def test_rotations_stay_rotations(self):
        for name, (_t, a, b, r) in self.cases.items():
            if name.startswith("rot"):
                with self.subTest(case=name):
                    np.testing.assert_allclose(r @ r.T, np.eye(3), atol=2e-6)

    def test_scale_and_mirror(self):
        np.testing.assert_allclose(self.cases["scale2"][3], 1.5 * np.eye(3), atol=1e-6)
        _t, a, _b, r = self.cases["mirrored_same"]
        np.testing.assert_allclose(r, a, atol=1e-6)
        self.assertLess(np.linalg.det(r), 0)
        self.assertLess(np.linalg.det(self.cases["mirrored_pair"][3]), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
