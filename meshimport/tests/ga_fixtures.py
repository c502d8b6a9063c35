"""JSON geometry documents for the converter's tests: one document built as Python lists,
written as JSON text (json) or as binary JSON (struct) from the token table.

Documents are key lists: ["pointcount", 4, "topology", [...], "attributes", [...], ...].
Wrappers choose how the binary form stores a value: Uniform (a packed array of one element
kind), Int64, F64, Half and Inline (a string written in place instead of by id).
"""

import json
import struct


class Uniform:
    """A uniform array: kind is one of "i8", "i16", "i32", "i64", "f16", "f32", "f64", "u8",
    "u16", "bool"; in JSON it is a plain list."""

    def __init__(self, kind, values):
        self.kind = kind
        self.values = list(values)


class Int64:
    def __init__(self, value):
        self.value = value


class F64:
    def __init__(self, value):
        self.value = value


class Inline:
    def __init__(self, text):
        self.text = text


def plain(value):
    """The value as json can write it."""
    if isinstance(value, Uniform):
        if value.kind == "bool":
            return [bool(v) for v in value.values]
        return list(value.values)
    if isinstance(value, (Int64, F64)):
        return value.value
    if isinstance(value, Inline):
        return value.text
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def json_text(doc):
    return json.dumps(plain(doc), indent=1)


KINDS = {"bool": (0x10, None, 0), "i8": (0x11, "<b", 1), "i16": (0x12, "<h", 2), "i32": (0x13, "<i", 4),
         "i64": (0x14, "<q", 8), "f16": (0x18, "<e", 2), "f32": (0x19, "<f", 4), "f64": (0x1A, "<d", 8),
         "u8": (0x21, "<B", 1), "u16": (0x22, "<H", 2)}


def length_code(n):
    if n <= 0xF0:
        return bytes([n])
    if n < 1 << 16:
        return b"\xf2" + struct.pack("<H", n)
    if n < 1 << 32:
        return b"\xf4" + struct.pack("<I", n)
    return b"\xf8" + struct.pack("<Q", n)


class BinaryWriter:
    """Binary JSON: strings go into the string table on first use (a definition, then a
    reference), later uses refer to them; numbers take the smallest fitting token."""

    def __init__(self, string_table=True):
        self.string_table = string_table
        self.ids = {}

    def string(self, text):
        data = text.encode()
        if not self.string_table:
            return b"\x27" + length_code(len(data)) + data
        if text in self.ids:
            return b"\x26" + length_code(self.ids[text])
        sid = len(self.ids) + 7
        self.ids[text] = sid
        return b"\x2b" + length_code(sid) + length_code(len(data)) + data + b"\x26" + length_code(sid)

    def value(self, v):
        if isinstance(v, Inline):
            data = v.text.encode()
            return b"\x27" + length_code(len(data)) + data
        if isinstance(v, str):
            return self.string(v)
        if isinstance(v, bool):
            return b"\x31" if v else b"\x30"
        if isinstance(v, Int64):
            return b"\x14" + struct.pack("<q", v.value)
        if isinstance(v, F64):
            return b"\x1a" + struct.pack("<d", v.value)
        if isinstance(v, int):
            if -128 <= v < 128:
                return b"\x11" + struct.pack("<b", v)
            if 0 <= v < 65536:
                return b"\x22" + struct.pack("<H", v)
            if -(1 << 31) <= v < (1 << 31):
                return b"\x13" + struct.pack("<i", v)
            return b"\x14" + struct.pack("<q", v)
        if isinstance(v, float):
            return b"\x19" + struct.pack("<f", v)
        if isinstance(v, Uniform):
            token, fmt, _size = KINDS[v.kind]
            out = bytes([0x40, token]) + length_code(len(v.values))
            if v.kind == "bool":
                for w in range(0, len(v.values), 32):
                    word = 0
                    for j, b in enumerate(v.values[w:w + 32]):
                        word |= (1 if b else 0) << j
                    out += struct.pack("<I", word)
                return out
            return out + b"".join(struct.pack(fmt, x) for x in v.values)
        if isinstance(v, list):
            return b"\x5b" + b"".join(self.value(x) for x in v) + b"\x5d"
        if isinstance(v, dict):
            out = b"\x7b"
            for k, x in v.items():
                out += self.value(k) + self.value(x)
            return out + b"\x7d"
        raise TypeError(type(v))


