"""Valid mesh files drawn from a seed over the formats' whole space, each converted with
ply2klmesh and compared, corner by corner, against what was put in (read back with the
independent .klmesh reader), and against assimp's reading of the positions where assimp
reads the form.

PLY: every property, count and index type, the three encodings, colours of integer and float
types, normals, UV pairs under each name, extra properties (lists among them) and extra
elements anywhere, the elements in any order, comments and obj_info lines, n-gons.
OBJ: the index forms v, v/t, v//n, v/t/n, negative indices, groups and objects, odd material
names, line continuation, CRLF, end-of-line comments, vertex colours.
OBJ, mixed ("obj-mixed"): points, UVs and normals defined between the faces, each corner indexed
from the start or back from the last defined, tabs and long blank runs, wide polygons, numbers
in every form strtod reads, point weights, UVs of one or three values.
OBJ, elements ("obj-elements"): faces among points, lines, parameter-space vertices, free-form
curves and surfaces with their attributes and bodies, and grouping and display statements; each
kind left out must be named in a warning.
PLY, lists ("ply-lists"): list properties of every integer count type, signed ones too, and every
item type on the vertex element, up to the count type's largest count; mostly big-endian binary,
elements of lists between the vertex and the face element.
Classic geometry: ASCII .geo (LF or CRLF) and binary .bgeo of triangles and quads, with normals,
UVs and colours per point and UVs and colours per corner.
JSON and binary-JSON geometry (.geo, .bgeo): positions as vector, plain or hpoint, normals, UVs and
colours of point, vertex or primitive owner, point velocities, in tuples, arrays or pages (any
packing, constant pages), 32- or 64-bit storage, uniform number lists, primitive groups.
Scene files (.klscene): a mesh under a node, its lists written out or packed, compressed or
not, with normals and their faces, velocities, map channels and their names (typed or generic).
Scene files, lists ("klscene-lists"): map channels among lists of literals of every kind nested at
several depths (empty lists, numbers at the edges of the C types, texts in either quote), held by
another object and referenced, by several meshes or picked by index; names long and escaped.
PRT particles: positions and colours of every float precision, velocities, sizes, IDs, ages, in
any channel order (a subnormal half reads as zero).
Particle-fluid .bin: several mesh chunks, UV chunks of any value count, velocity chunks.
Alembic (written by the reference library through abc_reference_generate): polygon meshes and
subdivision surfaces with normals, UVs, colours (three and four channels) and packed scalars of
every scope, indexed or not, face sets and several samples ("abc"); linear curves and points with
UVs and colours of every scope, cubic curves (Bezier, B-spline, Catmull-Rom) with those of
constant, uniform and vertex scope ("abc-points"), widths of each scope they can have;
stored velocities of each; several face sets of a mesh, their faces' material ids compared; now and
then a second mesh of a time sampling of its own, the frames -info shows against those the
samples span; crease edges and corners of subdivision surfaces, refined once to the triangles
the faces' corners give. Alembic, parameters ("abc-types"): meshes and subdivision surfaces with
arbitrary parameters of every type the reference library has (bool, the integer kinds, half, float,
double, string, 2- and 3-vectors, points and normals, boxes, matrices, quaternions, colours of half,
float and bytes, pairs marked notUV), of every scope, indexed or not, now and then of several values
an element, among faces of one or two corners; objects with nothing to draw ("abc-empty": meshes of
no points, of points without faces or of faces of fewer than three corners, curves of no curves,
points of no points), alone or beside a mesh; curves ("abc-curves") of mixed point counts, linear or
cubic, open or periodic, and points, with UVs, widths and parameters of every type and scope. What
these leave out must be named in a warning, and one worker and four must write the same bytes.
Animated Alembic archives ("abc-time", "abc-topology", "abc-xforms", "abc-xform-blend",
"abc-param-times"; animated_archive_cases.py): time samplings of every kind, of the objects and of
their parameters, changing topology, transforms (turning, scaling and shearing between samples too)
and visibility, every frame compared with the reference library's reading.

Run as a program for the peers' comparison at scale:
    python3 valid_files_generator.py [--count N] [--seed S] [--forms ply,obj] [--assimp]
prints a table form x cases x agree x disagree and the first few disagreements; exit 1 on any."""

import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import animated_archive_cases  # noqa: E402
import ply_fixtures as pf  # noqa: E402

ASSIMP = shutil.which("assimp")
# Cases of each form that assimp read and was compared on.
PEER_COMPARED = {}
# Cases the converter got right that assimp reads otherwise: [(seed, what)] by form.
PEER_DIFFERS = {}

INT_RANGES = {"char": (-128, 127), "int8": (-128, 127), "uchar": (0, 255), "uint8": (0, 255),
              "short": (-32768, 32767), "int16": (-32768, 32767), "ushort": (0, 65535), "uint16": (0, 65535),
              "int": (-2 ** 31, 2 ** 31 - 1), "int32": (-2 ** 31, 2 ** 31 - 1), "uint": (0, 2 ** 32 - 1),
              "uint32": (0, 2 ** 32 - 1)}
FLOAT_TYPES = ("float", "float32", "double", "float64")
ALL_TYPES = tuple(pf.CODES)


def f32(v):
    return pf.f32(float(v))


def key(values):
    """A corner value as the file holds it: float32, rounded past the last bits a reader's
    scaling may differ in."""
    return tuple(round(f32(x), 5) + 0.0 for x in values)


def corner(position, maps=(), normal=None, velocity=None):
    return (key(position), tuple(sorted(key(m) for m in maps)), key(normal) if normal is not None else None,
            key(velocity) if velocity is not None else None)


# --- what the converter wrote -------------------------------------------------------------------

def read_corners(path, materials=False):
    """Per triangle of every mesh voxel of frame 0, its three corners (position, sorted map
    values, normal), and its material id after them when asked, as a sorted list: the voxels'
    split does not matter."""
    summary = pf.read_klmesh(path)
    triangles = []
    for frame, flags, _box, chs in summary["voxels"]:
        if frame != 0 or flags != 1:
            continue
        chs = pf.channel_map(chs)
        faces = pf.triples(pf.ints(chs[1]))

        def by_corner(value_id, face_id):
            if value_id not in chs:
                return None
            values = pf.triples(pf.floats(chs[value_id]))
            through = faces if chs[value_id].dep == 1 or face_id not in chs else pf.triples(pf.ints(chs[face_id]))
            return [[values[i] for i in t] for t in through]

        positions = by_corner(0, 1)
        normals = by_corner(4, 5)
        velocities = by_corner(7, 1)
        maps = [by_corner(c, c + 1000) for c in sorted(chs) if 1000 <= c < 1100]
        maps = [m for m in maps if m is not None]
        # A face record (channel 6) is three int32: smoothing group, edges, material id.
        ids = pf.ints(chs[6])[2::3] if materials and 6 in chs else None
        for t in range(len(faces)):
            triangles.append(tuple(corner(positions[t][j], [m[t][j] for m in maps],
                                          normals[t][j] if normals else None,
                                          velocities[t][j] if velocities else None) for j in range(3)) +
                             ((ids[t] if ids else None,) if materials else ()))
    return sorted(triangles)


def written_uv_names(path):
    """The UV set names of the preview voxel's mesh sets, as texts."""
    for frame, flags, _box, chs in pf.read_klmesh(path)["voxels"]:
        chs = pf.channel_map(chs)
        if frame == 0 and flags == 2 and 8 in chs:
            return [bytes(n).decode("latin-1") for n in pf.kf.read_mesh_sets(chs[8].data)[0]]
    return []


def read_points(path, radii=False):
    """Every point of the hair (voxel flags 4) and particle (16) voxels of frame 0 with its map
    values, and its radius after them when asked, sorted."""
    summary = pf.read_klmesh(path)
    out = []
    for frame, flags, _box, chs in summary["voxels"]:
        if frame != 0 or flags not in (4, 16):
            continue
        chs = pf.channel_map(chs)
        positions = pf.triples(pf.floats(chs[14 if flags == 4 else 30]))
        maps = [pf.triples(pf.floats(chs[c])) for c in sorted(chs) if 1000 <= c < 1100]
        widths = pf.floats(chs[16 if flags == 4 else 31]) if radii else ()
        for i, p in enumerate(positions):
            out.append(corner(p, [m[i] for m in maps if i < len(m)]) +
                       ((round(f32(widths[i]), 5) if i < len(widths) else None,) if radii else ()))
    return sorted(out)


def fan_triangles(polygons, corner_of):
    """The converter's fan of each polygon (around its first corner), corner_of(f, k) the
    corner k of polygon f."""
    out = []
    for f, poly in enumerate(polygons):
        for k in range(1, len(poly) - 1):
            out.append(tuple(corner_of(f, j) for j in (0, k, k + 1)))
    return sorted(out)


# --- PLY ----------------------------------------------------------------------------------------

def number(rnd, t, lo=-1000.0, hi=1000.0):
    if t in INT_RANGES:
        a, b = INT_RANGES[t]
        return rnd.randint(max(a, int(lo)), min(b, int(hi)))
    v = rnd.choice([rnd.uniform(lo, hi), rnd.randint(int(lo), int(hi)), 0.0, rnd.uniform(-1e-3, 1e-3)])
    return f32(v) if pf.CODES[t] == "f" else float(v)


def extra_property(rnd, taken):
    name = rnd.choice(["quality", "flags", "radius", "confidence", "label", "w", "k"]) + str(len(taken))
    if rnd.random() < 0.25:
        return ("list", rnd.choice(["uchar", "ushort", "int"]), rnd.choice(ALL_TYPES), name)
    return (rnd.choice(ALL_TYPES), name)


def extra_value(rnd, prop):
    if prop[0] == "list":
        return [number(rnd, prop[2], -100, 100) for _ in range(rnd.randint(0, 4))]
    return number(rnd, prop[0], -100, 100)


