"""Classic geometry files for the converter's tests, written from one mesh description as
ASCII (.geo) and as big-endian binary (.bgeo) from the two layouts.

A mesh is a Geo object:
  points        [(x, y, z, w)]
  point_attrs   [Attr] with one tuple of values per point
  vertex_attrs  [Attr] (values live in the polygons)
  polygons      [[(point, (values of each vertex attribute))]]
  prim_attrs    [Attr] with one tuple per polygon
  detail_attrs  [Attr] with one tuple
  point_groups, prim_groups  [(name, set of member indices, element count or None)]
"""

import struct

TYPE_CODES = {"float": 0, "int": 1, "index": 4, "vector": 5}


class Attr:
    def __init__(self, name, type_, components, values=None, strings=None):
        self.name = name
        self.type = type_
        self.components = components
        self.values = values or []
        self.strings = strings or ["a", "b"]


class Geo:
    def __init__(self, points, polygons, point_attrs=(), vertex_attrs=(), prim_attrs=(), detail_attrs=(),
                 point_groups=(), prim_groups=()):
        self.points = [tuple(p) + (1.0,) * (4 - len(p)) for p in points]
        self.polygons = [[c if isinstance(c, tuple) else (c, ()) for c in poly] for poly in polygons]
        self.point_attrs = list(point_attrs)
        self.vertex_attrs = list(vertex_attrs)
        self.prim_attrs = list(prim_attrs)
        self.detail_attrs = list(detail_attrs)
        self.point_groups = list(point_groups)
        self.prim_groups = list(prim_groups)


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def fan(polygon):
    """Triangles of a polygon given as point indices, fanned around its first corner."""
    return [(polygon[0], polygon[q + 1], polygon[q + 2]) for q in range(len(polygon) - 2)]


# --- ASCII -----------------------------------------------------------------------------

def _num(v):
    return "%d" % v if isinstance(v, int) else "%.9g" % v


def _definition(a):
    if a.type == "index":
        return "%s %d index %d %s" % (a.name, a.components, len(a.strings), " ".join(a.strings))
    return "%s %d %s %s" % (a.name, a.components, a.type, " ".join(["0"] * a.components))


def _values(a, values):
    if a.type == "index":
        return [_num(int(values[0]))]
    if a.type == "int":
        return [_num(int(v)) for v in values]
    return [_num(float(v)) for v in values]


def _attribute_section(keyword, attrs):
    """The keyword line and the definitions of a non-empty attribute list."""
    return [keyword] + [_definition(a) for a in attrs] if attrs else []


def _element_values(attrs, index):
    """The values of one element (point, primitive, detail) of every attribute, as written."""
    return " ".join(v for a in attrs for v in _values(a, a.values[index]))


def _group_lines(name, members, count, kind="unordered", bits_per_line=None):
    bits = "".join("1" if i in members else "0" for i in range(count))
    lines = ["%s %s" % (name, kind)]
    if bits_per_line:
        chunks = [bits[i:i + bits_per_line] for i in range(0, len(bits), bits_per_line)]
        lines.append("%d %s" % (count, chunks[0] if chunks else ""))
        lines += chunks[1:]
    else:
        lines.append("%d %s" % (count, bits))
    return lines


def geo_lines(g, runs=None, version="V5", run_word="Poly", bits_per_line=None):
    """The ASCII file as a list of lines (without line ends)."""
    L = ["PGEOMETRY " + version,
         "NPoints %d NPrims %d" % (len(g.points), len(g.polygons)),
         "NPointGroups %d NPrimGroups %d" % (len(g.point_groups), len(g.prim_groups)),
         "NPointAttrib %d NVertexAttrib %d NPrimAttrib %d NAttrib %d" % (
             len(g.point_attrs), len(g.vertex_attrs), len(g.prim_attrs), len(g.detail_attrs))]
    L += _attribute_section("PointAttrib", g.point_attrs)
    for i, p in enumerate(g.points):
        line = " ".join(_num(float(x)) for x in p)
        if g.point_attrs:
            line += " (" + _element_values(g.point_attrs, i) + ")"
        L.append(line)
    L += _attribute_section("VertexAttrib", g.vertex_attrs)
    L += _attribute_section("PrimitiveAttrib", g.prim_attrs)
    runs = runs or ([len(g.polygons)] if g.polygons else [])
    k = 0
    for n in runs:
        L.append("Run %d %s" % (n, run_word))
        for poly_index in range(k, k + n):
            poly = g.polygons[poly_index]
            parts = []
            for point, vals in poly:
                if g.vertex_attrs:
                    v = []
                    for a, x in zip(g.vertex_attrs, vals):
                        v += _values(a, x)
                    parts.append("%d ( %s )" % (point, " ".join(v)))
                else:
                    parts.append("%d" % point)
            line = " %d < %s" % (len(poly), " ".join(parts))
            if g.prim_attrs:
                line += " [" + _element_values(g.prim_attrs, poly_index) + "]"
            L.append(line)
        k += n
    if g.detail_attrs:
        L += _attribute_section("DetailAttrib", g.detail_attrs)
        L.append(" (" + _element_values(g.detail_attrs, 0) + ")")
    for name, members, count in g.point_groups:
        L += _group_lines(name, members, len(g.points) if count is None else count, bits_per_line=bits_per_line)
    for name, members, count in g.prim_groups:
        L += _group_lines(name, members, len(g.polygons) if count is None else count, bits_per_line=bits_per_line)
    return L


