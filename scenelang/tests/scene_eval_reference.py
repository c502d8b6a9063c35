"""An independent evaluator of scene expressions over the trees of
scene_grammar_reference.py, written from the language's description with numpy's
float32 for every single-precision step: the four operators for every pair of kinds,
the built-in functions (noise included), keyed interpolation and property references.
`evaluate_file(path, times)` gives what `klscene_dump eval` prints, as Python values.

Values are pairs (type code, payload): numbers are Python floats, vectors tuples of three
doubles, colours and matrices tuples of float32 numbers (a matrix as three columns), a
transform (matrix, offset doubles), lists Python lists."""

import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scene_grammar_reference as grammar  # noqa: E402

F = np.float32
NONE, NUMBER, LIST, VECTOR, MATRIX, COLOR, ACOLOR, TRANSFORM = 0, 1, 2, 3, 4, 5, 6, 7
LIST_VECTOR, LIST_INT, LIST_COLOR, LIST_FLOAT, STRING, OBJECT, OBJECT_ID, RUNTIME, LIST_STRING = range(8, 17)
MAX_REFERENCE_DEPTH = 100


class Fault(Exception):
    pass


def format_g(v):
    """printf's %.15g."""
    return "%.15g" % v


def singles(v):
    return tuple(F(c) for c in v)


def doubles(v):
    return tuple(float(c) for c in v)