def generate_ply(rnd):
    """(file bytes, expected corners, whether assimp reads the form, a label)."""
    n_vertices = rnd.randint(3, 40)
    coord_type = rnd.choice(ALL_TYPES)
    props = [(coord_type, a) for a in "xyz"]
    colour_type = rnd.choice([None, "uchar", "ushort", "float", "double", "uint8"])
    if colour_type:
        prefix = rnd.choice(["", "diffuse_"])
        props += [(colour_type, prefix + c) for c in ("red", "green", "blue")]
    has_normals = rnd.random() < 0.4
    if has_normals:
        props += [(rnd.choice(FLOAT_TYPES), n) for n in ("nx", "ny", "nz")]
    uv_names = rnd.choice([None, ("u", "v"), ("s", "t"), ("texture_u", "texture_v"), ("texture_s", "texture_t")])
    if uv_names:
        props += [(rnd.choice(FLOAT_TYPES), n) for n in uv_names]
    for _ in range(rnd.randint(0, 3)):
        props.insert(rnd.randint(0, len(props)), extra_property(rnd, props))
    rows, expected_vertices = [], []
    colour_scale = {"uchar": 255.0, "uint8": 255.0, "ushort": 65535.0}
    for _ in range(n_vertices):
        row, values = [], {}
        for p in props:
            if p[0] == "list":
                row.append(extra_value(rnd, p))
                continue
            name = p[1]
            if name in "xyz":
                v = number(rnd, p[0], -50, 50)
            elif name.endswith(("red", "green", "blue")):
                v = number(rnd, p[0], 0, 255) if p[0] in INT_RANGES else f32(rnd.random())
            elif name in ("nx", "ny", "nz"):
                v = f32(rnd.uniform(-1, 1))
            elif uv_names and name in uv_names:
                v = f32(rnd.uniform(-2, 2))
            else:
                v = extra_value(rnd, p)
            row.append(v)
            values[name] = (p[0], v)
        rows.append(row)
        position = tuple(float(values[a][1]) for a in "xyz")
        maps = []
        if colour_type:
            c = [values[prefix + n] for n in ("red", "green", "blue")]
            maps.append(tuple(float(v) / colour_scale.get(t, 1.0) for t, v in c))
        if uv_names:
            maps.append((values[uv_names[0]][1], values[uv_names[1]][1], 0.0))
        normal = tuple(values[n][1] for n in ("nx", "ny", "nz")) if has_normals else None
        expected_vertices.append((position, maps, normal))
    count_type = rnd.choice(["uchar", "uint8", "char", "int8", "ushort", "uint16", "short", "int16", "int", "int32",
                             "uint", "uint32"])
    index_type = rnd.choice([t for t in ("int", "uint", "int32", "uint32", "short", "ushort", "int16", "uint16",
                                         "uchar", "uint8", "char", "int8")
                             if INT_RANGES[t][1] >= n_vertices - 1])
    index_name = rnd.choice(["vertex_indices", "vertex_index"])
    face_props = [("list", count_type, index_type, index_name)]
    for _ in range(rnd.randint(0, 2)):
        face_props.insert(rnd.randint(0, len(face_props)), extra_property(rnd, face_props))
    polygons = []
    face_rows = []
    for _ in range(rnd.randint(1, 30)):
        size = rnd.choice([3, 3, 3, 4, 4, 5, 6, 9])
        # Now and then a polygon that names a point twice.
        poly = (rnd.sample(range(n_vertices), size) if size <= n_vertices and rnd.random() < 0.9 else
                [rnd.randrange(n_vertices) for _ in range(size)])
        polygons.append(poly)
        face_rows.append([poly if p[0] == "list" and p[3] == index_name else extra_value(rnd, p) for p in face_props])
    elements = [("vertex", props, rows), ("face", face_props, face_rows)]
    face_first = rnd.random() < 0.25
    if face_first:
        elements.reverse()
    for _ in range(rnd.randint(0, 2)):
        extra = [extra_property(rnd, []) for _ in range(rnd.randint(0, 3))]
        elements.insert(rnd.randint(0, len(elements)),
                        (rnd.choice(["edge", "material", "camera", "range_grid"]), extra,
                         [[extra_value(rnd, p) for p in extra] for _ in range(rnd.randint(0, 5))]))
    header = [rnd.choice(["comment made by a generator", "obj_info generated", "comment"])
              for _ in range(rnd.randint(0, 3))]
    encoding = rnd.choice(pf.ENCODINGS)
    data = pf.ply_bytes(encoding, elements, header, property_comments=rnd.random() < 0.3)

    def corner_of(f, k):
        position, maps, normal = expected_vertices[polygons[f][k]]
        return corner(position, maps, normal)

    # assimp refuses faces stored before the vertices, and mends polygons that name a point twice.
    distinct = all(len({tuple(expected_vertices[i][0]) for i in p}) == len(p) for p in polygons)
    return data, fan_triangles(polygons, corner_of), not face_first and distinct, "%s %s" % (encoding, coord_type)


INT_TYPES = tuple(t for t in ALL_TYPES if t in INT_RANGES)


def generate_ply_lists(rnd):
    """(file bytes, expected corners, whether assimp reads the form, a label): list properties
    of every integer count type (signed ones too) and every item type on the vertex element,
    before, between and after the coordinates, of no items up to the count type's largest
    count; the face element's own count type of any integer kind, lists before its indices;
    mostly big-endian binary; elements of lists and scalars between the vertex and the face
    element (and after them)."""
    n_vertices = rnd.randint(3, 20)
    coord_type = rnd.choice(FLOAT_TYPES + ("short", "int"))
    props = [(coord_type, a) for a in "xyz"]

    def list_property(name):
        return ("list", rnd.choice(INT_TYPES), rnd.choice(ALL_TYPES), name)

    for k in range(rnd.randint(1, 4)):
        props.insert(rnd.randint(0, len(props)), list_property("ids%d" % k))

    def list_value(prop):
        most = min(INT_RANGES[prop[1]][1], 300)
        size = rnd.choice([0, 0, 1, 2, rnd.randint(0, most), most])
        return [number(rnd, prop[2], -100, 100) for _ in range(size)]

    rows, positions = [], []
    for _ in range(n_vertices):
        row = []
        for p in props:
            row.append(list_value(p) if p[0] == "list" else number(rnd, p[0], -50, 50))
        rows.append(row)
        positions.append(tuple(float(row[props.index((coord_type, a))]) for a in "xyz"))
    index_type = rnd.choice([t for t in INT_TYPES if INT_RANGES[t][1] >= n_vertices - 1])
    face_props = [("list", rnd.choice(INT_TYPES), index_type, "vertex_indices")]
    for k in range(rnd.randint(0, 2)):
        face_props.insert(rnd.randint(0, len(face_props)), list_property("f%d" % k))
    polygons = [rnd.sample(range(n_vertices), min(n_vertices, rnd.choice([3, 3, 4, 5]))) for _ in range(rnd.randint(1, 12))]
    face_rows = [[poly if p[3] == "vertex_indices" else list_value(p) for p in face_props] for poly in polygons]
    between = []
    for k in range(rnd.randint(1, 3)):
        extra = [list_property("e%d" % j) if rnd.random() < 0.6 else (rnd.choice(ALL_TYPES), "s%d" % j)
                 for j in range(rnd.randint(1, 3))]
        between.append((rnd.choice(["edge", "material", "range_grid", "face_extra"]) + str(k), extra,
                        [[list_value(p) if p[0] == "list" else number(rnd, p[0], -100, 100) for p in extra]
                         for _ in range(rnd.randint(0, 6))]))
    after = between[rnd.randint(0, len(between)):]
    elements = [("vertex", props, rows)] + between[:len(between) - len(after)] + [("face", face_props, face_rows)] + after
    encoding = rnd.choice(["binary_big_endian", "binary_big_endian", "binary_little_endian", "ascii"])
    data = pf.ply_bytes(encoding, elements)

    def corner_of(f, k):
        return corner(positions[polygons[f][k]])
    label = "%s %s, vertex lists counted by %s" % (encoding, coord_type, " ".join(p[1] for p in props if p[0] == "list"))
    return data, fan_triangles(polygons, corner_of), True, label


# --- OBJ ----------------------------------------------------------------------------------------

def obj_face_words(corners, form, ref, counts):
    """The words of a face line: each corner (point, UV, normal) in the index form, an index i
    written as ref(i, how many of its kind are defined so far)."""
    words = []
    for v, t, m in corners:
        w = ref(v, counts[0])
        if form == "v/t":
            w += "/" + ref(t, counts[1])
        elif form == "v//n":
            w += "//" + ref(m, counts[2])
        elif form == "v/t/n":
            w += "/" + ref(t, counts[1]) + "/" + ref(m, counts[2])
        words.append(w)
    return words


def generate_obj(rnd):
    """(file bytes, expected corners, whether assimp reads the form, a label)."""
    eol = rnd.choice(["\n", "\r\n"])
    comments = rnd.random() < 0.4
    continuation = rnd.random() < 0.3
    lines = []

    def emit(text, comment_ok=True):
        if comments and comment_ok and rnd.random() < 0.3:
            text += rnd.choice([" # note", "# tight", " #"])
        if continuation and rnd.random() < 0.2 and " " in text.strip():
            # A continued line: split at a blank.
            at = text.index(" ", 1)
            text = text[:at] + " \\" + eol + " " + text[at + 1:]
        lines.append(text)

    points, uvs, normals = [], [], []
    colours = rnd.random() < 0.2
    polygons = []
    materials = ["red", "Red Paint", "mat.001", "a/b", "ünï", "#hash", "x" * 40]
    pending_v = rnd.randint(3, 20)
    for _ in range(pending_v):
        p = tuple(f32(rnd.uniform(-10, 10)) for _ in range(3))
        c = tuple(f32(rnd.random()) for _ in range(3)) if colours else None
        points.append((p, c))
        emit("v " + " ".join(repr(x) for x in p + (c or ())))
    use_uv, use_n = rnd.random() < 0.5, rnd.random() < 0.5
    for _ in range(rnd.randint(1, 8) if use_uv else 0):
        uv = (f32(rnd.random()), f32(rnd.random()))
        uvs.append(uv)
        emit("vt %r %r" % uv)
    for _ in range(rnd.randint(1, 8) if use_n else 0):
        n = tuple(f32(rnd.uniform(-1, 1)) for _ in range(3))
        normals.append(n)
        emit("vn %r %r %r" % n)
    form = rnd.choice(["v"] + (["v/t"] if use_uv else []) + (["v//n"] if use_n else []) +
                      (["v/t/n"] if use_uv and use_n else []))
    negative = rnd.random() < 0.3
    for _ in range(rnd.randint(1, 20)):
        r = rnd.random()
        if r < 0.1:
            emit("g group%d" % rnd.randint(0, 9))
        elif r < 0.15:
            emit("o object%d" % rnd.randint(0, 9))
        elif r < 0.25:
            # A material name runs to the end of its line: no comment after it.
            emit("usemtl " + rnd.choice(materials), comment_ok=False)
        elif r < 0.3:
            emit("s %s" % rnd.choice(["off", "1", "2"]))
        n = rnd.choice([3, 3, 4, 5, 7])
        corners = []
        distinct = rnd.sample(range(len(points)), n) if n <= len(points) and rnd.random() < 0.9 else None
        for k in range(n):
            v = distinct[k] if distinct else rnd.randrange(len(points))
            t = rnd.randrange(len(uvs)) if "t" in form else None
            m = rnd.randrange(len(normals)) if "n" in form else None
            corners.append((v, t, m))

        def ref(i, count):
            return str(i - count) if negative else str(i + 1)

        words = obj_face_words(corners, form, ref, (len(points), len(uvs), len(normals)))
        emit("f " + " ".join(words))
        polygons.append(corners)
    data = (eol.join(lines) + eol).encode("utf-8")

    def corner_of(f, k):
        v, t, m = polygons[f][k]
        p, c = points[v]
        maps = []
        if t is not None:
            maps.append(uvs[t] + (0.0,))
        if c is not None:
            maps.append(c)
        return corner(p, maps, normals[m] if m is not None else None)

    # assimp and tinyobjloader refuse a comment after a face; assimp mends polygons that name
    # a point twice.
    # assimp does not join continued lines either.
    distinct = all(len({points[c[0]][0] for c in p}) == len(p) for p in polygons)
    continued = any(line.count(eol) for line in lines)
    return data, fan_triangles(polygons, corner_of), not comments and distinct and not continued, "%s %s" % (form, "crlf" if eol == "\r\n" else "lf")


def obj_number(rnd, v):
    """A float32 value in one of the forms a C reader takes: exponent, sign, no digit before or
    after the point."""
    text = repr(v)
    r = rnd.random()
    if r < 0.15:
        return "%.9e" % v
    if r < 0.25 and v >= 0:
        return "+" + text
    if r < 0.35 and text.startswith(("0.", "-0.")):
        return text.replace("0.", ".", 1)
    if r < 0.4 and v == int(v):
        return "%d." % v
    return text