def geo_text(g, newline="\n", **kw):
    return newline.join(geo_lines(g, **kw)) + newline


# --- binary ----------------------------------------------------------------------------

def be_string(text):
    data = text.encode() if isinstance(text, str) else text
    if len(data) < 0x7fff:
        return struct.pack(">h", len(data)) + data
    return struct.pack(">hi", -1, len(data)) + data


def be_length(n):
    return struct.pack(">h", n) if -1 < n < 0x7fff else struct.pack(">hi", -1, n)


def bgeo_definition(a, type_word=None):
    code = TYPE_CODES[a.type] if type_word is None else type_word
    out = be_string(a.name)
    if a.type == "index":
        out += be_length(a.components) + struct.pack(">I", code)
        out += struct.pack(">i", len(a.strings)) + b"".join(be_string(s) for s in a.strings)
        return out
    out += be_length(a.components) + struct.pack(">I", code)
    out += struct.pack(">%d%s" % (a.components, "i" if a.type == "int" else "f"), *([0] * a.components))
    return out


def bgeo_values(a, values):
    if a.type == "index":
        return struct.pack(">i", int(values[0]))
    if a.type == "int":
        return struct.pack(">%di" % a.components, *[int(v) for v in values])
    return struct.pack(">%df" % a.components, *[float(v) for v in values])


def bgeo_group(name, members, count, kind=1):
    """kind 1: a counted name; 0: a one-byte length; 128: a one-byte length plus one."""
    out = struct.pack(">B", kind)
    data = name.encode()
    if kind == 1:
        out += be_string(data)
    else:
        out += struct.pack(">b", len(data) + (1 if kind >= 128 else 0)) + data
    out += struct.pack(">i", count)
    words = []
    for w in range((count + 31) // 32):
        bits = 0
        for j in range(32):
            if w * 32 + j in members:
                bits |= 1 << j
        words.append(bits)
    return out + struct.pack(">%dI" % len(words), *words)


def bgeo_bytes(g, version=5, magic=b"Bgeo", version_mark=b"V", runs=None, wide=None, counts=None, group_kind=1):
    wide = len(g.points) >= 65536 if wide is None else wide
    head_counts = [len(g.points), len(g.polygons), len(g.point_groups), len(g.prim_groups), len(g.point_attrs),
                   len(g.vertex_attrs), len(g.prim_attrs), len(g.detail_attrs)]
    if counts:
        head_counts = [counts.get(i, c) for i, c in enumerate(head_counts)]
    out = [magic, version_mark, struct.pack(">i", version), struct.pack(">8i", *head_counts)]
    out += [bgeo_definition(a) for a in g.point_attrs]
    for i, p in enumerate(g.points):
        out.append(struct.pack(">4f", *p))
        out += [bgeo_values(a, a.values[i]) for a in g.point_attrs]
    out += [bgeo_definition(a) for a in g.vertex_attrs]
    out += [bgeo_definition(a) for a in g.prim_attrs]
    runs = runs or _runs(len(g.polygons))
    k = 0
    for n in runs:
        out.append(struct.pack(">iHi", -1, n, 1))
        for poly_index in range(k, k + n):
            poly = g.polygons[poly_index]
            out.append(struct.pack(">ib", len(poly), 0))
            for point, vals in poly:
                out.append(struct.pack(">I" if wide else ">H", point))
                out += [bgeo_values(a, x) for a, x in zip(g.vertex_attrs, vals)]
            out += [bgeo_values(a, a.values[poly_index]) for a in g.prim_attrs]
        k += n
    if g.detail_attrs:
        out += [bgeo_definition(a) for a in g.detail_attrs]
        out += [bgeo_values(a, a.values[0]) for a in g.detail_attrs]
    for name, members, count in g.point_groups:
        out.append(bgeo_group(name, members, len(g.points) if count is None else count, group_kind))
    for name, members, count in g.prim_groups:
        out.append(bgeo_group(name, members, len(g.polygons) if count is None else count, group_kind))
    return b"".join(out)


def _runs(n):
    out = []
    while n > 0:
        out.append(min(n, 65535))
        n -= out[-1]
    return out
