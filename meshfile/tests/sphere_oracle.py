"""numpy brute force for ray queries over spheres, points facing the ray and oriented disks,
and the probe program that asks the C++ sphere trees and point-cloud voxels the same."""

import os
import struct
import subprocess

import numpy as np

SPHERE, POINT, DISK = 0, 1, 2

RAY = struct.Struct("<3d3f2fi")
TREE_HIT = np.dtype([("hit", "<i4"), ("t", "<f4"), ("primitive", "<i4"), ("element", "<i4"),
                     ("user", "<i8"), ("normal", "<f4", 3)])
VOXEL_HIT = np.dtype([("hit", "<i4"), ("t", "<f4"), ("disk", "<i4"), ("angle", "<f4"),
                      ("distance", "<f4"), ("side", "<f4")])


def probe_path():
    build = os.environ.get("KELO_BUILD_DIR")
    return os.path.join(build, "tests", "meshfile_sphere_probe")


def ray_bytes(origins, directions, tmin=0.0, tmax=1e30, own=None):
    out = [struct.pack("<i", len(origins))]
    for i in range(len(origins)):
        t0 = tmin if np.isscalar(tmin) else tmin[i]
        out.append(RAY.pack(*[float(x) for x in origins[i]], *[float(x) for x in directions[i]],
                            float(t0), float(tmax), -1 if own is None else int(own[i])))
    return b"".join(out)


def random_rays(rng, n, spread):
    """Rays from a box around the scene towards random points in it, directions of
    random lengths (float32, as the probe reads them)."""
    origins = rng.uniform(-2 * spread, 2 * spread, (n, 3))
    targets = rng.uniform(-spread, spread, (n, 3))
    d = targets - origins
    d = d / np.linalg.norm(d, axis=1)[:, None] * rng.uniform(0.25, 4.0, (n, 1))
    return origins, d.astype(np.float32)


def nearest_hit(origin, direction, kind, centres, radii, normals, tmin=0.0, tmax=1e30):
    """Index and distance of the nearest primitive hit inside (tmin, tmax), in float64;
    (-1, inf) for none."""
    o = np.asarray(origin, dtype=np.float64)
    d = np.asarray(direction, dtype=np.float64)
    c = centres.astype(np.float64)
    r = radii.astype(np.float64)
    oc = o - c
    dd = d @ d
    if kind == SPHERE:
        b = 2.0 * (oc @ d)
        cc = np.einsum("ij,ij->i", oc, oc) - r * r
        disc = b * b - 4.0 * dd * cc
        ok = disc >= 0
        sq = np.sqrt(np.where(ok, disc, 0.0))
        t0 = (-b - sq) / (2 * dd)
        t1 = (-b + sq) / (2 * dd)
        t = np.where(t0 > tmin, t0, t1)
    else:
        n = np.broadcast_to(d, c.shape) if kind == POINT else normals.astype(np.float64)
        s = n @ d
        ok = np.abs(s) >= (0.0 if kind == POINT else 1e-6)
        t = -np.einsum("ij,ij->i", oc, n) / np.where(ok, s, 1.0)
        q = oc + t[:, None] * d
        ok &= np.einsum("ij,ij->i", q, q) <= r * r
    ok &= (t > tmin) & (t < tmax)
    if not ok.any():
        return -1, np.inf
    t = np.where(ok, t, np.inf)
    i = int(np.argmin(t))
    return i, float(t[i])


def polar(position, normal, point):
    """Angle around the normal from the reference direction (-n.z, 0, n.x), or x with side
    -1 when the normal lies along y; the distance from the centre; the side value."""
    n = np.asarray(normal, dtype=np.float64)
    d = np.asarray(point, dtype=np.float64) - np.asarray(position, dtype=np.float64)
    a, side = np.array([-n[2], 0.0, n[0]]), 1.0
    if np.hypot(n[0], n[2]) < 1e-10:
        a, side = np.array([1.0, 0.0, 0.0]), -1.0
    angle = np.arctan2(np.cross(a, d) @ n, a @ d)
    return angle, float(np.linalg.norm(d)), side


def run_probe(args, tmpdir):
    subprocess.run([probe_path()] + args, check=True, cwd=tmpdir, timeout=300)