def generate_obj_mixed(rnd):
    """(file bytes, expected corners, whether assimp reads the form, a label): points, UVs and
    normals defined between the faces, each corner indexed from the start or back from the
    last one defined so far, tabs and runs of blanks between words, very long lines (a wide
    polygon, a run of blanks), numbers in every form strtod reads, a weight after a point, a
    UV of one value (v is 0) or of three (w given as 0)."""
    eol = rnd.choice(["\n", "\r\n"])
    lines, points, uvs, normals, polygons = [], [], [], [], []
    form = rnd.choice(["v", "v/t", "v//n", "v/t/n"])
    labels = [form]
    wide = long_blank = False
    blank_runs = rnd.random() < 0.15

    def gap():
        nonlocal long_blank
        r = rnd.random()
        if blank_runs and not long_blank and r < 0.05:
            long_blank = True
            return " " * rnd.randint(5000, 70000)
        return rnd.choice([" ", "  ", "\t", " \t "]) if r < 0.3 else " "

    def define(kind):
        if kind == "v":
            p = tuple(f32(rnd.uniform(-10, 10) if rnd.random() < 0.85 else
                          rnd.choice([float(rnd.randint(-5, 5)), 1e-30, -1e30])) for _ in range(3))
            points.append(p)
            words = [obj_number(rnd, x) for x in p] + (["1.0"] if rnd.random() < 0.1 else [])
        elif kind == "vt":
            if rnd.random() < 0.15:
                uv = (f32(rnd.random()), 0.0)
                words = [obj_number(rnd, uv[0])]
            else:
                uv = (f32(rnd.random()), f32(rnd.random()))
                words = [obj_number(rnd, x) for x in uv] + (["0"] if rnd.random() < 0.2 else [])
            uvs.append(uv)
        else:
            n = tuple(f32(rnd.uniform(-1, 1)) for _ in range(3))
            normals.append(n)
            words = [obj_number(rnd, x) for x in n]
        lines.append(kind + gap() + gap().join(words))

    def ref(i, count):
        return str(i - count) if rnd.random() < 0.5 else str(i + 1)

    for _ in range(rnd.randint(1, 12)):
        for _ in range(rnd.randint(0 if points else 3, 6)):
            define("v")
        for _ in range(rnd.randint(0 if uvs else 1, 3) if "t" in form else 0):
            define("vt")
        for _ in range(rnd.randint(0 if normals else 1, 3) if "n" in form else 0):
            define("vn")
        n = rnd.choice([3, 3, 4, 6])
        if not wide and rnd.random() < 0.03:
            wide, n = True, rnd.randint(200, 1500)
        at = rnd.sample(range(len(points)), n) if n <= len(points) and rnd.random() < 0.9 else \
            [rnd.randrange(len(points)) for _ in range(n)]
        corners = [(v, rnd.randrange(len(uvs)) if "t" in form else None,
                    rnd.randrange(len(normals)) if "n" in form else None) for v in at]
        words = obj_face_words(corners, form, ref, (len(points), len(uvs), len(normals)))
        lines.append("f" + gap() + gap().join(words) + rnd.choice(["", " ", "\t"]))
        polygons.append(corners)
    if wide:
        labels.append("wide polygon")
    if long_blank:
        labels.append("long blank runs")
    data = (eol.join(lines) + eol).encode("ascii")

    def corner_of(f, k):
        v, t, m = polygons[f][k]
        return corner(points[v], [uvs[t] + (0.0,)] if t is not None else [], normals[m] if m is not None else None)
    # assimp cuts wide polygons its own way and mends those that name a point twice; it reads
    # a line past its own length limit (the long blank runs) and a number of more than 20
    # digits otherwise than strtod does.
    distinct = all(len({points[c[0]] for c in p}) == len(p) for p in polygons)
    huge = re.search(rb"[0-9]{21}", data) is not None
    return data, fan_triangles(polygons, corner_of), distinct and not wide and not long_blank and not huge, \
        ", ".join(labels)


# Elements of an OBJ file that are no faces: a warning names each kind the file holds.
OBJ_NON_FACE_KINDS = ("p", "l", "curv", "curv2", "surf")


def generate_obj_elements(rnd):
    """(file bytes, (expected corners, the kinds of elements a warning must name), whether assimp
    reads the form, a label): faces among the elements that are none, points ("p"), lines ("l",
    with texture numbers or without), parameter-space vertices ("vp", of one to three values),
    free-form curves and surfaces with their attributes and bodies ("cstype", "deg", "curv",
    "curv2", "surf", "parm", "trim", "end"), and the statements of grouping and display in any mix:
    "o", "g" of several names, "s" (a number, off, 0), "mg", "lod", "shadow_obj", "bevel"."""
    eol = rnd.choice(["\n", "\r\n"])
    lines, points, uvs, normals, params, polygons = [], [], [], [], [], []
    form = rnd.choice(["v", "v/t", "v//n", "v/t/n"])
    negative = rnd.random() < 0.4
    kinds = set()
    free_form = False

    def ref(i, count):
        return str(i - count) if negative and rnd.random() < 0.7 else str(i + 1)

    def define(kind):
        if kind == "v":
            p = tuple(f32(rnd.uniform(-10, 10)) for _ in range(3))
            points.append(p)
            lines.append("v " + " ".join(obj_number(rnd, x) for x in p))
        elif kind == "vt":
            uv = (f32(rnd.random()), f32(rnd.random()))
            uvs.append(uv)
            lines.append("vt %r %r" % uv)
        elif kind == "vn":
            n = tuple(f32(rnd.uniform(-1, 1)) for _ in range(3))
            normals.append(n)
            lines.append("vn %r %r %r" % n)
        else:
            params.append(1)
            lines.append("vp " + " ".join(repr(f32(rnd.random())) for _ in range(rnd.randint(1, 3))))

    def other():
        nonlocal free_form
        r = rnd.random()
        if r < 0.2:
            kinds.add("p")
            lines.append("p " + " ".join(ref(rnd.randrange(len(points)), len(points))
                                         for _ in range(rnd.randint(1, 5))))
        elif r < 0.4:
            kinds.add("l")
            textured = uvs and rnd.random() < 0.5
            lines.append("l " + " ".join(
                ref(rnd.randrange(len(points)), len(points)) +
                ("/" + ref(rnd.randrange(len(uvs)), len(uvs)) if textured else "")
                for _ in range(rnd.randint(2, 6))))
        elif r < 0.5:
            define("vp")
        elif r < 0.6:
            free_form = True
            lines.append("cstype " + rnd.choice(["bspline", "rat bspline", "bezier", "cardinal", "taylor"]))
            lines.append("deg %d" % rnd.randint(1, 3))
            if params and rnd.random() < 0.5:
                kinds.add("curv2")
                lines.append("curv2 " + " ".join(ref(rnd.randrange(len(params)), len(params))
                                                 for _ in range(rnd.randint(2, 5))))
            elif rnd.random() < 0.5:
                kinds.add("curv")
                lines.append("curv 0.0 1.0 " + " ".join(ref(rnd.randrange(len(points)), len(points))
                                                        for _ in range(rnd.randint(2, 5))))
            else:
                kinds.add("surf")
                lines.append("surf 0.0 1.0 0.0 1.0 " + " ".join(ref(rnd.randrange(len(points)), len(points))
                                                                for _ in range(4)))
            lines.append("parm u 0.0 0.0 1.0 1.0")
            if rnd.random() < 0.3:
                lines.append("trim 0.0 1.0 1")
            lines.append("end")
        elif r < 0.7:
            lines.append("o " + rnd.choice(["body", "part 2", "x" * 30]))
        elif r < 0.8:
            lines.append("g " + " ".join("g%d" % rnd.randint(0, 9) for _ in range(rnd.randint(0, 3))))
        elif r < 0.88:
            lines.append("s " + rnd.choice(["off", "0", "1", "7"]))
        else:
            lines.append(rnd.choice(["mg 1 0.5", "mg off", "lod 2", "shadow_obj shadow.obj", "trace_obj t.obj",
                                     "bevel on", "c_interp off", "d_interp on", "usemap off", "maplib a.mtl"]))

    for _ in range(rnd.randint(3, 8)):
        define("v")
    for kind, on in (("vt", "t" in form), ("vn", "n" in form)):
        for _ in range(rnd.randint(1, 3) if on else 0):
            define(kind)
    for _ in range(rnd.randint(1, 10)):
        for _ in range(rnd.randint(0, 3)):
            other()
        for _ in range(rnd.randint(0, 2)):
            define(rnd.choice(["v", "vp"] + (["vt"] if "t" in form else []) + (["vn"] if "n" in form else [])))
        n = rnd.choice([3, 3, 4, 5])
        at = rnd.sample(range(len(points)), min(n, len(points)))
        corners = [(v, rnd.randrange(len(uvs)) if "t" in form else None,
                    rnd.randrange(len(normals)) if "n" in form else None) for v in at]
        lines.append("f " + " ".join(obj_face_words(corners, form, ref, (len(points), len(uvs), len(normals)))))
        polygons.append(corners)
    for _ in range(rnd.randint(0, 2)):
        other()
    data = (eol.join(lines) + eol).encode("ascii")

    def corner_of(f, k):
        v, t, m = polygons[f][k]
        return corner(points[v], [uvs[t] + (0.0,)] if t is not None else [], normals[m] if m is not None else None)
    label = ", ".join([form] + sorted(kinds) + (["vp"] if params else []))
    # assimp has no free-form geometry.
    return data, (fan_triangles(polygons, corner_of), sorted(kinds)), not free_form, label


# --- classic geometry (.geo, .bgeo) ---------------------------------------------------------------

def generate_geo(rnd):
    """(file bytes, expected corners, False, a label): a classic ASCII .geo or binary .bgeo of
    triangles and quads with normals, UVs and colours per point, and UVs or colours per corner;
    the file's suffix is the label's first word."""
    import geo_fixtures as gf
    n = rnd.randint(4, 16)
    points = [tuple(f32(rnd.uniform(-9, 9)) for _ in range(3)) for _ in range(n)]

    def values(count):
        return [tuple(f32(rnd.uniform(-1, 1)) for _ in range(3)) for _ in range(count)]
    point_attrs, per_point = [], []
    for name, kind in (("N", "vector"), ("uv", "float"), ("Cd", "float")):
        if rnd.random() < 0.5:
            point_attrs.append(gf.Attr(name, kind, 3, values(n)))
            per_point.append(name)
    vertex_names = [name for name in ("uv2", "c") if rnd.random() < 0.5]
    vertex_attrs = [gf.Attr(name, "float", 3) for name in vertex_names]
    polygons, corners = [], []
    for _ in range(rnd.randint(1, 12)):
        poly = rnd.sample(range(n), rnd.choice([3, 4]))
        polygons.append([(p, tuple(values(len(vertex_attrs)))) for p in poly])
    binary = rnd.random() < 0.5
    geo = gf.Geo([p + (1.0,) for p in points], polygons, point_attrs, vertex_attrs)
    data = gf.bgeo_bytes(geo) if binary else gf.geo_text(geo, newline=rnd.choice(["\n", "\r\n"])).encode()
    by_name = {a.name: a.values for a in point_attrs}

    def corner_of(f, k):
        p, own = polygons[f][k]
        maps = [by_name[name][p] for name in per_point if name != "N"] + list(own)
        return corner(points[p], maps, by_name["N"][p] if "N" in by_name else None)
    label = "%s %s" % ("bgeo" if binary else "geo", " ".join(per_point + vertex_names))
    return data, fan_triangles([[p for p, _ in poly] for poly in polygons], corner_of), False, label


# --- JSON and binary-JSON geometry documents (.geo, .bgeo) ---------------------------------------

def ga_attribute(rnd, name, values, type_name, binary):
    """One attribute of `values` (tuples of 3, or 4 for "hpoint") in a layout, storage and number-list form drawn;
    constant pages hold one value, so the values of such a page are made equal (in place)."""
    import ga_fixtures as ga
    layout = rnd.choice(["tuples", "arrays", "pages"])
    uniform = rnd.choice([None, "f32"]) if binary else None
    storage = rnd.choice(["fpreal32", "fpreal64"])
    if uniform and storage == "fpreal64":
        uniform = "f64"
    kw = {}
    if layout == "pages":
        pagesize = rnd.randint(1, 6)
        packing = rnd.choice([[3], [2, 1], [1, 2], [1, 1, 1]] if len(values[0]) == 3 else [[4], [3, 1], [2, 2], [1, 3]])
        pages = (len(values) + pagesize - 1) // pagesize
        constant = None
        if rnd.random() < 0.5:
            constant = [[rnd.random() < 0.4 for _ in range(pages)] for _ in packing]
            off = 0
            for m, width in enumerate(packing):
                for page, flag in enumerate(constant[m]):
                    first = page * pagesize
                    for i in range(first, min(first + pagesize, len(values)) if flag else first):
                        v = list(values[i])
                        v[off:off + width] = values[first][off:off + width]
                        values[i] = tuple(v)
                off += width
        kw = {"pagesize": pagesize, "packing": packing, "constant": constant}
    return ga.attribute(name, values, size=len(values[0]), type_name=type_name, layout=layout, storage=storage, uniform=uniform, **kw)


