"""Animated Alembic archives drawn from a seed (written by the reference library through
abc_reference_generate), converted at 1 and 4 threads and compared frame by frame against the
reference library's own reading of the archive (abc_reference_generate --read: the sample at
or below each frame's time, the one above it and the fraction between them, each parameter's
own, the visibility with the parents' and the parents' transform).

"abc-time": meshes of uniform samplings starting anywhere, cyclic ones (several times a cycle)
and acyclic ones (explicit times), one sample or many, two meshes of different samplings, and
colour or UV parameters of a sampling of their own (fewer samples than the mesh, a single one
among them), converted at a frame rate drawn with the case.
"abc-topology": a mesh whose points, face counts and indices change between samples, with
parameters of every scope whose counts follow them.
"abc-xforms": meshes under transforms (animated, not inheriting, nested), and visibility of the
mesh or a parent: hidden, animated, deferred to the parent.
"abc-xform-blend": a mesh under one or two transforms whose rotation, scale, shear and translation
all change between samples, at frame rates whose frames fall between them: the rotation follows
the arc between two samples, the rest the straight line (the library's reading blends the matrix
value by value, which holds for translations alone, so this form gives its own expectation).
"abc-param-times": colour and UV parameters of cyclic and acyclic samplings of their own.

Each frame's triangles (positions and map values) and each mesh's transform record are what the
library's reading of the archive says; -info of the archive and of the file agree on every figure
both show, and its frame count is the one the samples' times give at the frame rate."""

import math
import os
import random
import struct
import subprocess

import ply_fixtures as pf

FORMS = ("abc-time", "abc-topology", "abc-xforms", "abc-xform-blend", "abc-param-times")
SCOPE_NAMES = ("con", "uni", "var", "vtx", "fvr")


def f32(v):
    return pf.f32(float(v))


def key(values):
    return tuple(round(f32(x), 4) + 0.0 for x in values)


class Mesh:
    """A polygon mesh of the description: its samples' topology (points before the writer's
    move of s in x at sample s), parameters and sampling."""

    def __init__(self, name, path):
        self.name, self.path = name, path
        self.topology = []  # per sample: (points, counts, indices); one entry: constant
        self.params = []  # (name, scope, extent, own sampling or None, [values per topology sample])
        self.times = None  # sample times, filled by the sampling drawn
        self.lines = []

    def topology_at(self, s):
        return self.topology[s] if s < len(self.topology) else self.topology[0]

    def varies(self):
        return len({(tuple(c), tuple(i)) for _p, c, i in self.topology}) > 1


def elements(scope, counts, indices, n_points):
    return {"con": 1, "uni": len(counts), "var": n_points, "vtx": n_points, "fvr": len(indices)}[scope]


def element(scope, c, face_of, indices):
    return {"con": 0, "uni": face_of[c], "var": indices[c], "vtx": indices[c], "fvr": c}[scope]


def values_line(values):
    return "%d " % sum(len(v) for v in values) + " ".join(repr(x) for v in values for x in v)


def draw_topology(rnd, n_points=None):
    n_points = n_points or rnd.randint(3, 9)
    points = [tuple(f32(rnd.uniform(-5, 5)) for _ in range(3)) for _ in range(n_points)]
    counts, indices = [], []
    for _ in range(rnd.randint(1, 4)):
        n = min(rnd.choice([3, 4, 5]), n_points)
        counts.append(n)
        indices += rnd.sample(range(n_points), n)
    return points, counts, indices