def dot32(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def apply32(m, v):
    """A float32 matrix (columns) applied to float32 components: c0*x + c1*y + c2*z."""
    return tuple(m[0][k] * v[0] + m[1][k] * v[1] + m[2][k] * v[2] for k in range(3))


def apply64(m, v):
    return [float(m[0][k]) * v[0] + float(m[1][k]) * v[1] + float(m[2][k]) * v[2] for k in range(3)]


def scale_matrix(m, s):
    return tuple(tuple(c * s for c in col) for col in m)


def c_pow(a, b):
    """The C library's pow (Python's math.pow calls it) with its answers for the cases
    where Python raises instead."""
    odd = float(b).is_integer() and abs(b) < 2 ** 53 and int(b) % 2 == 1
    try:
        return math.pow(a, b)
    except ValueError:
        if a == 0 and b < 0:
            return math.copysign(math.inf, a) if odd else math.inf
        return math.nan
    except OverflowError:
        return -math.inf if a < 0 and odd else math.inf


def multiply(l, r):
    a, b = l[0], r[0]
    if a == NUMBER and b == NUMBER:
        return (NUMBER, l[1] * r[1])
    if {a, b} == {NUMBER, VECTOR}:
        n, v = (l, r) if a == NUMBER else (r, l)
        s = F(n[1])
        return (VECTOR, doubles(c * s for c in singles(v[1])))
    if a == VECTOR and b == VECTOR:
        x, y = doubles(singles(l[1])), doubles(singles(r[1]))
        return (NUMBER, x[0] * y[0] + x[1] * y[1] + x[2] * y[2])
    if a == MATRIX and b == MATRIX:
        return (MATRIX, tuple(apply32(l[1], col) for col in r[1]))
    if a == VECTOR and b == MATRIX:
        v = singles(l[1])
        return (VECTOR, doubles(dot32(v, col) for col in r[1]))
    if {a, b} == {NUMBER, MATRIX}:
        n, m = (l, r) if a == NUMBER else (r, l)
        return (MATRIX, scale_matrix(m[1], F(n[1])))
    if {a, b} == {NUMBER, COLOR}:
        n, c = (l, r) if a == NUMBER else (r, l)
        s = F(n[1])
        return (COLOR, tuple(x * s for x in c[1]))
    if a == COLOR and b == COLOR or a == ACOLOR and b == ACOLOR:
        return (a, tuple(x * y for x, y in zip(l[1], r[1])))
    if {a, b} == {NUMBER, TRANSFORM}:
        n, t = (l, r) if a == NUMBER else (r, l)
        s = F(n[1])
        return (TRANSFORM, (scale_matrix(t[1][0], s), tuple(o * float(s) for o in t[1][1])))
    if a == TRANSFORM and b == TRANSFORM:
        (m1, o1), (m2, o2) = l[1], r[1]
        o = apply64(m1, o2)
        return (TRANSFORM, (tuple(apply32(m1, col) for col in m2), tuple(o[k] + o1[k] for k in range(3))))
    if a == TRANSFORM and b == VECTOR:
        m, o = l[1]
        p = apply64(m, r[1])
        return (VECTOR, tuple(p[k] + o[k] for k in range(3)))
    if a == VECTOR and b == TRANSFORM:
        m, o = r[1]
        w = tuple(F(l[1][k] + o[k]) for k in range(3))
        return (VECTOR, doubles(dot32(w, col) for col in m))
    raise Fault("Unable to multiply.")


def add(l, r):
    a, b = l[0], r[0]
    if a == NUMBER and b == NUMBER:
        return (NUMBER, l[1] + r[1])
    if a == LIST:
        return (LIST, list(l[1]) + (list(r[1]) if b == LIST else [r]))
    if a != b:
        raise Fault("Unable to sum.")
    if a == MATRIX:
        return (MATRIX, tuple(tuple(x + y for x, y in zip(c, d)) for c, d in zip(l[1], r[1])))
    if a == VECTOR:
        return (VECTOR, doubles(x + y for x, y in zip(singles(l[1]), singles(r[1]))))
    if a == TRANSFORM:
        m = tuple(tuple(x + y for x, y in zip(c, d)) for c, d in zip(l[1][0], r[1][0]))
        return (TRANSFORM, (m, doubles(F(x) + F(y) for x, y in zip(l[1][1], r[1][1]))))
    if a in (COLOR, ACOLOR):
        return (a, tuple(x + y for x, y in zip(l[1], r[1])))
    if a in (LIST_FLOAT, LIST_INT, LIST_VECTOR, LIST_COLOR):
        return (a, list(l[1]) + list(r[1]))
    raise Fault("Unable to sum.")


def subtract(l, r):
    a, b = l[0], r[0]
    if a == b == NUMBER:
        return (NUMBER, l[1] - r[1])
    if a == b == MATRIX:
        return (MATRIX, tuple(tuple(x - y for x, y in zip(c, d)) for c, d in zip(l[1], r[1])))
    if a == b == VECTOR:
        return (VECTOR, doubles(x - y for x, y in zip(singles(l[1]), singles(r[1]))))
    if a == b == TRANSFORM:
        m = tuple(tuple(x - y for x, y in zip(c, d)) for c, d in zip(l[1][0], r[1][0]))
        return (TRANSFORM, (m, doubles(F(x) - F(y) for x, y in zip(l[1][1], r[1][1]))))
    raise Fault("Unable to subtract.")


def divide(l, r):
    if r[0] == NUMBER:
        n = np.float64(r[1])
        s = F(n)
        a = l[0]
        if a == NUMBER:
            return (NUMBER, float(np.float64(l[1]) / n))
        if a == MATRIX:
            return (MATRIX, tuple(tuple(x / s for x in c) for c in l[1]))
        if a == VECTOR:
            k = F(np.float64(1.0) / n)
            return (VECTOR, doubles(c * k for c in singles(l[1])))
        if a in (COLOR, ACOLOR):
            return (a, tuple(x / s for x in l[1]))
    raise Fault("Unable to divide.")


def negate(v):
    a = v[0]
    if a == NUMBER:
        return (NUMBER, -v[1])
    if a == VECTOR:
        return (VECTOR, doubles(-c for c in singles(v[1])))
    if a in (COLOR, ACOLOR):
        return (a, tuple(-c for c in v[1]))
    if a == TRANSFORM:
        return (TRANSFORM, (scale_matrix(v[1][0], F(-1.0)), tuple(-o for o in v[1][1])))
    return v


OPERATORS = {"+": add, "-": subtract, "/": divide, "*": multiply}


# --- noise ---------------------------------------------------------------------------------

PERMUTATION = [
    160, 255, 147, 103, 61, 86, 90, 116, 230, 19, 104, 70, 225, 173, 32, 169, 51, 78, 84, 11, 75, 36, 218, 55, 47,
    134, 132, 158, 117, 130, 20, 148, 119, 80, 220, 175, 98, 181, 30, 81, 216, 102, 63, 143, 253, 18, 108, 93, 156,
    77, 171, 242, 240, 45, 234, 83, 34, 196, 223, 7, 73, 145, 185, 67, 249, 3, 88, 231, 0, 41, 42, 29, 59, 237, 244,
    187, 139, 194, 79, 9, 133, 69, 211, 154, 209, 94, 58, 215, 6, 232, 64, 162, 152, 14, 124, 238, 166, 111, 184, 146,
    82, 39, 118, 56, 195, 183, 157, 135, 252, 4, 235, 153, 120, 91, 210, 206, 121, 193, 167, 141, 212, 107, 25, 37,
    163, 248, 89, 113, 137, 217, 233, 105, 198, 176, 123, 24, 10, 92, 214, 28, 151, 122, 239, 16, 74, 54, 13, 43, 97,
    243, 254, 50, 66, 204, 106, 159, 247, 224, 40, 236, 60, 149, 251, 188, 87, 203, 142, 222, 208, 49, 165, 17, 246,
    177, 110, 168, 101, 140, 226, 2, 170, 95, 250, 144, 48, 65, 221, 205, 57, 62, 174, 201, 5, 129, 207, 52, 33, 46,
    100, 76, 68, 197, 125, 191, 21, 182, 127, 131, 31, 245, 99, 179, 155, 161, 114, 228, 219, 38, 15, 27, 241, 22,
    192, 178, 189, 115, 85, 112, 150, 227, 126, 109, 202, 72, 44, 199, 190, 1, 35, 8, 213, 26, 164, 186, 12, 200, 172,
    138, 53, 71, 229, 23, 180, 96, 136, 128]
LISTED_GRADIENTS = {0: (-0.21515, -0.946627, -0.240017), 1: (-0.779977, -0.409386, -0.473328),
                    2: (0.498366, -0.800667, 0.332512), 3: (0.311809, 0.601349, -0.735632),
                    255: (0.707417, 0.644714, 0.289663)}


def gradient(i):
    """The listed gradients, and a Fibonacci spiral over the sphere for the others."""
    if i in LISTED_GRADIENTS:
        return singles(LISTED_GRADIENTS[i])
    z = 1.0 - 2.0 * (i + 0.5) / 256.0
    r = math.sqrt(1.0 - z * z)
    phi = i * 2.399963229728653
    return singles((r * math.cos(phi), r * math.sin(phi), z))


GRADIENTS = [gradient(i) for i in range(256)]


def gradient_index(x, y, z):
    return (x % 256 + PERMUTATION[(y % 256 + PERMUTATION[z % 256]) % 256]) % 256


def noise(v):
    v = singles(v)
    p = (v[0] + F(0.3333), v[1] + F(0.1111), v[2] + F(7829375.0))
    cells, fractions, weights = [], [], []
    for c in p:
        i = int(float(c) - 1.0 + 0.000000001) if c < 0 else int(float(c))
        f = float(c - F(i))
        cells.append(i)
        fractions.append(f)
        weights.append(f * f * f * (f * (6.0 * f - 15.0) + 10.0))
    corner = {}
    for dz in (0, 1):
        for dy in (0, 1):
            for dx in (0, 1):
                g = GRADIENTS[gradient_index(cells[0] + dx, cells[1] + dy, cells[2] + dz)]
                corner[dz, dy, dx] = (float(g[0]) * (fractions[0] - dx) + float(g[1]) * (fractions[1] - dy) +
                                      float(g[2]) * (fractions[2] - dz))
    along_y = []
    for dz in (0, 1):
        along_x = [corner[dz, dy, 0] + weights[0] * (corner[dz, dy, 1] - corner[dz, dy, 0]) for dy in (0, 1)]
        along_y.append(along_x[0] + weights[1] * (along_x[1] - along_x[0]))
    return float(F(along_y[0] + weights[2] * (along_y[1] - along_y[0])))


# --- evaluation ----------------------------------------------------------------------------

class Evaluator:
    def __init__(self, objects, time, flags=0):
        self.objects = objects
        self.time = time
        self.flags = flags
        self.following = []

    def find_property(self, object_name, property_name):
        for o in self.objects:
            if o["name"] == object_name:
                for p in o["properties"]:
                    if p["name"] == property_name:
                        return p
                return None
        return None

    def has_object(self, name):
        return any(o["name"] == name for o in self.objects)

    def number(self, node, message):
        v = self.value(node)
        if v[0] != NUMBER:
            raise Fault(message)
        return v[1]

    def value(self, node):
        kind = node[0]
        if kind == "Number":
            return (NUMBER, float(node[1]))
        if kind == "String":
            return (STRING, node[1])
        if kind == "Binary":
            left = self.value(node[2])
            right = self.value(node[3])
            return OPERATORS[node[1]](left, right)
        if kind == "Negated":
            return negate(self.value(node[1]))
        if kind == "Vector":
            color = node[1] == COLOR
            message = "Color expected to contain numbers only" if color else "Vector expected to contain numbers only"
            parts = [self.number(c, message) for c in node[2:5]]
            return (COLOR, singles(parts)) if color else (VECTOR, tuple(parts))
        if kind == "AColor":
            return (ACOLOR, singles([self.number(c, "AColor expected to contain numbers only") for c in node[1:5]]))
        if kind == "Matrix":
            columns = []
            for c in node[1:4]:
                v = self.value(c)
                if v[0] != VECTOR:
                    raise Fault("Matrix expected to contain vectors only")
                columns.append(singles(v[1]))
            return (MATRIX, tuple(columns))
        if kind == "Transform":
            m = self.value(node[1])
            if m[0] != MATRIX:
                raise Fault("First element of transformation expected to be Matrix")
            o = self.value(node[2])
            if o[0] != VECTOR:
                raise Fault("Transformation's offset expected to be Vector")
            return (TRANSFORM, (m[1], tuple(o[1])))
        if kind == "List":
            return (LIST, [self.value(e) for e in node[1:]])
        if kind == "ListType":
            codes = {"Vector": LIST_VECTOR, "int": LIST_INT, "Color": LIST_COLOR, "float": LIST_FLOAT,
                     "CharString": LIST_STRING}
            values = node[2]
            if node[1] in ("Vector", "Color"):
                values = [singles(v) for v in values]
            elif node[1] == "float":
                values = [F(v) for v in values]
            return (codes[node[1]], list(values))
        if kind == "PropertyReference":
            target = self.find_property(node[1], node[2])
            if target is None:
                raise Fault("unresolved")
            if any(t is target for t in self.following):
                raise Fault("Reference cycle in property %s.%s" % (node[1], node[2]))
            if len(self.following) >= MAX_REFERENCE_DEPTH:
                raise Fault("Reference cycle in property %s.%s: references nest too deeply" % (node[1], node[2]))
            self.following.append(target)
            try:
                return self.value(target["expr"])
            finally:
                self.following.pop()
        if kind == "BuiltinFunction":
            return self.builtin(node)
        if kind == "Array":
            current = node[1]
            for index_node in node[2:]:
                index = self.number(index_node, "Array indexer expected to evaluate to a number.")
                message = "Array index %s is out of range." % format_g(index)
                if not math.isfinite(index) or not -2147483649.0 < index < 2147483648.0 or current is None:
                    raise Fault(message)
                current = self.child(current, int(index), message)
            return (NONE, None) if current is None else self.value(current)
        if kind == "ObjectReference":
            return (OBJECT, node[1] if self.has_object(node[1]) else None)
        if kind == "RuntimeValue":
            return (RUNTIME, {"object": node[1] if self.has_object(node[1]) else None, "member": node[2]})
        if kind == "Interpolate":
            return self.interpolate(node[1])
        raise NotImplementedError(kind)

    def child(self, node, index, message):
        kind = node[0]
        parts = {"Vector": node[2:5], "AColor": node[1:5], "Matrix": node[1:4], "List": node[1:]}.get(kind)
        if kind == "Transform":
            parts = [node[1], node[2], None]
        if kind == "Negated":
            return self.child(node[1], index, message)
        if kind == "PropertyReference":
            target = self.find_property(node[1], node[2])
            return self.child(target["expr"], index, message)
        if parts is None or not 0 <= index < len(parts):
            raise Fault(message)
        return parts[index]

    def builtin(self, node):
        ident = node[1]
        args = [self.value(a) for a in node[2:]]

        def need(i, code, message):
            if args[i][0] != code:
                raise Fault(message)
            return args[i][1]

        if ident == 1:
            return (NUMBER, float(self.time))
        if ident == 2:
            return (NUMBER, float(node.random))
        if ident == 3:
            return (NUMBER, float(F(math.pi)))
        if ident == 4:
            x = need(0, NUMBER, "Function argument for sqr() expected to evaluate to a number.")
            return (NUMBER, x * x)
        if ident in (5, 6, 7):
            name = {5: "sqrt", 6: "sin", 7: "cos"}[ident]
            x = need(0, NUMBER, "Function argument for %s() expected to evaluate to a number." % name)
            if ident == 5:
                with np.errstate(all="ignore"):
                    return (NUMBER, float(np.sqrt(np.float64(x))))
            try:
                return (NUMBER, (math.sin if ident == 6 else math.cos)(x))
            except ValueError:
                return (NUMBER, math.nan)
        if ident == 8:
            v = singles(need(0, VECTOR, "Function argument for length() expected to evaluate to a vector."))
            return (NUMBER, float(np.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])))
        if ident == 9:
            return (NUMBER, noise(need(0, VECTOR, "Function argument for noise() expected to evaluate to a vector.")))
        if ident in (10, 11, 12):
            name = {10: "pow", 11: "cross", 12: "uniform"}[ident]
            code = VECTOR if ident == 11 else NUMBER
            what = "vector" if ident == 11 else "number"
            b = need(1, code, "Second function argument for %s() expected to evaluate to a %s." % (name, what))
            a = need(0, code, "First function argument for %s() expected to evaluate to a %s." % (name, what))
            if ident == 10:
                return (NUMBER, c_pow(a, b))
            if ident == 11:
                x, y = doubles(singles(a)), doubles(singles(b))
                return (VECTOR, doubles(F(c) for c in (x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2],
                                                       x[0] * y[1] - x[1] * y[0])))
            r = float(node.random)
            return (NUMBER, (1.0 - r) * a + r * b)
        raise NotImplementedError(ident)

    def interpolate(self, keys):
        times = [self.number(k[0], "Keys in interpolate expression must be numbers.") for k in keys]
        if not keys:
            raise Fault("Interpolate expression has no keys.")
        order = sorted(range(len(keys)), key=lambda i: times[i])
        keys = [keys[i] for i in order]
        times = [times[i] for i in order]
        t = self.time
        if len(keys) == 1 or times[0] >= t:
            return self.value(keys[0][1])
        if t >= times[-1]:
            return self.value(keys[-1][1])
        i = next(i for i in range(len(keys) - 1) if times[i] <= t < times[i + 1])
        if self.flags:
            return self.value(keys[i][1])
        u = (t - times[i]) / (times[i + 1] - times[i])
        a = self.value(keys[i][1])
        b = self.value(keys[i + 1][1])
        return blend(a, b, u)