def generate_ga(rnd):
    """(file bytes, expected corners, False, a label): a JSON or binary-JSON geometry document
    of polygons (two corners now and then: no triangle) with positions, and now and then
    normals, UVs ("uv") and colours of point, vertex or primitive owner, velocities ("v") of the
    points, primitive groups; the file's suffix is the label's first word."""
    import ga_fixtures as ga
    binary = rnd.random() < 0.5
    n = rnd.randint(3, 14)
    points = [tuple(f32(rnd.uniform(-9, 9)) for _ in range(3)) for _ in range(n)]
    polygons = []
    for _ in range(rnd.randint(1, 8)):
        size = rnd.choice([2, 3, 3, 4, 5, 6]) if n >= 6 else 3
        polygons.append(rnd.sample(range(n), size))
    # A document of two-corner polygons alone has no face to convert.
    if all(len(p) < 3 for p in polygons):
        polygons.append(rnd.sample(range(n), 3))
    corners = sum(len(p) for p in polygons)
    owners = {"point": n, "vertex": corners, "primitive": len(polygons)}

    def values(count):
        return [tuple(f32(rnd.uniform(-1, 1)) for _ in range(3)) for _ in range(count)]
    attrs = {"point": [], "vertex": [], "primitive": []}
    by_owner = {}
    # An "hpoint" holds (x / w, y / w, z / w, w); w a power of two keeps it exact. Constant
    # pages make values equal, so the points are taken back from what is stored.
    p_type = rnd.choice([None, "vector", "hpoint"])
    if p_type == "hpoint":
        stored = [tuple(x / w for x in p) + (w,) for p, w in zip(points, (rnd.choice([0.5, 1.0, 2.0]) for _ in points))]
    else:
        stored = list(points)
    attrs["point"].append(ga_attribute(rnd, "P", stored, p_type, binary))
    points = [tuple(x * t[3] for x in t[:3]) if p_type == "hpoint" else t for t in stored]
    labels = ["P %s" % p_type]
    fps_velocity = None
    if rnd.random() < 0.3:
        v = values(n)
        attrs["point"].append(ga_attribute(rnd, "v", v, "vector", binary))
        fps_velocity = v
        labels.append("v")
    colour_owner = rnd.choice(list(owners))
    kinds = [("N", rnd.choice(list(owners)), "normal"), ("uv", rnd.choice(list(owners)), None)]
    kinds += [("Cd%d" % k if k else "Cd", colour_owner, "color") for k in range(rnd.choice([0, 0, 1, 2]))]
    for name, owner, type_name in kinds:
        if name in ("N", "uv") and rnd.random() < 0.5:
            continue
        vs = values(owners[owner])
        at = rnd.randrange(len(attrs[owner]) + 1)
        attrs[owner].insert(at, ga_attribute(rnd, name, vs, type_name, binary))
        by_owner[name] = (owner, vs)
        labels.append("%s %s" % (name, owner))
    groups = []
    if rnd.random() < 0.3:
        groups = [("g%d" % k, ("ordered", sorted(rnd.sample(range(len(polygons)), rnd.randint(1, len(polygons))))))
                  for k in range(rnd.randint(1, 2))]
    doc = ga.document(points, polygons, attrs["point"], attrs["vertex"], attrs["primitive"], prim_groups=groups,
                      uniform_topology=binary and rnd.random() < 0.5)
    data = ga.binary(doc, string_table=rnd.random() < 0.5) if binary else ga.json_text(doc).encode()
    # The attributes reach the mesh in the order the document holds them (points first).
    starts = [sum(len(p) for p in polygons[:f]) for f in range(len(polygons))]

    def at(name, f, k):
        owner, vs = by_owner[name]
        return vs[{"point": polygons[f][k], "vertex": starts[f] + k, "primitive": f}[owner]]

    def corner_of(f, k):
        maps = [at(name, f, k) for name in by_owner if name != "N"]
        return corner(points[polygons[f][k]], maps, at("N", f, k) if "N" in by_owner else None,
                      tuple(f32(x / 24.0) for x in fps_velocity[polygons[f][k]]) if fps_velocity else None)
    out = []
    for f, poly in enumerate(polygons):
        for t in range(len(poly) - 2):
            out.append(tuple(corner_of(f, j) for j in (0, t + 2, t + 1)))
    return data, sorted(out), False, "%s %s" % ("bgeo" if binary else "geo", ", ".join(labels))


# --- scene-description files (.klscene) ------------------------------------------------------------

# The node the converter is pointed at, over the mesh m.
KLSCENE_NODE = ("Node n {\n  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), "
                "Vector(0, 0, 0));\n  geometry = m;\n}\n")


def klscene_bytes(rnd, text, labels):
    """The scene file of the text, compressed now and then."""
    import gzip
    import scene_mesh_writer as sw
    data = text.encode("ascii")
    if rnd.random() < 0.3:
        data = gzip.compress(sw.PZ_HEADER + data)
        labels.append("compressed")
    return data


def generate_klscene(rnd):
    """(file bytes, expected corners, False, a label): a GeomStaticMesh of triangles under a
    node (others beside it), its lists written out or packed, the file compressed now and
    then, with normals and their faces, velocities, map channels of their own faces, named by
    a typed or a generic list of strings."""
    sys.path.insert(0, os.path.join(pf.SRC, "scenelang", "tests"))
    import scene_mesh_writer as sw
    n = rnd.randint(3, 14)
    points = [tuple(f32(rnd.uniform(-9, 9)) for _ in range(3)) for _ in range(n)]
    faces = [tuple(rnd.sample(range(n), 3)) for _ in range(rnd.randint(1, 10))]
    encoded = rnd.random() < 0.5
    props = ["  vertices = %s;\n" % sw.vector_list(points, encoded),
             "  faces = %s;\n" % sw.int_list([i for f in faces for i in f], encoded)]
    labels = ["packed" if encoded else "plain"]
    normals = normal_faces = velocities = None
    if rnd.random() < 0.4:
        normals = [tuple(f32(rnd.uniform(-1, 1)) for _ in range(3)) for _ in range(rnd.randint(1, 8))]
        normal_faces = [tuple(rnd.randrange(len(normals)) for _ in range(3)) for _ in faces]
        props.append("  normals = %s;\n" % sw.vector_list(normals, encoded))
        props.append("  faceNormals = %s;\n" % sw.int_list([i for f in normal_faces for i in f], encoded))
        labels.append("normals")
    if rnd.random() < 0.3:
        velocities = [tuple(f32(rnd.uniform(-3, 3)) for _ in range(3)) for _ in range(n)]
        props.append("  velocities = %s;\n" % sw.vector_list(velocities, encoded))
        labels.append("velocities")
    channels = []
    for number in rnd.sample(range(0, 20), rnd.randint(0, 3)):
        values = [tuple(f32(rnd.uniform(-2, 2)) for _ in range(3)) for _ in range(rnd.randint(1, 8))]
        own = [tuple(rnd.randrange(len(values)) for _ in range(3)) for _ in faces]
        channels.append((number, values, own))
    if channels:
        props.append("  map_channels = List(%s);\n" % ", ".join(
            "List(%d, %s, %s)" % (number, sw.vector_list(values, encoded), sw.int_list([i for f in own for i in f], encoded))
            for number, values, own in channels))
        names = ", ".join('"ch %d"' % number for number, _v, _f in channels)
        if rnd.random() < 0.6:
            props.append("  map_channels_names = %s(%s);\n" % (rnd.choice(["List", "ListString"]), names))
        labels.append("%d map channels" % len(channels))
    rnd.shuffle(props)
    other = "GeomStaticMesh other {\n  vertices = ListVector(Vector(0, 0, 0));\n  faces = ListInt();\n}\n"
    text = (other if rnd.random() < 0.3 else "") + "GeomStaticMesh m {\n%s}\n" % "".join(props) + KLSCENE_NODE
    data = klscene_bytes(rnd, text, labels)

    def corner_of(f, k):
        i = faces[f][k]
        maps = [values[own[f][k]] for _number, values, own in channels]
        return corner(points[i], maps, normals[normal_faces[f][k]] if normals else None,
                      velocities[i] if velocities else None)
    return data, fan_triangles([list(f) for f in faces], corner_of), False, "klscene " + ", ".join(labels)


# Literals a scene file's lists may hold beside what the mesh is read from: numbers at the
# edges of the C types (and the special values the C libraries print), texts in both quotes.
KLSCENE_NUMBERS = ("0", "-0", "5.", "1E+3", "2147483647", "-2147483648", "4294967296", "1.7976931348623157e308",
                   "4.9e-324", "3.4028234663852886e38", "1e-45", "1.#INF", "-1.#INF", "1.#QNAN", "nan",
                   "123456789012345678901234567890")


def klscene_text(rnd, long_ok=True):
    """(a string literal, the text it stands for): double quotes hold anything but a double
    quote; in single quotes a backslash takes the next character as it is. Now and then longer
    than a token keeps (read again from the file when asked for)."""
    alphabet = "abc XYZ 019_-+.,;:()[]{}/\\#'\"\t"
    length = rnd.choice([0, 1, 5, 20]) if not long_ok or rnd.random() < 0.8 else rnd.randint(1000, 2600)
    text = "".join(rnd.choice(alphabet) for _ in range(length))
    if rnd.random() < 0.5:
        text = text.replace('"', "q")
        return '"%s"' % text, text
    return "'%s'" % text.replace("\\", "\\\\").replace("'", "\\'"), text


def klscene_literal(rnd, depth):
    """A literal of any kind the lists hold, generic lists of them nested to the depth."""
    r = rnd.random()
    if r < 0.3:
        return rnd.choice(KLSCENE_NUMBERS)
    if r < 0.4:
        return "Vector(%s, %s, %s)" % tuple(rnd.choice(KLSCENE_NUMBERS[:12]) for _ in range(3))
    if r < 0.5:
        return klscene_text(rnd)[0]
    if r < 0.6:
        return rnd.choice(["ListInt(%s)" % ", ".join(str(rnd.randint(-9, 9)) for _ in range(rnd.randint(0, 4))),
                           "ListFloat(%s)" % ", ".join(rnd.choice(KLSCENE_NUMBERS[:12]) for _ in range(rnd.randint(0, 4))),
                           "ListString(%s)" % ", ".join(klscene_text(rnd, False)[0] for _ in range(rnd.randint(0, 3))),
                           "ListVector()", "List()"])
    if depth <= 0:
        return "List()"
    return "List(%s)" % ", ".join(klscene_literal(rnd, depth - 1) for _ in range(rnd.randint(0, 4)))