def draw_sampling(rnd, kind=None):
    """(description line, sample count, times of the samples, the kind drawn)."""
    kind = kind or rnd.choice(["uniform", "offset", "cyclic", "acyclic"])
    n = rnd.choice([1, 2, 3, 4])
    if kind == "uniform":
        return "timesampling %r %r %d" % (1 / 24.0, 1 / 24.0, n), n, [(1 + s) / 24.0 for s in range(n)], kind
    if kind == "offset":
        start = rnd.choice([0.0, -0.5, 0.3, 2.0, 5 / 24.0, rnd.uniform(-1, 1)])
        step = rnd.choice([1 / 24.0, 1 / 12.0, 1 / 30.0, 1 / 48.0, 0.1])
        return "timesampling %r %r %d" % (start, step, n), n, [start + step * s for s in range(n)], kind
    if kind == "cyclic":
        cycle = rnd.choice([1 / 24.0, 1 / 12.0, 0.25])
        per = rnd.randint(2, 3)
        base = rnd.choice([0.0, 1 / 24.0, -0.25])
        within = sorted(rnd.sample(range(1, 8), per - 1))
        stored = [base] + [base + cycle * w / 8.0 for w in within]
        n = rnd.randint(2, 7)
        return ("cyclic %r %d %s %d" % (cycle, per, " ".join(repr(t) for t in stored), n), n,
                [stored[s % per] + cycle * (s // per) for s in range(n)], kind)
    stored = [rnd.choice([0.0, 1 / 24.0, -0.1])]
    for _ in range(n - 1):
        stored.append(stored[-1] + rnd.choice([1 / 24.0, 1 / 96.0, 0.05, 0.2, 3 / 24.0]))
    return "acyclic %d %s" % (n, " ".join(repr(t) for t in stored)), n, stored, kind


def draw_param(rnd, mesh, name, kind, where, own=None):
    """A parameter of a scope drawn (indexed or not) over every topology sample of the mesh;
    own: its own uniform sampling (start, step, count), or the description line of another."""
    scope = rnd.choice(SCOPE_NAMES)
    extent = {"v2f": 2, "c3f": 3}[kind]
    indexed = rnd.random() < 0.4
    per_sample = []
    for s, (points, counts, indices) in enumerate(mesh.topology):
        count = elements(scope, counts, indices, len(points))
        n_values = rnd.randint(1, 4) if indexed else count
        values = [tuple(f32(rnd.uniform(-1, 1)) for _ in range(extent)) for _ in range(n_values)]
        index = [rnd.randrange(n_values) for _ in range(count)] if indexed else []
        per_sample.append((values, index))
        words = ("param %s %s %s %s " if s == 0 else "topoparam %d %%s %%s %%s %%s " % s) % (where, name, kind, scope)
        mesh.lines.append(words + values_line(values) + " %d " % len(index) + " ".join(map(str, index)))
        if s == 0 and own:
            mesh.lines.append(own if isinstance(own, str) else "paramtimes %r %r %d" % own)
    mesh.params.append((name, scope, extent, own, per_sample))


def param_value(param, topo_sample, own_sample, c, face_of, indices):
    """The param's value at corner c of the topology of topo_sample, its own sample
    own_sample (a parameter of its own sampling has s / 4 added at its sample s)."""
    _name, scope, extent, own, per_sample = param
    values, index = per_sample[topo_sample if topo_sample < len(per_sample) else 0]
    e = element(scope, c, face_of, indices)
    v = values[index[e] if index else e]
    if own:
        v = tuple(f32(x + f32(own_sample * 0.25)) for x in v)
    return v[:3] if extent >= 3 else v + (0.0,) * (3 - extent)


def topology_line(s, p, c, i):
    return "topology %d %s %d %s %d %s" % (s, values_line(p), len(c), " ".join(map(str, c)), len(i),
                                          " ".join(map(str, i)))


def object_lines(mesh, sampling_line, extra=()):
    points, counts, indices = mesh.topology[0]
    lines = ["object mesh %s" % mesh.name] + list(extra)
    if sampling_line:
        lines.append(sampling_line)
    lines += ["P " + values_line(points), "counts %d " % len(counts) + " ".join(map(str, counts)),
              "indices %d " % len(indices) + " ".join(map(str, indices))]
    lines += [topology_line(s, *t) for s, t in enumerate(mesh.topology[1:], 1)]
    return lines + mesh.lines


# --- the forms -------------------------------------------------------------------------------

def sampled_mesh(rnd, m, labels):
    """Mesh m of a time sampling drawn (its points apart from the other meshes'): the mesh, its
    sampling line and its sample count; the label appended."""
    mesh = Mesh("m%d" % m, "/m%d" % m)
    points, counts, indices = draw_topology(rnd)
    mesh.topology = [([(x, f32(y + 20 * m), z) for x, y, z in points], counts, indices)]
    sampling, n, mesh.times, kind = draw_sampling(rnd)
    labels.append("%s %s x%d" % (mesh.name, kind, n))
    return mesh, sampling, n


def generate_time(rnd):
    """(description lines, meshes, fps, labels)."""
    lines, meshes, labels = [], [], []
    fps = rnd.choice([24.0, 24.0, 30.0, 12.0, 25.0, 48.0])
    for m in range(rnd.choice([1, 1, 2])):
        mesh, sampling, n = sampled_mesh(rnd, m, labels)
        if rnd.random() < 0.5:
            draw_param(rnd, mesh, "uv", "v2f", "geom")
        for k in range(rnd.randint(0, 2)):
            own = None
            if rnd.random() < 0.6:
                # Its own sampling: from the mesh's first sample or near it, fewer samples now
                # and then (one alone: a constant value on an animated mesh).
                own = (mesh.times[0] + rnd.choice([0.0, 0.0, 1 / 48.0, -1 / 24.0, 0.1]),
                       rnd.choice([1 / 24.0, 1 / 12.0, 0.05]), rnd.randint(1, max(1, n)))
            draw_param(rnd, mesh, "Cd%d" % k if rnd.random() < 0.6 else "uvx%d" % k,
                       "c3f" if rnd.random() < 0.6 else "v2f", "arb", own)
            labels.append("param %s%s" % (mesh.params[-1][1], " own x%d" % own[2] if own else ""))
        lines += object_lines(mesh, sampling)
        meshes.append(mesh)
    return lines, meshes, fps, labels


def generate_param_times(rnd):
    """Meshes of any sampling with colour and UV parameters of cyclic and acyclic samplings of
    their own (of as many samples as the mesh or fewer, a single one among them), converted at
    a frame rate drawn with the case."""
    lines, meshes, labels = [], [], []
    fps = rnd.choice([24.0, 30.0, 12.0, 48.0, 60.0])
    for m in range(rnd.choice([1, 1, 2])):
        mesh, sampling, n = sampled_mesh(rnd, m, labels)
        for k in range(rnd.randint(1, 3)):
            own_kind = rnd.choice(["cyclic", "acyclic"])
            for _ in range(50):
                line, count, _times, _ = draw_sampling(rnd, own_kind)
                if count <= n:
                    break
            else:
                line, count = "acyclic 1 %r" % mesh.times[0], 1
            draw_param(rnd, mesh, "Cd%d" % k if rnd.random() < 0.6 else "uvx%d" % k,
                       "c3f" if rnd.random() < 0.6 else "v2f", "arb", "param" + line)
            labels.append("param %s %s x%d" % (mesh.params[-1][1], own_kind, count))
        lines += object_lines(mesh, sampling)
        meshes.append(mesh)
    return lines, meshes, fps, labels


def generate_topology(rnd):
    mesh = Mesh("m0", "/m0")
    n = rnd.randint(2, 4)
    mesh.topology = [draw_topology(rnd) for _ in range(n)]
    if rnd.random() < 0.3:
        # The same counts, other indices: a change of topology all the same.
        p, c, _i = mesh.topology[0]
        mesh.topology[1] = (p, c, [rnd.randrange(len(p)) for _ in _i])
    # A sample a frame from 1/24 s (the draw kept for the seeds' cases).
    draw_sampling(rnd, "uniform")
    mesh.times = [(1 + s) / 24.0 for s in range(n)]
    labels = ["%d samples, counts %s" % (n, "/".join(str(len(t[1])) for t in mesh.topology))]
    if rnd.random() < 0.6:
        draw_param(rnd, mesh, "uv", "v2f", "geom")
        labels.append("uv " + mesh.params[-1][1])
    for k in range(rnd.randint(0, 2)):
        draw_param(rnd, mesh, "Cd%d" % k, "c3f", "arb")
        labels.append("c3f " + mesh.params[-1][1])
    return ["samples %d" % n] + object_lines(mesh, None), [mesh], 24.0, labels


def identity():
    return [1.0 if r == c else 0.0 for r in range(4) for c in range(4)]


def draw_matrix(rnd):
    a = rnd.uniform(-math.pi, math.pi)
    s = rnd.choice([1.0, 2.0, 0.5])
    m = identity()
    m[0], m[1], m[4], m[5] = s * math.cos(a), s * math.sin(a), -s * math.sin(a), s * math.cos(a)
    m[12], m[13], m[14] = [float(rnd.randint(-10, 10)) for _ in range(3)]
    return m


def generate_xforms(rnd):
    """Meshes under a chain of transforms (each of one sample or as many as the meshes,
    inheriting or not), visibility on the meshes and the transforms."""
    n = rnd.randint(1, 5)
    lines, meshes, labels = ["samples %d" % n], [], []

    def visibility():
        if rnd.random() < 0.5:
            return []
        pattern = rnd.choice(["hidden", "visible", "deferred", "animated"])
        vals = {"hidden": [0] * n, "visible": [1] * n, "deferred": [-1] * n}.get(
            pattern, [rnd.choice([-1, 0, 1]) for _ in range(n)])
        labels.append("visible " + " ".join(map(str, vals)))
        return ["visible %d " % len(vals) + " ".join(map(str, vals))]

    parent, path = None, ""
    for d in range(rnd.randint(0, 3)):
        name = "x%d" % d
        every = rnd.choice([1, 1, 2])
        samples = rnd.choice([1, n]) if every == 1 else (n - 1) // 2 + 1
        mats = [draw_matrix(rnd) for _ in range(samples)]
        inherits = [rnd.choice([1, 1, 0]) for _ in range(samples)] if d > 0 else []
        if every > 1:
            # A sample every other frame, the frames between blend two: they differ in their
            # translation alone, and inherit alike.
            mats = [mats[0][:12] + m[12:] for m in mats]
            inherits = inherits[:1] * samples
        lines += ["object xform %s" % name] + (["parent %s" % parent] if parent else [])
        if samples != n or every > 1:
            lines.append("timesampling %r %r %d" % (1 / 24.0, every / 24.0, samples))
        lines.append("matrix %d " % (16 * samples) + " ".join(repr(x) for m in mats for x in m))
        if inherits:
            lines.append("inherits %d " % len(inherits) + " ".join(map(str, inherits)))
        lines += visibility()
        labels.append("%s x%d%s%s" % (name, samples, " every %d" % every if every > 1 else "", " inherits " + "".join(map(str, inherits)) if inherits else ""))
        parent, path = name, path + "/" + name
    for m in range(rnd.choice([1, 2])):
        mesh = Mesh("m%d" % m, path + "/m%d" % m)
        points, counts, indices = draw_topology(rnd)
        mesh.topology = [([(x, f32(y + 20 * m), z) for x, y, z in points], counts, indices)]
        mesh.times = [(1 + s) / 24.0 for s in range(n)]
        extra = (["parent %s" % parent] if parent else []) + visibility()
        if rnd.random() < 0.4:
            draw_param(rnd, mesh, "Cd0", "c3f", "arb")
        lines += object_lines(mesh, None, extra)
        meshes.append(mesh)
    return lines, meshes, 24.0, labels


# --- transforms of rotation, scale and shear blended between their samples ----------------------

def mat3(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def quaternion(axis, angle):
    n = math.sqrt(sum(x * x for x in axis))
    s = math.sin(angle / 2) / n
    return (math.cos(angle / 2), axis[0] * s, axis[1] * s, axis[2] * s)


def quaternion_product(a, b):
    w1, x1, y1, z1 = a
    w2, x2, y2, z2 = b
    return (w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2, w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
            w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2, w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2)


def rotation(q):
    """The rotation matrix (acting on column vectors) of a unit quaternion."""
    w, x, y, z = q
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
            [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
            [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]]


def slerp(a, b, t):
    d = sum(x * y for x, y in zip(a, b))
    if d < 0:
        b, d = tuple(-x for x in b), -d
    theta = math.acos(min(1.0, d))
    if theta < 1e-9:
        return a
    wa, wb = math.sin((1 - t) * theta) / math.sin(theta), math.sin(t * theta) / math.sin(theta)
    return tuple(wa * x + wb * y for x, y in zip(a, b))


class BlendedXform:
    """An xform's samples, each a rotation (a quaternion), an upper triangular scale and shear
    (positive scales) and a translation: p' = R S p + T. Between two samples the rotation is
    the arc between them, scale, shear and translation the straight line."""

    def __init__(self, rnd, n, name):
        self.name, self.samples = name, []
        q = quaternion([rnd.uniform(-1, 1) for _ in range(2)] + [rnd.uniform(0.1, 1)], rnd.uniform(-math.pi, math.pi))
        for _ in range(n):
            s = [[rnd.choice([1.0, rnd.uniform(0.5, 2.0)]), rnd.uniform(-0.5, 0.5), rnd.uniform(-0.5, 0.5)],
                 [0.0, rnd.uniform(0.5, 2.0), rnd.uniform(-0.5, 0.5)], [0.0, 0.0, rnd.uniform(0.5, 2.0)]]
            if rnd.random() < 0.3:
                s = [[s[i][i] if i == j else 0.0 for j in range(3)] for i in range(3)]
            self.samples.append((q, s, [float(rnd.randint(-10, 10)) for _ in range(3)]))
            # The next sample turns by less than half a turn from this one: one arc between them.
            q = quaternion_product(quaternion([rnd.uniform(0.1, 1), rnd.uniform(-1, 1), rnd.uniform(-1, 1)], rnd.uniform(0.1, 2.5)), q)

    @staticmethod
    def row_major(q, s, t):
        """The 4 x 4 matrix of the description (row vectors: the transpose of R S, then T)."""
        m = mat3(rotation(q), s)
        return [v for r in range(3) for v in (m[0][r], m[1][r], m[2][r], 0.0)] + list(t) + [1.0]

    def at(self, floor, ceil, fraction):
        q0, s0, t0 = self.samples[floor]
        if fraction == 0.0 or floor == ceil:
            return self.row_major(q0, s0, t0)
        q1, s1, t1 = self.samples[ceil]
        s = [[(1 - fraction) * s0[i][j] + fraction * s1[i][j] for j in range(3)] for i in range(3)]
        t = [(1 - fraction) * a + fraction * b for a, b in zip(t0, t1)]
        return self.row_major(slerp(q0, q1, fraction), s, t)


def product(a, b):
    return [sum(a[4 * r + k] * b[4 * k + c] for k in range(4)) for r in range(4) for c in range(4)]


def generate_xform_blend(rnd):
    """A mesh under one or two transforms of as many samples as the mesh, each a rotation, a scale
    and shear and a translation that all change from sample to sample, at a frame rate whose
    frames fall between the samples (and now and then on them)."""
    n = rnd.randint(2, 4)
    fps = rnd.choice([24.0, 48.0, 60.0, 72.0, 100.0])
    lines, labels = ["samples %d" % n], []
    xforms, parent, path = [], None, ""
    for d in range(rnd.choice([1, 1, 2])):
        x = BlendedXform(rnd, n, "b%d" % d)
        lines += ["object xform %s" % x.name] + (["parent %s" % parent] if parent else [])
        lines.append("matrix %d " % (16 * n) + " ".join(repr(v) for smp in x.samples for v in x.row_major(*smp)))
        labels.append("%s x%d" % (x.name, n))
        xforms.append(x)
        parent, path = x.name, path + "/" + x.name
    mesh = Mesh("m0", path + "/m0")
    mesh.topology = [draw_topology(rnd)]
    mesh.times = [(1 + s) / 24.0 for s in range(n)]

    def world(reading):
        # The mesh's samples and the transforms' share one sampling: one floor, ceil and fraction.
        w = identity()
        for x in reversed(xforms):
            w = product(w, x.at(reading["floor"], reading["ceil"], reading["fraction"]))
        return w
    mesh.world = world
    lines += object_lines(mesh, None, ["parent %s" % parent])
    return lines, [mesh], fps, labels

GENERATORS = {"abc-time": generate_time, "abc-topology": generate_topology, "abc-xforms": generate_xforms}
GENERATORS["abc-xform-blend"] = generate_xform_blend
GENERATORS["abc-param-times"] = generate_param_times


# --- the reference library's reading and what the converter wrote ------------------------------

def reference_reading(generate, archive, times):
    """{(path, time index): {"floor", "ceil", "fraction", "visible", "world", "params": {name:
    (floor, ceil, fraction)}}} from the library's reading at the times."""
    p = subprocess.run([generate, "--read", archive] + [repr(t) for t in times], capture_output=True, timeout=120)
    if p.returncode != 0:
        raise RuntimeError("the reference library cannot read the archive back: " + p.stderr.decode()[-200:])
    out, seen, current = {}, {}, None
    for line in p.stdout.decode().splitlines():
        w = line.split()
        if w[0] == "at":
            # The library's lines come a time after another for each object, in the order asked.
            k = seen[w[1]] = seen.get(w[1], -1) + 1
            current = out[(w[1], k)] = {"floor": int(w[4]), "ceil": int(w[6]), "fraction": float(w[8]),
                                        "visible": w[10] == "1", "world": [float(x) for x in w[12:28]], "params": {}}
        elif w[0] == "param":
            current["params"][w[3]] = (int(w[5]), int(w[7]), float(w[9]))
    return out


def blend(a, b, fraction):
    w0, w1 = f32(1.0 - fraction), f32(fraction)
    return tuple(f32(f32(x * w0) + f32(y * w1)) for x, y in zip(a, b))


def position_at(mesh, reading, i):
    """Point i of the mesh as the reading's samples blend it (the writer moves the points by s in
    x at sample s); a mesh of changing topology takes the sample at or below the time alone."""
    floor, ceil, fraction = reading["floor"], reading["ceil"], reading["fraction"]
    points = mesh.topology_at(floor)[0]
    a = (f32(points[i][0] + floor), points[i][1], points[i][2])
    if mesh.varies() or len(mesh.times) < 2 or fraction == 0.0:
        return a
    return blend(a, (f32(points[i][0] + ceil), points[i][1], points[i][2]), fraction)


def expected_triangles(mesh, reading, later):
    """The triangles of the mesh at a frame, as corner keys (position, sorted maps, velocity);
    later: the reading a frame later, which the velocities lead to (only a mesh of one topology
    and several samples has them)."""
    floor = reading["floor"]
    points, counts, indices = mesh.topology_at(floor)
    moves = not mesh.varies() and len(mesh.times) > 1

    def position(i):
        return position_at(mesh, reading, i)

    def velocity(i):
        if not moves:
            return ()
        a, b = position(i), position_at(mesh, later, i)
        return (tuple(f32(y - x) for x, y in zip(a, b)),)

    face_of = [f for f, n in enumerate(counts) for _ in range(n)]
    starts = [sum(counts[:f]) for f in range(len(counts))]

    def maps(c):
        out = []
        for param in mesh.params:
            name, _scope, extent, own, _ = param
            if own:
                pf_, pc, pfrac = reading["params"].get(name, (0, 0, 0.0))
                v = param_value(param, floor, pf_, c, face_of, indices)
                # UV sets blend between their own samples on a mesh that blends its points;
                # colours are read at their sample alone.
                if extent == 2 and pfrac != 0.0 and not mesh.varies() and len(mesh.times) > 1:
                    v = blend(v, param_value(param, floor, pc, c, face_of, indices), pfrac)
            else:
                v = param_value(param, floor, 0, c, face_of, indices)
            out.append(key(v))
        return tuple(sorted(out))

    tris = []
    for f, n in enumerate(counts):
        for k in range(2, n):
            tris.append(tuple((key(position(indices[starts[f] + j])), maps(starts[f] + j) +
                               tuple(key(v) for v in velocity(indices[starts[f] + j])))
                              for j in (n - 1, n - k, n - k - 1)))
    return tris


def written_frames(path):
    """{frame: (sorted triangles, sorted transform records)} of the mesh voxels written."""
    summary = pf.read_klmesh(path)
    frames = {}
    for frame, flags, _box, chs in summary["voxels"]:
        if flags != 1:
            continue
        chs = pf.channel_map(chs)
        tris, transforms = frames.setdefault(frame, ([], []))
        faces = pf.triples(pf.ints(chs[1]))
        positions = pf.triples(pf.floats(chs[0]))
        maps = []
        for c in sorted(chs):
            if 1000 <= c < 1100:
                values = pf.triples(pf.floats(chs[c]))
                through = faces if chs[c].dep == 1 or (c + 1000) not in chs else pf.triples(pf.ints(chs[c + 1000]))
                maps.append([[values[i] for i in t] for t in through])
        velocities = pf.triples(pf.floats(chs[7])) if 7 in chs else None
        for t, face in enumerate(faces):
            # The velocity after the sorted map values.
            tris.append(tuple((key(positions[i]), tuple(sorted(key(m[t][j]) for m in maps)) +
                               ((key(velocities[i]),) if velocities else ()))
                              for j, i in enumerate(face)))
        if 47 in chs:
            record = chs[47].data[:64]
            m = struct.unpack("<9f", record[:36])
            o = struct.unpack("<3d", record[40:64])
            transforms.append(tuple(round(x, 4) + 0.0 for x in m + o))
    return {f: (sorted(t), sorted(x)) for f, (t, x) in frames.items()}


def flat(triangle):
    return [x for position, maps in triangle for v in (position,) + maps for x in v]


def close(a, b):
    fa, fb = flat(a), flat(b)
    # A frame's time is a single-precision frame number over the rate: a blend's fraction may
    # differ from the library's in the last bits.
    return len(fa) == len(fb) and all(abs(x - y) <= 2e-3 * max(1.0, abs(x)) for x, y in zip(fa, fb))


def unmatched(expected, written):
    """The expected triangles that no written one is close to, and the written ones left over."""
    left = list(written)
    missing = []
    for t in expected:
        at = next((j for j, w in enumerate(left) if w == t), None)
        if at is None:
            at = next((j for j, w in enumerate(left) if close(t, w)), None)
        if at is None:
            missing.append(t)
        else:
            del left[at]
    return missing, left


def world_record(world):
    """The transform record of a row-major 4 x 4 matrix: its first three rows' first three
    values, then its translation."""
    return tuple(round(f32(world[4 * r + c]), 4) + 0.0 for r in range(3) for c in range(3)) + \
        tuple(round(world[12 + c], 4) + 0.0 for c in range(3))


def frame_times(meshes, fps):
    start = min(m.times[0] for m in meshes)
    end = max(m.times[-1] for m in meshes)
    frames = int((end - start) * fps + 0.5) + 1
    return [start + k / fps for k in range(frames)]


def frame_labels(path, args=()):
    """The frame numbers -info lists ("Frame N"), as texts."""
    p = subprocess.run([pf.PLY2KLMESH, path, "-info"] + list(args), capture_output=True, timeout=120)
    return p.returncode, [line.split()[1] for line in p.stdout.decode("utf-8", "replace").splitlines()
                          if line.startswith("  Frame ")]


def number_text(x):
    """A frame number as the listing shows it: whole, or to three decimals."""
    text = "%.3f" % x
    text = text.rstrip("0").rstrip(".")
    return "0" if text == "-0" else text


def frame_numbers_disagreement(src, dst, got, times, fps, folder, rnd):
    """None when -info of the archive and of the file name each frame by the time it is at
    (counted from time 0 at the rate) and -frame of one of those numbers converts that frame
    and lists it, else the reason."""
    wanted = [t * fps for t in times] if len(times) > 1 else []
    for path in (src, dst):
        _rc, labels = frame_labels(path, ["-fps", repr(fps)])
        try:
            numbers = [float(x) for x in labels]
        except ValueError:
            numbers = None
        if numbers is None or len(numbers) != len(wanted) or any(abs(a - b) > 2e-3 for a, b in zip(numbers, wanted)):
            return "-info of the %s lists the frames %s, at %g fps the frames are at %s" % (
                "archive" if path == src else "file", labels[:6], fps, [number_text(x) for x in wanted[:6]])
    k = rnd.randrange(len(times))
    one = os.path.join(folder, "frame.klmesh")
    p = subprocess.run([pf.PLY2KLMESH, src, one, "-fps", repr(fps), "-frame", number_text(times[k] * fps),
                        "-subdivisionLevel", "0"], capture_output=True, timeout=120)
    written = [os.path.join(folder, n) for n in os.listdir(folder) if n.startswith("frame.")]
    if times[k] * fps < -5e-4:
        # -frame takes no negative number: refused, with the reason.
        for n in written:
            os.remove(n)
        text = (p.stdout + p.stderr).decode("utf-8", "replace")
        return None if p.returncode != 0 and "non-negative" in text else "-frame %s: exit %d, %s" % (
            number_text(times[k] * fps), p.returncode, text[-200:])
    try:
        if p.returncode != 0 or len(written) != 1:
            if not got.get(k, ([], []))[0]:
                return None  # a frame without triangles is not written alone
            return "-frame %s: exit %d, files %s" % (number_text(times[k] * fps), p.returncode, written)
        alone = written_frames(written[0])
        tris = alone.get(0, ([], []))[0]
        missing, extra = unmatched(got.get(k, ([], []))[0], tris)
        if missing or extra:
            return "-frame %s converts other triangles than frame %d of the whole conversion: %s, %s" % (
                number_text(times[k] * fps), k, missing[:1], extra[:1])
    finally:
        for n in written:
            os.remove(n)
    return each_frame_disagreement(src, got, times, fps, folder)


def each_frame_disagreement(src, got, times, fps, folder):
    """None when -oneFramePerFile writes a file for every frame, named by the whole frame
    number at or below the frame's, holding that frame; else the reason."""
    p = subprocess.run([pf.PLY2KLMESH, src, os.path.join(folder, "each.klmesh"), "-fps", repr(fps),
                        "-oneFramePerFile", "-subdivisionLevel", "0"], capture_output=True, timeout=120)
    names = sorted((n for n in os.listdir(folder) if n.startswith("each.")), key=lambda n: int(n.split(".")[1]))
    try:
        if p.returncode != 0:
            return "-oneFramePerFile: exit %d: %s" % (p.returncode, (p.stdout + p.stderr).decode()[-200:])
        wanted = ["each.%04d.klmesh" % math.floor(t * fps + 1e-3) if t * fps > -1e-3 else
                  "each.-%03d.klmesh" % -math.floor(t * fps + 1e-3) for t in times]
        if names != wanted:
            return "-oneFramePerFile wrote %s, the frames are %s" % (names[:6], wanted[:6])
        for k, name in enumerate(names):
            alone = written_frames(os.path.join(folder, name)).get(0, ([], []))[0]
            missing, extra = unmatched(got.get(k, ([], []))[0], alone)
            if missing or extra:
                return "-oneFramePerFile: %s holds other triangles than frame %d" % (name, k)
    finally:
        for n in names:
            os.remove(os.path.join(folder, n))
    return None


def run_case(form, seed, folder, generate, info_figures, info_disagreement, with_info=True):
    """None when every frame the converter writes (at 1 and at 4 threads, byte for byte the
    same) is the library's reading, else the reason."""
    rnd = random.Random("%s-%d" % (form, seed))
    lines, meshes, fps, labels = GENERATORS[form](rnd)
    label = ", ".join(labels) + (" at %g fps" % fps)
    description = os.path.join(folder, "case.txt")
    src = os.path.join(folder, "case.abc")
    with open(description, "w") as f:
        f.write("\n".join(lines) + "\n")
    w = subprocess.run([generate, description, src], capture_output=True, timeout=120)
    if w.returncode != 0:
        return "%s: the reference library did not write the archive: %s" % (label, w.stderr.decode()[-200:])
    args = ["-subdivisionLevel", "0", "-fps", repr(fps)]
    times = frame_times(meshes, fps)
    reading = reference_reading(generate, src, times + [t + 1 / fps for t in times])
    # Hidden in every frame: nothing to write, and the refusal says why.
    none_shown = not any(reading[(m.path, k)]["visible"] for m in meshes for k in range(len(times)))
    outputs = []
    for threads in (1, 4):
        dst = os.path.join(folder, "case%d.klmesh" % threads)
        if os.path.exists(dst):
            os.remove(dst)
        p = subprocess.run([pf.PLY2KLMESH, src, dst] + args, capture_output=True, timeout=120,
                           env=dict(os.environ, KELO_NUM_THREADS=str(threads)))
        text = (p.stdout + p.stderr).decode("utf-8", "replace")
        if none_shown:
            if p.returncode != 0 and " is hidden" in text:
                return None
            return "%s: hidden in every frame, exit %d: %s" % (label, p.returncode, text[-300:])
        if p.returncode != 0:
            said = [x.strip() for x in text.splitlines() if "rror" in x or "annot" in x] or [text[-200:]]
            return "%s: exit %d: %s" % (label, p.returncode, said[-1])
        with open(dst, "rb") as f:
            outputs.append(f.read())
    if outputs[0] != outputs[1]:
        return "%s: the files written at 1 and 4 threads differ" % label
    dst = os.path.join(folder, "case1.klmesh")
    try:
        got = written_frames(dst)
    except pf.kf.FormatError as e:
        return "%s: the file written is no valid .klmesh file: %s" % (label, e)
    for k in range(len(times)):
        tris, worlds = [], []
        for mesh in meshes:
            r = reading[(mesh.path, k)]
            if r["visible"]:
                tris += expected_triangles(mesh, r, reading[(mesh.path, k + len(times))])
                # The library's reading blends matrices value by value, right for translations
                # alone; a form of turning, scaling transforms gives its own.
                worlds.append(world_record(mesh.world(r) if getattr(mesh, "world", None) else r["world"]))
        g_tris, g_worlds = got.get(k, ([], []))
        missing, extra = unmatched(sorted(tris), g_tris)
        if missing or extra:
            missing, extra = missing[:1], extra[:1]
            return "%s: frame %d: %d triangles written, %d put in; first put in and not written %s, written and " \
                   "not put in %s" % (label, k, len(g_tris), len(tris), missing, extra)
        left = list(g_worlds)
        for world in worlds:
            at = next((j for j, w in enumerate(left) if all(abs(x - y) <= 2e-3 * max(1.0, abs(x))
                                                            for x, y in zip(world, w))), None)
            if at is not None:
                del left[at]
        if left or len(worlds) != len(g_worlds):
            return "%s: frame %d: transforms written %s, the library's %s" % (label, k, g_worlds, sorted(worlds))
    extra_frames = [f for f in got if f >= len(times)]
    if extra_frames:
        return "%s: frames %s written past the %d the samples span" % (label, extra_frames, len(times))
    reason = frame_numbers_disagreement(src, dst, got, times, fps, folder, rnd)
    if reason:
        return "%s: %s" % (label, reason)
    if with_info:
        reason = info_disagreement(src, dst, ["-fps", repr(fps)])
        shown = [v for k_, v in info_figures(src, ["-fps", repr(fps)])[1] if k_ == "Number of frames"]
        if not reason and shown != [str(len(times))]:
            reason = "-info shows %s frames, the samples span %d" % (shown, len(times))
        if reason:
            return "%s: %s" % (label, reason)
    return None
