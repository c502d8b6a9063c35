"""The geometric oracle of parsed templates, independent of the plug-in: reads cases as JSON
on standard input (each: one template's points, faces and edge_visibility, the 3x4
transform the parser applied or null, and the faces of the collection in order, each with
its outline and holes as given to the host stand-in and the indices of its hidden outline
edges). A face of n loop vertices and h holes owns the next n points and n + 2h - 2
triangles of the template. For every face it checks with shapely that the triangles
cover the face exactly (union equal to the polygon with its holes, areas summing to its
area, none outside), and that exactly the visible loop edges have their bit set, at bit
g mod 30 of entry g div 30 for corner c of triangle t, g = 3t + c. Prints one line per
failure; exits 1 when there is any."""

import json
import math
import sys

sys.path.insert(0, "/usr/lib/python3/dist-packages")
from shapely.geometry import Polygon  # noqa: E402
from shapely.ops import unary_union  # noqa: E402


def apply(t, p):
    if t is None:
        return tuple(p)
    return tuple(t[i] * p[0] + t[3 + i] * p[1] + t[6 + i] * p[2] + t[9 + i] for i in range(3))


def newell(ring):
    n = [0.0, 0.0, 0.0]
    for i, a in enumerate(ring):
        b = ring[(i + 1) % len(ring)]
        n[0] += (a[1] - b[1]) * (a[2] + b[2])
        n[1] += (a[2] - b[2]) * (a[0] + b[0])
        n[2] += (a[0] - b[0]) * (a[1] + b[1])
    length = math.sqrt(sum(v * v for v in n))
    return [v / length for v in n]


def basis(n):
    a = [1.0, 0.0, 0.0] if abs(n[0]) < 0.9 else [0.0, 1.0, 0.0]
    d = sum(a[i] * n[i] for i in range(3))
    u = [a[i] - d * n[i] for i in range(3)]
    lu = math.sqrt(sum(v * v for v in u))
    u = [v / lu for v in u]
    v = [n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]]
    return u, v


def signed_area(r):
    return sum(r[i][0] * r[(i + 1) % len(r)][1] - r[(i + 1) % len(r)][0] * r[i][1] for i in range(len(r))) / 2


def check_face(case, t, points3, faces, first_corner, bits):
    errors = []
    outer3 = [apply(t, p) for p in case["outer"]]
    holes3 = [[apply(t, p) for p in h] for h in case.get("holes", [])]
    n = newell(outer3)
    u, v = basis(n)

    def flat(p):
        return (sum(p[i] * u[i] for i in range(3)), sum(p[i] * v[i] for i in range(3)))

    outer = [flat(p) for p in outer3]
    holes = [[flat(p) for p in h] for h in holes3]
    poly = Polygon(outer, holes)
    if not poly.is_valid:
        return ["the case's polygon is not valid"]
    points = [flat(p) for p in points3]
    scale = math.sqrt(poly.area)
    eps = 1e-5 * scale

    area = 0.0
    shapes = []
    for ti in range(len(faces) // 3):
        a, b, c = (points[k] for k in faces[3 * ti:3 * ti + 3])
        s = ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])) / 2
        area += s
        if s < -eps * scale:
            errors.append("triangle %d runs clockwise" % ti)
        if s > eps * scale:
            tri = Polygon([a, b, c])
            shapes.append(tri)
            if tri.difference(poly).area > 1e-4 * poly.area:
                errors.append("triangle %d leaves the face" % ti)
    if abs(area - poly.area) > 1e-4 * poly.area:
        errors.append("areas sum to %r, the face has %r" % (area, poly.area))
    if shapes and unary_union(shapes).symmetric_difference(poly).area > 1e-4 * poly.area:
        errors.append("the triangles do not cover the face")

    # The visible loop edges, outline counter-clockwise and holes clockwise about the normal.
    def near(p, q):
        return abs(p[0] - q[0]) <= eps and abs(p[1] - q[1]) <= eps

    visible = []
    hidden = set(case.get("hidden_outline_edges", []))
    ring = outer if signed_area(outer) > 0 else list(reversed(outer))
    for i in range(len(ring)):
        if i not in hidden:
            visible.append((ring[i], ring[(i + 1) % len(ring)]))
    for h in holes:
        r = h if signed_area(h) < 0 else list(reversed(h))
        for i in range(len(r)):
            visible.append((r[i], r[(i + 1) % len(r)]))
    found = [0] * len(visible)
    for k in range(len(faces)):
        ti, c = divmod(k, 3)
        g = first_corner + k
        bit = (bits[g // 30] >> (g % 30)) & 1 if g // 30 < len(bits) else 0
        p = points[faces[k]]
        q = points[faces[3 * ti + (c + 1) % 3]]
        match = [k for k, (a, b) in enumerate(visible) if near(a, p) and near(b, q)]
        if bit and not match:
            errors.append("corner %d of triangle %d has its bit but is no visible loop edge" % (c, ti))
        for k in match:
            if bit:
                found[k] += 1
    for k, count in enumerate(found):
        if count != 1:
            errors.append("visible loop edge %d has %d bits" % (k, count))
    return errors


def check(case):
    t = case.get("transform")
    tpl = case["template"]
    errors = []
    corner = point = 0
    for i, face in enumerate(case["faces"]):
        count = len(face["outer"]) + sum(len(h) for h in face["holes"])
        triangles = count + 2 * len(face["holes"]) - 2
        faces = [k - point for k in tpl["faces"][corner:corner + 3 * triangles]]
        if len(faces) != 3 * triangles or any(k < 0 or k >= count for k in faces):
            errors.append("face %d: its triangles do not index its own points" % i)
            break
        errors += ["face %d: %s" % (i, e)
                   for e in check_face(face, t, tpl["points"][point:point + count], faces, corner, tpl["edge_visibility"])]
        corner += 3 * triangles
        point += count
    if corner != len(tpl["faces"]) or point != len(tpl["points"]):
        errors.append("the template holds more than the faces")
    if len(tpl["edge_visibility"]) != (len(tpl["faces"]) + 29) // 30:
        errors.append("%d visibility entries for %d corners" % (len(tpl["edge_visibility"]), len(tpl["faces"])))
    return errors


def main():
    failed = False
    for i, case in enumerate(json.load(sys.stdin)):
        for e in check(case):
            failed = True
            print("%s: %s" % (case.get("name", i), e))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