def generate_klscene_lists(rnd):
    """(file bytes, expected corners and map channel names, False, a label): the mesh's map
    channels among lists of literals of every kind, nested at several depths: entries with
    more items than a channel needs, channel numbers written in any number form, the list
    held by another object and referenced (by several meshes, or an entry of it picked by
    index), names in either quote, long ones among them, and other properties holding
    nested lists, empty lists and numbers at the edges."""
    sys.path.insert(0, os.path.join(pf.SRC, "scenelang", "tests"))
    import scene_mesh_writer as sw
    n = rnd.randint(3, 10)
    points = [tuple(f32(rnd.uniform(-9, 9)) for _ in range(3)) for _ in range(n)]
    faces = [tuple(rnd.sample(range(n), 3)) for _ in range(rnd.randint(1, 6))]
    encoded = rnd.random() < 0.5
    labels = ["packed" if encoded else "plain"]
    channels = []
    for number in rnd.sample(range(0, 20), rnd.randint(1, 3)):
        values = [tuple(f32(rnd.uniform(-2, 2)) for _ in range(3)) for _ in range(rnd.randint(1, 6))]
        own = [tuple(rnd.randrange(len(values)) for _ in range(3)) for _ in faces]
        channels.append((number, values, own))

    def number_text(v):
        return rnd.choice(["%d" % v, "%d." % v, "%d.0" % v, "%de0" % v, "%dE+0" % v, "%d0e-1" % v, "+%d" % v])

    entries = []
    for number, values, own in channels:
        items = [number_text(number), sw.vector_list(values, encoded), sw.int_list([i for f in own for i in f], encoded)]
        if rnd.random() < 0.3:
            items += [klscene_literal(rnd, 3) for _ in range(rnd.randint(1, 3))]
            labels.append("channel %d of %d items" % (number, len(items)))
        entries.append("List(%s)" % ", ".join(items))
    prelude, mesh_props = [], []
    how = rnd.choice(["inline", "held", "picked"])
    labels.append("channels " + how)
    if how == "inline":
        mesh_props.append("  map_channels = List(%s);\n" % ", ".join(entries))
    elif how == "held":
        prelude.append("SettingsUnitsInfo holder {\n  lists = List(%s);\n}\n" % ", ".join(entries))
        reference = "holder.lists"
        mesh_props.append("  map_channels = %s;\n" % reference)
    else:
        # The channels' list nested in a list of other literals, picked by its indexes.
        depth = rnd.randint(1, 3)
        text, path = "List(%s)" % ", ".join(entries), []
        for _ in range(depth):
            before = [klscene_literal(rnd, 2) for _ in range(rnd.randint(0, 2))]
            after = [klscene_literal(rnd, 2) for _ in range(rnd.randint(0, 2))]
            text = "List(%s)" % ", ".join(before + [text] + after)
            path.insert(0, len(before))
        prelude.append("SettingsUnitsInfo holder {\n  lists = %s;\n}\n" % text)
        reference = "holder.lists" + "".join("[%d]" % i for i in path)
        mesh_props.append("  map_channels = %s;\n" % reference)
        labels.append("at depth %d" % depth)
    names = None
    if rnd.random() < 0.7:
        # Distinct: the sets of a file keep one of each name.
        texts = []
        while len(texts) < len(channels):
            literal = klscene_text(rnd)
            if literal[1] not in [t for _l, t in texts]:
                texts.append(literal)
        # A typed list of texts keeps the first 1023 characters of each; a set's name, its
        # first 1024 bytes.
        typed = rnd.random() < 0.5
        names = [t[:1023 if typed else 1024] for _l, t in texts]
        mesh_props.append("  map_channels_names = %s(%s);\n" % ("ListString" if typed else "List",
                                                                 ", ".join(l for l, _t in texts)))
        if any(len(t) > 1000 for t in names):
            labels.append("long names")
    for k in range(rnd.randint(0, 3)):
        mesh_props.append("  extra%d = %s;\n" % (k, klscene_literal(rnd, 4)))
    mesh_props += ["  vertices = %s;\n" % sw.vector_list(points, encoded),
                   "  faces = %s;\n" % sw.int_list([i for f in faces for i in f], encoded)]
    rnd.shuffle(mesh_props)
    mesh = "GeomStaticMesh m {\n%s}\n" % "".join(mesh_props)
    node = KLSCENE_NODE
    if how != "inline" and rnd.random() < 0.5:
        # Another mesh, after this one, that takes the same list.
        mesh += "GeomStaticMesh m2 {\n  vertices = ListVector(Vector(0, 0, 0));\n  faces = ListInt();\n" \
                "  map_channels = %s;\n}\n" % reference
        labels.append("list referenced twice")
    text = "".join(prelude) + (mesh + node if rnd.random() < 0.5 else node + mesh)
    data = klscene_bytes(rnd, text, labels)

    def corner_of(f, k):
        i = faces[f][k]
        return corner(points[i], [values[own[f][k]] for _number, values, own in channels])
    return data, (fan_triangles([list(f) for f in faces], corner_of), names), False, "klscene " + ", ".join(labels)


# --- PRT particle files --------------------------------------------------------------------------

def generate_prt(rnd):
    """(file bytes, expected points, False, a label): particles whose channels come in any
    order: positions and colours of half, single or double precision, and velocities, sizes,
    IDs and ages beside them."""
    import prt2klmesh_test as pt
    n = rnd.randint(1, 60)
    float_types = {pt.HALF: "e", pt.FLOAT: "f", pt.DOUBLE: "d"}

    def values(t, arity, lo, hi):
        code = float_types[t]
        return [tuple(struct.unpack("<" + code, struct.pack("<" + code, rnd.uniform(lo, hi)))[0]
                      for _ in range(arity)) for _ in range(n)]

    def as_read(v, t):
        # The format's readers keep no subnormal half: it reads as zero.
        return tuple(0.0 if t == pt.HALF and abs(x) < 2.0 ** -14 else x for x in v)
    kinds = {}
    p_type = rnd.choice(list(float_types))
    channels = [("Position", p_type, 3)]
    data = {"Position": values(p_type, 3, -100, 100)}
    labels = ["P %s" % float_types[p_type]]
    for name, arity, lo, hi in (("Color", 3, 0, 1), ("Velocity", 3, -48, 48), ("Size", 1, 0.1, 2)):
        if rnd.random() < 0.5:
            t = rnd.choice(list(float_types))
            channels.append((name, t, arity))
            data[name] = values(t, arity, lo, hi)
            kinds[name] = t
            labels.append("%s %s" % (name, float_types[t]))
    if rnd.random() < 0.4:
        channels.append(("ID", pt.INT64, 1))
        data["ID"] = [(j,) for j in range(n)]
    if rnd.random() < 0.3:
        channels.append(("Age", pt.FLOAT, 2))
        data["Age"] = [(1.0, 2.0)] * n
    rnd.shuffle(channels)
    kinds["Position"] = p_type
    expected = sorted(corner(as_read(data["Position"][j], p_type),
                             [as_read(data["Color"][j], kinds["Color"])] if "Color" in data else [])
                      for j in range(n))
    return pt.prt_bytes(n, channels, data), expected, False, "prt " + ", ".join(labels)


# --- particle-fluid .bin ----------------------------------------------------------------------

def generate_bin(rnd):
    """(file bytes, expected corners, False, a label): one or more mesh chunks (a chunk's faces
    index every vertex read so far), then now and then a UV chunk of k values per vertex and a
    velocity chunk, in either order. The file has no normals: the converter computes them, so
    they are not compared (see NO_NORMALS)."""
    import bin_fixtures as bf
    points, faces, chunks = [], [], []
    for _ in range(rnd.randint(1, 3)):
        new = [tuple(f32(rnd.uniform(-20, 20)) for _ in range(3)) for _ in range(rnd.randint(0 if points else 3, 12))]
        points += new
        own = [tuple(rnd.sample(range(len(points)), 3)) for _ in range(rnd.randint(0, 10))]
        faces += own
        chunks.append(bf.mesh_chunk(new, own))
    if not faces:
        faces.append((0, 1, 2))
        chunks.append(bf.mesh_chunk([], [(0, 1, 2)]))
    labels = ["%d chunks" % len(chunks)]
    uvws = velocities = None
    tail = []
    if rnd.random() < 0.6:
        uvws = [tuple(f32(rnd.uniform(-2, 2)) for _ in range(3)) for _ in points]
        k = rnd.randint(0, 4)
        tail.append(bf.uv_chunk(uvws, k, rnd.getrandbits(32)))
        labels.append("uv k=%d" % k)
    if rnd.random() < 0.5:
        velocities = [tuple(f32(rnd.uniform(-48, 48)) for _ in range(3)) for _ in points]
        tail.append(bf.velocity_chunk(velocities))
        labels.append("velocity")
    rnd.shuffle(tail)
    data = bf.bin_bytes(*(chunks + tail))

    def corner_of(f, k):
        i = faces[f][k]
        return corner(points[i], [uvws[i]] if uvws else [], None,
                      tuple(f32(v / 24.0) for v in velocities[i]) if velocities else None)
    return data, fan_triangles([list(f) for f in faces], corner_of), False, "bin " + ", ".join(labels)


# --- Alembic (written by the reference library) --------------------------------------------------

BUILD = os.environ.get("KELO_BUILD_DIR") or os.path.dirname(pf.BIN)
ABC_GENERATE = os.path.join(BUILD, "tests", "abc_reference_generate")
SCOPES = ("con", "uni", "var", "vtx", "fvr")


def abc_param(rnd, where, name, kind, scope, elements, lo=-1.0, hi=1.0):
    """(description line, value at element) of a parameter of `elements` elements in its scope, its
    values drawn between lo and hi."""
    extent = {"n3f": 3, "v2f": 2, "c3f": 3, "c4f": 4, "f1": 1}[kind]
    indexed = rnd.random() < 0.4
    n_values = rnd.randint(1, 6) if indexed else elements
    values = [tuple(f32(rnd.uniform(lo, hi)) for _ in range(extent)) for _ in range(n_values)]
    indices = [rnd.randrange(n_values) for _ in range(elements)] if indexed else []
    words = ["param", where, name, kind, scope, str(n_values * extent)]
    words += [repr(x) for v in values for x in v]
    words += [str(len(indices))] + [str(i) for i in indices]

    def at(element):
        v = values[indices[element] if indexed else element]
        return v[:3] if extent >= 3 else v + (0.0,) * (3 - extent)
    return " ".join(words), at


def draw_uvs_and_colours(rnd, elements, lines, map_at, labels, with_uv, scopes=SCOPES):
    """Now and then the schema's UVs (with_uv), and up to two colours of three or four
    channels, each of a scope drawn among scopes; elements(scope) counts the scope's
    elements."""
    if with_uv and rnd.random() < 0.6:
        scope = rnd.choice(scopes)
        line, at = abc_param(rnd, "geom", "uv", "v2f", scope, elements(scope))
        lines.append(line)
        map_at.append((scope, at))
        labels.append("uv " + scope)
    for k in range(rnd.randint(0, 2)):
        scope, colour = rnd.choice(scopes), rnd.choice(["c3f", "c4f"])
        line, at = abc_param(rnd, "arb", "Cd%d" % k, colour, scope, elements(scope))
        lines.append(line)
        map_at.append((scope, at))
        labels.append("%s %s" % (colour, scope))


def draw_velocities(rnd, n_points, lines, map_at, labels):
    """Now and then the schema's velocities, one per point: their value per frame at a point,
    or None. They make the colour set "velocity" too."""
    if rnd.random() >= 0.3:
        return None
    values = [tuple(f32(rnd.uniform(-48, 48)) for _ in range(3)) for _ in range(n_points)]
    lines.append("velocities %d " % (3 * n_points) + " ".join(repr(x) for v in values for x in v))

    def at(i):
        # A velocity times the frame's length, in single precision as the converter takes it.
        return tuple(f32(x * f32(1.0 / 24)) for x in values[i])
    map_at.append(("vtx", at))
    labels.append("velocities")
    return at