def blend(a, b, u):
    if a[0] == LIST_VECTOR:
        if b[0] != LIST_VECTOR:
            raise Fault("ListVector expression expected to do interpolation.")
        if len(a[1]) != len(b[1]):
            return a
        wa, wb = F(1.0 - u), F(u)
        return (LIST_VECTOR, [tuple(x * wa + y * wb for x, y in zip(p, q)) for p, q in zip(a[1], b[1])])
    if a[0] == TRANSFORM:
        if b[0] != TRANSFORM:
            raise Fault("Transform expression expected to do interpolation.")
        raise NotImplementedError("transform keys: see transform_interpolation_test.py")
    try:
        p = multiply((NUMBER, 1.0 - u), a)
        q = multiply((NUMBER, u), b)
    except Fault:
        return a
    return add(q, p)


def to_json(v):
    """The value as klscene_dump prints it (numbers as floats)."""
    code, payload = v
    if code == NUMBER:
        body = float(payload)
    elif code in (VECTOR, COLOR, ACOLOR):
        body = [float(c) for c in payload]
    elif code == MATRIX:
        body = [[float(c) for c in col] for col in payload]
    elif code == TRANSFORM:
        body = {"matrix": [[float(c) for c in col] for col in payload[0]], "offset": [float(c) for c in payload[1]]}
    elif code == LIST:
        body = [to_json(e) for e in payload]
    elif code in (LIST_VECTOR, LIST_COLOR):
        body = [[float(c) for c in e] for e in payload]
    elif code in (LIST_INT, LIST_FLOAT):
        body = [float(e) for e in payload]
    else:
        body = payload
    return {"type": code, "value": body}


def evaluate_objects(objects, times):
    out = []
    for o in objects:
        props = []
        for p in o["properties"]:
            values = []
            for t in times:
                try:
                    with np.errstate(all="ignore"):
                        values.append(to_json(Evaluator(objects, t).value(p["expr"])))
                except Fault as e:
                    values.append({"error": 'Property "%s": %s' % (p["name"], e)})
            props.append({"name": p["name"], "values": values})
        out.append({"type": o["type"], "name": o["name"], "properties": props})
    return {"objects": out}


def evaluate_file(path, times):
    grammar.RANDOM = grammar.Random()
    tree = grammar.tree(path)
    if "error" in tree:
        return tree
    return evaluate_objects(tree["objects"], times)