def binary(doc, string_table=True, mark=b"NSJb"):
    return b"\x7f" + mark + BinaryWriter(string_table).value(doc)


# --- document pieces -----------------------------------------------------------------------

def attribute(name, values, size=3, type_name=None, layout="tuples", storage="fpreal32", pagesize=4,
              packing=None, constant=None, uniform=None):
    """One attribute entry [definition, data]. values: one tuple per element. layout:
    "tuples", "arrays" or "pages" (with pagesize, packing and constant page flags, one list
    of flags per packing entry). uniform: the Uniform kind for number lists, or None."""
    definition = ["scope", "public", "type", "numeric", "name", name]
    if type_name:
        definition += ["options", {"type": {"type": "string", "value": type_name}}]

    def numbers(xs, kind=None):
        kind = kind or uniform
        return Uniform(kind, xs) if kind else list(xs)

    if layout == "tuples":
        body = ["tuples", [numbers(t) for t in values]]
    elif layout == "arrays":
        body = ["arrays", [numbers([t[c] for t in values]) for c in range(size)]]
    else:
        packing = packing or [size]
        raw = []
        pages = (len(values) + pagesize - 1) // pagesize
        for p in range(pages):
            elements = values[p * pagesize:(p + 1) * pagesize]
            off = 0
            for m, width in enumerate(packing):
                flags = constant[m] if constant and m < len(constant) else None
                if flags and p < len(flags) and flags[p]:
                    raw += list(elements[0][off:off + width])
                else:
                    for t in elements:
                        raw += list(t[off:off + width])
                off += width
        body = ["packing", numbers(packing, "i32" if uniform else None), "pagesize", pagesize]
        if constant is not None:
            body += ["constantpageflags", [numbers([bool(f) for f in flags], "bool" if uniform else None)
                                           for flags in constant]]
        body += ["rawpagedata", numbers(raw)]
    data = ["size", size, "storage", storage, "defaults", ["size", 1, "storage", "fpreal64", "values", [0]],
            "values", ["size", size, "storage", storage] + body]
    return [definition, data]


def run(polygons, uniform=None):
    header = ["type", "run", "runtype", "Poly", "varyingfields", ["vertex"], "uniformfields", {"closed": True}]
    return [header, [[Uniform(uniform, p) if uniform else list(p)] for p in polygons]]


def group(name, selection):
    """selection: ("ordered", [indices]), ("boolRLE", [count, value, ...]) or ("i8", flags)."""
    kind, data = selection
    if kind == "ordered":
        sel = ["ordered", data]
    else:
        sel = ["unordered", [kind, data]]
    return [["name", name], ["selection", ["defaults", {"value": 0}] + sel]]


def document(points, polygons, point_attrs=(), vertex_attrs=(), prim_attrs=(), point_groups=(), prim_groups=(),
             pointref=None, uniform_topology=False, extra_before=()):
    """A whole document; P must be among the point attributes if positions are wanted.
    Vertices are numbered in polygon order and pointref maps each to its point."""
    vertex_count = sum(len(p) for p in polygons)
    vertices = []
    k = 0
    for p in polygons:
        vertices.append(list(range(k, k + len(p))))
        k += len(p)
    if pointref is None:
        pointref = [i for p in polygons for i in p]
    doc = list(extra_before) + [
        "fileversion", "18.5", "hasindex", False,
        "pointcount", len(points), "vertexcount", vertex_count, "primitivecount", len(polygons),
        "info", {"software": "tests"},
        "topology", ["pointref", ["indices", Uniform("i32", pointref) if uniform_topology else pointref]],
        "attributes", ["pointattributes", list(point_attrs), "vertexattributes", list(vertex_attrs),
                       "primitiveattributes", list(prim_attrs)],
        "primitives", [run(vertices, "i32" if uniform_topology else None)] if polygons else [],
    ]
    if point_groups:
        doc += ["pointgroups", [group(n, s) for n, s in point_groups]]
    if prim_groups:
        doc += ["primitivegroups", [group(n, s) for n, s in prim_groups]]
    return doc


def fan(polygon):
    """The reader's fan: first corner kept, the others reversed."""
    return [(polygon[0], polygon[t + 2], polygon[t + 1]) for t in range(len(polygon) - 2)]


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def half(v):
    return struct.unpack("<e", struct.pack("<e", v))[0]