def generate_abc_points(rnd):
    """(description, expected points, False, a label): curves or points with UVs (curves) and
    colours of any scope, indexed or not; uniform is per curve (per point for points)."""
    kind = rnd.choice(["curves", "points"])
    n_points = rnd.randint(2, 15)
    points = [tuple(f32(rnd.uniform(-5, 5)) for _ in range(3)) for _ in range(n_points)]
    if kind == "curves" and n_points >= 4 and rnd.random() < 0.4:
        # Curves of four points or more, for cubic ones.
        counts = [4] * rnd.randint(1, n_points // 4)
        counts[-1] += n_points - sum(counts)
    elif kind == "curves":
        cuts = sorted(rnd.sample(range(1, n_points), rnd.randint(0, min(3, n_points - 1))))
        counts = [b - a for a, b in zip([0] + cuts, cuts + [n_points])]
    else:
        counts = [1] * n_points
    curve_of = [f for f, n in enumerate(counts) for _ in range(n)]

    def elements(scope):
        return {"con": 1, "uni": len(counts), "var": n_points, "vtx": n_points, "fvr": n_points}[scope]

    def element(scope, i):
        return {"con": 0, "uni": curve_of[i]}.get(scope, i)

    lines = ["samples %d" % rnd.randint(1, 2), "object %s obj" % kind,
             "P %d " % (3 * n_points) + " ".join(repr(x) for p in points for x in p)]
    if kind == "curves":
        lines.append("counts %d " % len(counts) + " ".join(map(str, counts)))
    map_at, labels = [], [kind]
    # Cubic curves of four points or more, now and then; their varying and face-varying
    # values count the curves' segment ends, not their points (the converter leaves them out
    # with a notice), so these are drawn of the other scopes only.
    cubic = kind == "curves" and min(counts) >= 4 and rnd.random() < 0.7
    if cubic:
        basis = rnd.choice(["bezier", "bspline", "catmullrom"])
        lines.append("cubic " + basis)
        labels.append("cubic " + basis)
    draw_uvs_and_colours(rnd, elements, lines, map_at, labels, kind == "curves",
                         ("con", "uni", "vtx") if cubic else SCOPES)
    draw_velocities(rnd, n_points, lines, map_at, labels)
    # The schema's widths now and then, of any scope they can have (uniform is per curve, per
    # point for points), indexed or not: half of each is the radius of its point.
    radius_at = None
    if rnd.random() < 0.4:
        scope = rnd.choice(("con", "uni", "vtx") + (("var",) if kind == "curves" and not cubic else ()))
        line, at = abc_param(rnd, "geom", "width", "f1", scope, elements(scope), 0.01, 2.0)
        lines.append(line)
        labels.append("widths " + scope)

        def radius_at(i, scope=scope, at=at):
            return round(f32(at(element(scope, i))[0] * 0.5), 5)
    expected = sorted(corner(points[i], [at(element(scope, i)) for scope, at in map_at]) +
                      ((radius_at(i),) if radius_at else ()) for i in range(n_points))
    return "\n".join(lines) + "\n", expected, False, ", ".join(labels)


def abc_mesh_layout(kind, points, counts, indices, samples):
    """(description lines, each face's first corner, elements(scope), element(scope, corner))
    of a mesh or subdivision surface: how many values each scope holds, and which of them a
    corner takes."""
    n_points, corners = len(points), len(indices)
    starts = [sum(counts[:f]) for f in range(len(counts))]
    face_of = [f for f, n in enumerate(counts) for _ in range(n)]

    def elements(scope):
        return {"con": 1, "uni": len(counts), "var": n_points, "vtx": n_points, "fvr": corners}[scope]

    def element(scope, c):
        return {"con": 0, "uni": face_of[c], "var": indices[c], "vtx": indices[c], "fvr": c}[scope]

    lines = ["samples %d" % samples, "object %s obj" % kind,
             "P %d " % (3 * n_points) + " ".join(repr(x) for p in points for x in p),
             "counts %d " % len(counts) + " ".join(map(str, counts)),
             "indices %d " % corners + " ".join(map(str, indices))]
    return lines, starts, elements, element


def draw_face_sets(rnd, n_faces, lines, labels, pool, most):
    """Now and then up to `most` face sets named from pool (a face in some, in none, or in more
    than one), written in an order of their own: (each face's material id, the names). A set's
    faces get its place among the sets' names as their material id, the last set's where a face
    is in several; a face in none gets set 0's."""
    material, names = [0] * n_faces, []
    if rnd.random() < 0.4:
        names = rnd.sample(pool, rnd.randint(1, most))
        for name in names:
            faces = sorted(rnd.sample(range(n_faces), rnd.randint(1, n_faces)))
            lines.append("faceset %s %d " % (name, len(faces)) + " ".join(map(str, faces)))
        for k, name in enumerate(sorted(names)):
            for f in [int(w) for w in next(l for l in lines if l.startswith("faceset %s " % name)).split()[3:]]:
                material[f] = k
        labels.append("face sets " + " ".join(names))
    return material, names


def generate_abc(rnd):
    """(description for abc_reference_generate, expected corners, False, a label): one polygon
    mesh or subdivision surface with normals, UVs and colours of any scope, indexed or not."""
    kind = rnd.choice(["mesh", "mesh", "subd"])
    n_points = rnd.randint(3, 12)
    points = [tuple(f32(rnd.uniform(-5, 5)) for _ in range(3)) for _ in range(n_points)]
    counts, indices = [], []
    for _ in range(rnd.randint(1, 6)):
        n = rnd.choice([3, 4, 4, 5])
        counts.append(n)
        indices += rnd.sample(range(n_points), min(n, n_points)) if n <= n_points else \
            [rnd.randrange(n_points) for _ in range(n)]
        counts[-1] = len(indices) - sum(counts[:-1])
    # As many corners as points now and then: only the scope tells them apart.
    if rnd.random() < 0.3:
        counts, indices = [n_points], rnd.sample(range(n_points), n_points)
    corners = len(indices)
    samples = rnd.randint(1, 3)
    lines, starts, elements, element = abc_mesh_layout(kind, points, counts, indices, samples)
    normal_at, map_at, labels = None, [], [kind]
    if kind == "mesh" and rnd.random() < 0.6:
        scope = rnd.choice(SCOPES)
        line, at = abc_param(rnd, "geom", "N", "n3f", scope, elements(scope))
        lines.append(line)
        normal_at = (scope, at)
        labels.append("N " + scope)
    draw_uvs_and_colours(rnd, elements, lines, map_at, labels, True)
    if kind == "subd" and rnd.random() < 0.5:
        # Crease edges (runs of two points of a face's edge) and corners of any sharpness: kept
        # unrefined, taken in by the refinement.
        edges = [(indices[starts[f] + k], indices[starts[f] + (k + 1) % n]) for f, n in enumerate(counts)
                 for k in range(n)]
        creased = rnd.sample(edges, rnd.randint(1, min(3, len(edges))))
        lines.append("creases %d %s %d %s %d %s" % (
            len(creased), " ".join("2" for _ in creased), 2 * len(creased),
            " ".join("%d %d" % e for e in creased), len(creased),
            " ".join(repr(f32(rnd.uniform(0.5, 5))) for _ in creased)))
        sharp = rnd.sample(range(n_points), rnd.randint(0, 2))
        if sharp:
            lines.append("corners %d %s %d %s" % (len(sharp), " ".join(map(str, sharp)), len(sharp),
                                                 " ".join(repr(f32(rnd.uniform(0.5, 10))) for _ in sharp)))
        labels.append("creases %d, corners %d" % (len(creased), len(sharp)))
    velocity_at = draw_velocities(rnd, n_points, lines, map_at, labels)
    if not velocity_at and samples > 1:
        # Without stored velocities they are the way to the next sample: the writer moves the
        # points by 1 in x a sample, a sample a frame.
        def velocity_at(i):
            return (1.0, 0.0, 0.0)
    # Scalars, packed three to a colour set (a missing component is 0), each in its own scope.
    scalars = []
    for k in range(rnd.randint(0, 3) if rnd.random() < 0.4 else 0):
        scope = rnd.choice(SCOPES)
        line, at = abc_param(rnd, "arb", "s%d" % k, "f1", scope, elements(scope))
        lines.append(line)
        scalars.append((scope, at))
        labels.append("f1 " + scope)
    if scalars:
        def packed(c, members=tuple(scalars)):
            return tuple(at(element(scope, c))[0] for scope, at in members) + (0.0,) * (3 - len(members))
        map_at.append(("corner", packed))
    material, material_names = draw_face_sets(rnd, len(counts), lines, labels, ["a", "b", "c", "set", "zed"], 3)

    def corner_of(f, k):
        c = starts[f] + k
        maps = [at(c) if scope == "corner" else at(element(scope, c)) for scope, at in map_at]
        normal = normal_at[1](element(normal_at[0], c)) if normal_at else None
        return corner(points[indices[c]], maps, normal, velocity_at(indices[c]) if velocity_at else None)

    # The archive's faces wind the other way: a face c0 .. c(n-1) gives (c(n-1), c(n-2),
    # c(n-3)), then (c(n-1), c(n-k), c(n-k-1)).
    out = []
    for f, n in enumerate(counts):
        for k in range(2, n):
            out.append(tuple(corner_of(f, j) for j in (n - 1, n - k, n - k - 1)) + (material[f],))
    if rnd.random() < 0.3:
        # A second mesh of the same faces, 20 up in y, of a time sampling of its own: from the
        # first one's first sample or later, a sample every one to three frames. At the first
        # frame it is at its first sample; its velocity, from where it is a frame later. Its
        # faces have the material id after the first mesh's shader sets.
        late, every, n2 = rnd.randint(0, 3), rnd.randint(1, 3), rnd.randint(1, 3)
        lines += ["object mesh second", "timesampling %r %r %d" % ((1 + late) / 24.0, every / 24.0, n2),
                  "P %d " % (3 * n_points) + " ".join(repr(x) for p in points for x in (p[0], f32(p[1] + 20), p[2])),
                  "counts %d " % len(counts) + " ".join(map(str, counts)),
                  "indices %d " % corners + " ".join(map(str, indices))]
        labels.append("second mesh from frame %d every %d frames, %d samples" % (1 + late, every, n2))
        moved = min(max((1.0 - late) / every, 0.0), n2 - 1.0)
        for f, n in enumerate(counts):
            for k in range(2, n):
                out.append(tuple(corner((points[indices[starts[f] + j]][0], f32(points[indices[starts[f] + j]][1] + 20),
                                         points[indices[starts[f] + j]][2]),
                                        velocity=(moved, 0.0, 0.0) if n2 > 1 else None)
                                 for j in (n - 1, n - k, n - k - 1)) + (max(1, len(set(material_names))),))
    return "\n".join(lines) + "\n", sorted(out), False, ", ".join(labels)


# --- Alembic: parameters of every type, empty and degenerate meshes, more curves ------------------

# The reference library's geometry parameter types the converter may meet among the arbitrary
# parameters: (description name, extent, component kind, what the converter makes of it). A
# pair of float32 "vector" is a UV set; three or four components of the vector kinds a colour
# set (the first three); a single number a member of a packed scalar set; the rest is left out
# with a warning.
ABC_TYPES = {
    "bool": (1, "bool", None), "uchar": (1, "uchar", "scalar"), "char": (1, "char", "scalar"),
    "uint16": (1, "uint", "scalar"), "int16": (1, "int", "scalar"), "uint32": (1, "uint", "scalar"),
    "int32": (1, "int", "scalar"), "uint64": (1, "uint", "scalar"), "int64": (1, "int", "scalar"),
    "half": (1, "half", "scalar"), "float": (1, "float", "scalar"), "double": (1, "double", "scalar"),
    "string": (1, "string", None),
    "v2s": (2, "int", None), "v2i": (2, "int", None), "v2f": (2, "float", "uv"), "v2d": (2, "double", None),
    "p2f": (2, "float", None), "p2d": (2, "double", None), "n2f": (2, "float", None), "n2d": (2, "double", None),
    "v2f-notuv": (2, "float", None),
    "v3s": (3, "int", "colour"), "v3i": (3, "int", "colour"), "v3f": (3, "float", "colour"),
    "v3d": (3, "double", "colour"), "p3f": (3, "float", "colour"), "p3d": (3, "double", "colour"),
    "n3f": (3, "float", "colour"), "n3d": (3, "double", "colour"), "c3h": (3, "half", "colour"),
    "c3f": (3, "float", "colour"), "c3c": (3, "uchar", "colour"), "c4h": (4, "half", "colour"),
    "c4f": (4, "float", "colour"), "c4c": (4, "uchar", "colour"), "quatf": (4, "float", "colour"),
    "quatd": (4, "double", None), "box3f": (6, "float", None), "m33f": (9, "float", None),
    "m44f": (16, "float", None), "m44d": (16, "double", None),
}
# The three- and four-component kinds are read whatever their interpretation: three int16,
# int32, float32 or float64, three or four float16, float32 or bytes.


def abc_component(rnd, kind):
    """(description word, the value as the converter takes it) of one component."""
    if kind == "bool":
        v = rnd.randint(0, 1)
    elif kind == "uchar":
        v = rnd.randint(0, 255)
    elif kind == "char":
        v = rnd.randint(-128, 127)
    elif kind == "uint":
        v = rnd.randint(0, 1000)
    elif kind == "int":
        v = rnd.randint(-1000, 1000)
    elif kind == "half":
        # Halves that hold the value exactly.
        v = rnd.randint(-256, 256) / 64.0
    elif kind == "double":
        v = rnd.uniform(-2, 2)
        return repr(v), f32(v)
    elif kind == "string":
        v = "".join(rnd.choice("abcxyz019_") for _ in range(rnd.randint(1, 8)))
        return v, None
    else:
        v = f32(rnd.uniform(-2, 2))
    return repr(v) if isinstance(v, float) else str(v), float(v)


def abc_typed_param(rnd, name, type_name, scope, elements):
    """(description line, value at element or None, what the converter makes of it): a
    "typed" parameter of `elements` elements in its scope, indexed or not, now and then of
    several values an element (which no set holds)."""
    extent, kind, made = ABC_TYPES[type_name]
    array = 1 if rnd.random() < 0.8 else rnd.randint(2, 3)
    if array > 1:
        made = None
    indexed = rnd.random() < 0.4
    n_values = (rnd.randint(1, 6) if indexed else elements) * (array if not indexed else 1)
    drawn = [[abc_component(rnd, kind) for _ in range(extent)] for _ in range(n_values * (array if indexed else 1))]
    indices = [rnd.randrange(n_values) for _ in range(elements)] if indexed else []
    words = ["typed", name, type_name, scope, str(array), str(len(drawn) * extent)]
    words += [w for v in drawn for w, _ in v] + [str(len(indices))] + [str(i) for i in indices]

    def at(element):
        v = tuple(x for _, x in drawn[indices[element] if indexed else element])
        return v[:3] if extent >= 3 else v + (0.0,) * (3 - extent)
    return " ".join(words), (at if made else None), made


def draw_typed_params(rnd, elements, element, lines, map_at, labels, scopes=SCOPES, count=(1, 4), uv_sets=True):
    """Up to a few "typed" parameters of any type and scope; map_at receives those the
    converter keeps (scalars packed three to a set, in their stored order), the result the
    names of those it leaves out (UV sets too, for points: they keep none)."""
    left_out, scalars = [], []
    for k in range(rnd.randint(*count)):
        type_name, scope = rnd.choice(sorted(ABC_TYPES)), rnd.choice(scopes)
        name = "t%d_%s" % (k, type_name.replace("-", "_"))
        line, at, made = abc_typed_param(rnd, name, type_name, scope, elements(scope))
        lines.append(line)
        labels.append("%s %s%s" % (type_name, scope, " [%s]" % line.split()[4] if line.split()[4] != "1" else ""))
        if made == "scalar":
            scalars.append((scope, at))
        elif made and (made != "uv" or uv_sets):
            map_at.append((scope, at))
        else:
            left_out.append(name)
    for first in range(0, len(scalars), 3):
        def packed(c, members=tuple(scalars[first:first + 3])):
            return tuple(at(element(scope, c))[0] for scope, at in members) + (0.0,) * (3 - len(members))
        map_at.append(("corner", packed))
    return left_out


def generate_abc_types(rnd):
    """(description, (expected corners, names a warning must give), False, a label): a polygon
    mesh or subdivision surface with arbitrary parameters of every type the reference library
    has, of any scope, indexed or not, now and then faces of one or two corners among the
    others, face sets, several samples."""
    kind = rnd.choice(["mesh", "mesh", "subd"])
    n_points = rnd.randint(3, 10)
    points = [tuple(f32(rnd.uniform(-5, 5)) for _ in range(3)) for _ in range(n_points)]
    counts, indices = [], []
    for f in range(rnd.randint(1, 5)):
        # One face at least that draws.
        n = rnd.choice([3, 4, 5] + ([1, 2] if rnd.random() < 0.3 and f > 0 else []))
        counts.append(n)
        indices += rnd.sample(range(n_points), n) if n <= n_points else [rnd.randrange(n_points) for _ in range(n)]
    samples = rnd.randint(1, 2)
    lines, starts, elements, element = abc_mesh_layout(kind, points, counts, indices, samples)
    map_at, labels = [], [kind] + (["faces of %s corners" % sorted(set(n for n in counts if n < 3))]
                                   if min(counts) < 3 else [])
    left_out = draw_typed_params(rnd, elements, element, lines, map_at, labels)
    material, _names = draw_face_sets(rnd, len(counts), lines, labels, ["a", "b", "c"], 2)

    def corner_of(f, k):
        c = starts[f] + k
        maps = [at(c) if scope == "corner" else at(element(scope, c)) for scope, at in map_at]
        return corner(points[indices[c]], maps, None, (1.0, 0.0, 0.0) if samples > 1 else None)

    out = [tuple(corner_of(f, j) for j in (n - 1, n - k, n - k - 1)) + (material[f],)
           for f, n in enumerate(counts) for k in range(2, n)]
    return "\n".join(lines) + "\n", (sorted(out), left_out), False, ", ".join(labels)


def generate_abc_empty(rnd):
    """(description, (expected corners, names a warning must give), False, a label): objects
    with nothing to draw (a mesh of no points and no faces, points without faces, faces of one
    or two corners only, curves of no curves, points of no points), alone or beside a mesh
    that has faces."""
    lines, labels = ["samples %d" % rnd.randint(1, 2)], []
    empties = rnd.sample(["none", "points only", "degenerate", "no curves", "no points"], rnd.randint(1, 2))
    left_out = []
    for k, what in enumerate(empties):
        name = "empty%d" % k
        n_points = 0 if what in ("none", "no curves", "no points") else rnd.randint(1, 6)
        p = [repr(f32(rnd.uniform(-5, 5))) for _ in range(3 * n_points)]
        kind = {"no curves": "curves", "no points": "points"}.get(what, rnd.choice(["mesh", "subd"]))
        lines += ["object %s %s" % (kind, name), ("P %d %s" % (len(p), " ".join(p))).rstrip()]
        if what == "degenerate":
            counts = [rnd.randint(1, min(2, n_points)) for _ in range(rnd.randint(1, 3))]
            lines += ["counts %d %s" % (len(counts), " ".join(map(str, counts))),
                      "indices %d %s" % (sum(counts), " ".join(str(rnd.randrange(n_points)) for _ in range(sum(counts))))]
        elif kind != "points":
            lines += ["counts 0", "indices 0"] if kind != "curves" else ["counts 0"]
        if what in ("points only", "degenerate"):
            # Points that no face draws are left out, and the warning says so.
            left_out.append(name)
        labels.append("%s %s" % (kind, what))
    out = []
    if rnd.random() < 0.6:
        pts = [tuple(f32(rnd.uniform(-5, 5)) for _ in range(3)) for _ in range(3)]
        lines += ["object mesh solid", "P 9 " + " ".join(repr(x) for q in pts for x in q), "counts 1 3",
                  "indices 3 0 1 2"]
        samples = int(lines[0].split()[1])
        # Every mesh before it by name takes a shader set, drawn or not.
        out.append(tuple(corner(pts[j], (), None, (1.0, 0.0, 0.0) if samples > 1 else None) for j in (2, 1, 0)) +
                   (sum(1 for w in empties if w not in ("no curves", "no points")),))
        labels.append("and a triangle")
    # Without it the archive holds nothing to draw, and is refused.
    return "\n".join(lines) + "\n", (sorted(out) if out else None, left_out), False, ", ".join(labels)


def generate_abc_curves(rnd):
    """(description, (expected points, names a warning must give), False, a label): linear
    or cubic curves of mixed point counts, open or periodic, or points, with UVs (curves),
    widths and parameters of every type of any scope (cubic curves: constant, uniform and
    vertex; uniform is per curve, per point for points), indexed or not."""
    kind = "points" if rnd.random() < 0.3 else "curves"
    n_curves = rnd.randint(1, 5) if kind == "curves" else 0
    cubic = kind == "curves" and rnd.random() < 0.4
    counts = [rnd.randint(4 if cubic else 2, 7) for _ in range(n_curves)] or [1] * rnd.randint(1, 12)
    n_points = sum(counts)
    points = [tuple(f32(rnd.uniform(-5, 5)) for _ in range(3)) for _ in range(n_points)]
    curve_of = [f for f, n in enumerate(counts) for _ in range(n)]

    def elements(scope):
        return {"con": 1, "uni": len(counts)}.get(scope, n_points)

    def element(scope, i):
        return {"con": 0, "uni": curve_of[i]}.get(scope, i)

    lines = ["samples 1", "object %s obj" % kind,
             "P %d " % (3 * n_points) + " ".join(repr(x) for p in points for x in p)]
    labels = ["curves %s" % counts if kind == "curves" else "%d points" % n_points]
    if kind == "curves":
        lines.append("counts %d " % n_curves + " ".join(map(str, counts)))
    if cubic:
        basis = rnd.choice(["bezier", "bspline", "catmullrom"])
        lines.append("cubic " + basis)
        labels.append("cubic " + basis)
    if kind == "curves" and rnd.random() < 0.5:
        lines.append("periodic")
        labels.append("periodic")
    scopes = ("con", "uni", "vtx") if cubic else SCOPES
    map_at = []
    draw_uvs_and_colours(rnd, elements, lines, map_at, labels, kind == "curves", scopes)
    left_out = draw_typed_params(rnd, elements, element, lines, map_at, labels, scopes, (0, 3), kind == "curves")
    radius_at = None
    if rnd.random() < 0.6:
        # Points take their widths per point or one for all.
        scope = rnd.choice(scopes if kind == "curves" else ("con", "vtx"))
        line, at = abc_param(rnd, "geom", "width", "f1", scope, elements(scope), 0.01, 2.0)
        lines.append(line)
        labels.append("widths " + scope)

        def radius_at(i, scope=scope, at=at):
            return round(f32(at(element(scope, i))[0] * 0.5), 5)
    expected = sorted(corner(points[i], [at(i if scope == "corner" else element(scope, i)) for scope, at in map_at]) +
                      ((radius_at(i),) if radius_at else ()) for i in range(n_points))
    return "\n".join(lines) + "\n", (expected, left_out), False, ", ".join(labels)


GENERATORS = {"ply": generate_ply, "obj": generate_obj, "obj-mixed": generate_obj_mixed, "geo": generate_geo, "bin": generate_bin,
              "ga": generate_ga, "klscene": generate_klscene, "klscene-lists": generate_klscene_lists,
              "prt": generate_prt,
              "abc": generate_abc, "abc-points": generate_abc_points}
# Forms of points rather than surfaces.
POINT_FORMS = ("abc-points", "prt")
# Forms whose files hold no normals: the converter computes them.
NO_NORMALS = ("bin",)
ABC_FORMS = ("abc", "abc-points")
ARGS = {"abc": ["-subdivisionLevel", "0"], "abc-points": ["-previewHairs", "0"], "klscene": ["-klsceneNodeName", "n"],
        "klscene-lists": ["-klsceneNodeName", "n"]}

# The forms of Alembic parameters of every type, of objects with nothing to draw and of
# curves: their generators also name what a warning must say is left out, and each case is
# converted with one worker and with four, to the same bytes.
GENERATORS.update({"abc-types": generate_abc_types, "abc-empty": generate_abc_empty, "abc-curves": generate_abc_curves})
WARNING_FORMS = ("abc-types", "abc-empty", "abc-curves")
POINT_FORMS += ("abc-curves",)
ABC_FORMS += WARNING_FORMS
ARGS.update({"abc-types": ARGS["abc"], "abc-empty": ARGS["abc"], "abc-curves": ARGS["abc-points"]})
# OBJ faces among elements of other kinds: the kinds left out named in a warning.
GENERATORS["obj-elements"] = generate_obj_elements
# PLY lists of every count type on the vertex element, elements between vertex and face.
GENERATORS["ply-lists"] = generate_ply_lists
WARNING_FORMS += ("obj-elements",)


# --- running the cases --------------------------------------------------------------------------

def assimp_positions(path, folder):
    """Triangles of positions as assimp reads the file (exported to OBJ), sorted; None when
    assimp refuses it."""
    out = os.path.join(folder, "assimp.obj")
    p = subprocess.run([ASSIMP, "export", path, out, "-ptv", "-tri"], capture_output=True, timeout=120)
    if p.returncode != 0 or not os.path.exists(out):
        return None
    vs, tris = [], []
    with open(out, encoding="utf-8", errors="replace") as f:
        for line in f:
            w = line.split()
            if w and w[0] == "v":
                vs.append(key(float(x) for x in w[1:4]))
            elif w and w[0] == "f":
                idx = [int(x.split("/")[0]) for x in w[1:]]
                tris.append(tuple(sorted(vs[i - 1 if i > 0 else len(vs) + i] for i in idx)))
    return sorted(tris)


INFO_FIGURES = ("Number of frames", "Total number of triangles", "Bounding box", "UV sets", "Color sets",
                "Shader sets")


def info_figures(path, args=()):
    """The figures of ply2klmesh -info, by frame: [(label, value)] in the order shown."""
    p = subprocess.run([pf.PLY2KLMESH, path, "-info"] + list(args), capture_output=True, timeout=120)
    figures = []
    for line in p.stdout.decode("utf-8", "replace").splitlines():
        label, _, value = line.strip().partition(":")
        if label in INFO_FIGURES:
            figures.append((label, value.strip()))
    return p.returncode, figures


def info_disagreement(src, dst, args):
    """None when -info of the input and of its conversion agree on every figure both show."""
    rc_in, ours_in = info_figures(src, args)
    rc_out, ours_out = info_figures(dst)
    if rc_in != 0 or rc_out != 0:
        return "-info exit %d on the input, %d on the output" % (rc_in, rc_out)
    shown = {label for label, _ in ours_in} & {label for label, _ in ours_out}
    a = [f for f in ours_in if f[0] in shown]
    b = [f for f in ours_out if f[0] in shown]
    if a != b:
        first = next((x, y) for x, y in zip(a + [None] * len(b), b + [None] * len(a)) if x != y)
        return "-info of the input shows %s, of the output %s" % first
    return None


def expected_frames(description):
    """The frames an archive of the description spans at 24 a second: from its first sample
    time to its last, the objects' time samplings taken together."""
    samples, times, current = 1, [], None
    for line in description.splitlines():
        w = line.split()
        if w[0] == "samples":
            samples = int(w[1])
        elif w[0] == "object":
            current = [1 / 24.0, 1 / 24.0, 0]
            times.append(current)
        elif w[0] == "timesampling":
            current[:] = [float(w[1]), float(w[2]), int(w[3])]
    spans = [(start, start + step * ((n or samples) - 1)) for start, step, n in times]
    return round(max(b for _a, b in spans) * 24) - round(min(a for a, _b in spans) * 24) + 1


def threads_disagreement(src, dst, args, said, warned):
    """None when the conversion (one worker, to dst, saying `said`) names every parameter or
    object of `warned` in a warning of something left out, and four workers write the same
    bytes; else the reason."""
    lines = [line for line in said.splitlines() if "left out" in line]
    for name in warned:
        if not any('"%s"' % name in line or "/%s:" % name in line for line in lines):
            return "no warning says %r is left out (%s)" % (name, " | ".join(lines)[-300:] or "no warning")
    with open(dst, "rb") as f:
        one = f.read()
    four = dst + ".four.klmesh"
    shutil.copyfile(dst, four)
    p = subprocess.run([pf.PLY2KLMESH, src, dst] + list(args), capture_output=True, timeout=120,
                       env=dict(os.environ, KELO_NUM_THREADS="4"))
    with open(dst, "rb") as f:
        same = p.returncode == 0 and f.read() == one
    # The one-worker file stays for the comparisons after.
    shutil.move(four, dst)
    return None if same else "four workers wrote another file (exit %d)" % p.returncode


def run_case(form, seed, folder, with_assimp, with_info=True):
    """None when the conversion agrees with the generator (and assimp, and -info of both
    files), else the reason."""
    if form in animated_archive_cases.FORMS:
        return animated_archive_cases.run_case(form, seed, folder, ABC_GENERATE, info_figures, info_disagreement,
                                               with_info)
    rnd = random.Random("%s-%d" % (form, seed))
    data, expected, assimp_reads, label = GENERATORS[form](rnd)
    names = None
    if form == "klscene-lists":
        expected, names = expected
    warned = ()
    if form in WARNING_FORMS:
        expected, warned = expected
    suffix = ("abc" if form in ABC_FORMS else label.split()[0] if form in ("geo", "ga", "klscene-lists") else
              form.split("-")[0])
    src = os.path.join(folder, "case." + suffix)
    dst = os.path.join(folder, "case.klmesh")
    for old in os.listdir(folder):
        if old.startswith("case."):
            os.remove(os.path.join(folder, old))
    if form in ABC_FORMS:
        description = os.path.join(folder, "case.txt")
        with open(description, "w") as f:
            f.write(data)
        w = subprocess.run([ABC_GENERATE, description, src], capture_output=True, timeout=120)
        if w.returncode != 0:
            return "%s: the reference library did not write the archive: %s" % (label, w.stderr.decode()[-200:])
    else:
        with open(src, "wb") as f:
            f.write(data)
    p = subprocess.run([pf.PLY2KLMESH, src, dst] + ARGS.get(form, []), capture_output=True, timeout=120,
                       env=dict(os.environ, KELO_NUM_THREADS="1") if form in WARNING_FORMS else None)
    if form in WARNING_FORMS and expected is None:
        # Nothing to draw in the whole archive: refused, with the reason.
        said = (p.stdout + p.stderr).decode("utf-8", "replace")
        if p.returncode != 0 and "holds no faces, hairs or particles" in said:
            return None
        return "%s: nothing to draw, and the conversion says (exit %d) %s" % (label, p.returncode, said[-200:])
    if p.returncode == 0 and form in WARNING_FORMS:
        reason = threads_disagreement(src, dst, ARGS.get(form, []), (p.stdout + p.stderr).decode("utf-8", "replace"),
                                      warned)
        if reason:
            return "%s: %s" % (label, reason)
    if p.returncode != 0:
        text = (p.stdout + p.stderr).decode("utf-8", "replace")
        said = [line.strip() for line in text.splitlines() if "rror" in line or "ong" in line] or [text[-200:]]
        return "%s: exit %d: %s" % (label, p.returncode, said[-1])
    try:
        radii = form in ("abc-points", "abc-curves") and any(w.startswith("widths ") for w in label.split(", "))
        got = read_points(dst, radii) if form in POINT_FORMS else read_corners(dst, materials=form in ("abc", "abc-types", "abc-empty"))
        if form in NO_NORMALS:
            got = sorted(tuple(c[:2] + (None,) + c[3:] for c in t) for t in got)
    except pf.kf.FormatError as e:
        return "%s: the file written is no valid .klmesh file: %s" % (label, e)
    if got != expected:
        missing = [t for t in expected if t not in got][:1]
        extra = [t for t in got if t not in expected][:1]
        return "%s: %d triangles written, %d put in; first put in and not written %s, written and not put in %s" % (
            label, len(got), len(expected), missing, extra)
    if names is not None:
        written = written_uv_names(dst)
        if written != names:
            first = next(k for k in range(max(len(names), len(written)))
                         if k >= len(names) or k >= len(written) or names[k] != written[k])
            return "%s: map channel names written %r, put in %r (first differing: %d)" % (
                label, [w[:40] for w in written], [n[:40] for n in names], first)
    counts, faces = [], []
    for line in data.splitlines() if form == "abc" else ():
        if line.startswith("counts "):
            counts.append([int(w) for w in line.split()[2:]])
        elif line.startswith("indices "):
            at, words = 0, [int(w) for w in line.split()[2:]]
            for n in counts[-1]:
                faces.append(words[at:at + n])
                at += n
    if form == "abc" and label.startswith("subd") and with_info and all(len(set(f)) == len(f) for f in faces):
        # Refined once, a subdivision surface's n-gon becomes n quads of two triangles each,
        # creases and corners or not; a second (polygon) mesh stays as it is. (A face that
        # names a point twice has no such count.)
        refined = sum(2 * n for n in counts[0]) + sum(n - 2 for c in counts[1:] for n in c)
        once = os.path.join(folder, "case.refined.klmesh")
        p = subprocess.run([pf.PLY2KLMESH, src, once, "-subdivisionLevel", "1"], capture_output=True, timeout=120)
        made = sum(len(pf.ints(pf.channel_map(chs)[1])) // 3 for frame, flags, _b, chs in
                   pf.read_klmesh(once)["voxels"] if frame == 0 and flags == 1) if p.returncode == 0 else None
        if made != refined:
            return "%s: refined once, %s triangles written (exit %d), %d expected" % (label, made, p.returncode,
                                                                                     refined)
    # (-info lists archives and .klmesh files only.)
    if with_info and form in ABC_FORMS:
        reason = info_disagreement(src, dst, ARGS.get(form, []))
        frames = [v for k, v in info_figures(src, ARGS.get(form, []))[1] if k == "Number of frames"]
        if not reason and frames != [str(expected_frames(data))]:
            reason = "-info shows %s frames, the samples span %d" % (frames, expected_frames(data))
        if reason:
            return "%s: %s" % (label, reason)
    if with_assimp and ASSIMP and assimp_reads:
        # assimp cuts polygons its own way and drops faces that name a point twice: what it
        # must agree on is the points that the faces of distinct corners use.
        theirs = assimp_positions(src, folder)
        if theirs is not None:
            PEER_COMPARED[form] = PEER_COMPARED.get(form, 0) + 1
        def rounded(p):
            return tuple(round(x, 3) + 0.0 for x in p)
        ours = {rounded(c[0]) for t in expected for c in t}
        if theirs is not None and {rounded(p) for t in theirs for p in t} != ours:
            # Where the converter wrote exactly what the generator put in, a peer that reads
            # otherwise is counted apart (see PEER_DIFFERS), not as the converter's fault.
            PEER_DIFFERS.setdefault(form, []).append((seed, "%s: assimp's faces use other points (%d against %d)" % (
                label, len({p for t in theirs for p in t}), len(ours))))
    return None


def run_cases(forms, count, seed, with_assimp=False, info_every=1):
    """{form: (cases, [(seed, reason)] of the disagreements)}; -info is compared for every
    info_every-th case."""
    results = {}
    folder = tempfile.mkdtemp(prefix="valid_files_")
    try:
        for form in forms:
            bad = []
            for s in range(seed, seed + count):
                reason = run_case(form, s, folder, with_assimp, (s - seed) % info_every == 0)
                if reason:
                    bad.append((s, reason))
            results[form] = (count, bad)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return results


def table(results):
    rows = ["| form | cases | agree | disagree | read by assimp too | assimp reads otherwise |",
            "|---|---|---|---|---|---|"]
    for form, (count, bad) in results.items():
        rows.append("| %s | %d | %d | %d | %d | %d |" % (
            form, count, count - len(bad), len(bad), PEER_COMPARED.get(form, 0), len(PEER_DIFFERS.get(form, []))))
    return "\n".join(rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    abc = os.access(ABC_GENERATE, os.X_OK)
    parser.add_argument("--forms", default=",".join([f for f in GENERATORS if f not in ABC_FORMS or abc] +
                                                    list(animated_archive_cases.FORMS if abc else ())))
    parser.add_argument("--assimp", action="store_true")
    args = parser.parse_args()
    results = run_cases(args.forms.split(","), args.count, args.seed, args.assimp)
    print(table(results))
    failed = False
    for form, (_count, bad) in results.items():
        for s, reason in bad[:5]:
            print("%s seed %d: %s" % (form, s, reason))
        for s, reason in PEER_DIFFERS.get(form, [])[:3]:
            print("%s seed %d (the peer): %s" % (form, s, reason))
        failed |= bool(bad)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
