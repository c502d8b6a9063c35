"""An independent reading of the scene grammar, written from the language's description
over the tokens of scene_reference.py: object definitions, properties, expressions and
their keyword constructors, the merging of repeated definitions, the conversion of
number texts and the parse-time random sequence. `tree(path)` gives what
`klscene_dump tree` prints (as Python values)."""

import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scene_reference  # noqa: E402

MAX_NESTING = 1000
BUILTINS = [("time", 1, 0), ("random", 2, 0), ("pi", 3, 0), ("pow2", 4, 1), ("sqr", 4, 1), ("sqrt", 5, 1),
            ("sin", 6, 1), ("cos", 7, 1), ("length", 8, 1), ("noise", 9, 1), ("pow", 10, 2), ("cross", 11, 2),
            ("uniform", 12, 2)]
KEYWORDS = ["List", "interpolate", "Vector", "Color", "AColor", "Matrix", "Transform", "TransformHex",
            "ListVector", "ListVectorHex", "ListInt", "ListIntHex", "ListString", "ListFloat", "ListFloatHex",
            "ListColor", "ListColorHex"]
HEX_LISTS = {"ListVectorHex": "Vector", "ListIntHex": "int", "ListFloatHex": "float", "ListColorHex": "Color"}
MEMBERS = {"x": 0, "r": 0, "m": 0, "y": 1, "g": 1, "offset": 1, "z": 2, "b": 2, "alpha": 3}
OPS = {13: "+", 14: "-", 15: "/", 16: "*"}


class SyntaxFault(Exception):
    pass


class RandomNode(list):
    """A call of random or uniform: the node with the number it drew when it was read."""
    random = 0.0


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0] if math.isfinite(v) else v


def number_from_text(text):
    if text == "nan":
        return 0.0
    i, v = 0, 0.0
    while i < len(text) and text[i].isdigit():
        v = v * 10.0 + int(text[i])
        i += 1
    dot = False
    if i < len(text) and text[i] == ".":
        dot = True
        i += 1
        w = 0.1
        while i < len(text) and text[i].isdigit():
            v = v + int(text[i]) * w
            w = w * 0.1
            i += 1
    if i == len(text):
        return v
    if text[i] in "Ee":
        i += 1
        if i < len(text) and text[i] == "+":
            i += 1
        neg = i < len(text) and text[i] == "-"
        if neg:
            i += 1
        e = 0.0
        while i < len(text) and text[i].isdigit():
            e = e * 10.0 + int(text[i])
            i += 1
        try:
            p = math.pow(10.0, -e if neg else e)
        except OverflowError:
            p = math.inf
        r = v * p
        return r
    if text[i] == "#" and dot and i + 1 < len(text):
        c = text[i + 1]
        if c in "Ii" and len(text) - (i + 1) >= 3:
            if text[i + 3] in "Ff":
                return 999999984306749440.0
            if text[i + 3] in "Dd":
                return 0.0
            return v
        if c in "Qq":
            return 0.0
    return v


def saturate(v):
    if math.isnan(v):
        return 0
    if v >= 2147483647.0:
        return 2147483647
    if v <= -2147483648.0:
        return -2147483648
    return int(v)


class Random:
    """The parse-time generator: one step at start, one per random/uniform node."""

    def __init__(self):
        self.seed = 1
        self.last = 0.0
        self.step()

    def step(self):
        mask64 = (1 << 64) - 1
        t = (self.seed * 25214903917) & mask64
        s = (t + 11) & mask64
        if s >= 1 << 63:
            s -= 1 << 64
        self.last = math.sin(float(s >> 16))
        h = struct.unpack("<Q", struct.pack("<d", self.last))[0] >> 32
        self.seed = (h + t + 11) & ((1 << 48) - 1)
        return f32((self.seed >> 18) * 2.0 ** -30)


class Grammar:
    def __init__(self, pre):
        self.pre = pre
        self.tok = scene_reference.Tokenizer(pre)
        self.cur = None
        self.look = None
        self.depth = 0
        self.closed = (0.0, 0.0)

    # token window
    def read(self, buffer=False):
        token = self.tok.next_buffer() if buffer else self.tok.next()
        token["times"] = (self.pre.previous_time, self.pre.current_time)
        return token

    def advance(self, buffer=False):
        # A definition takes the time values in force when its last token was read.
        if self.cur is not None:
            self.closed = self.cur["times"]
        if self.look is not None:
            self.cur, self.look = self.look, None
        else:
            self.cur = self.read()
        if self.cur["kind"] != 5:
            self.look = self.read(buffer)

    def kind(self):
        return self.cur["kind"]

    def accept(self, k):
        if self.kind() != k:
            return False
        self.advance()
        return True

    def expect(self, k, message):
        if not self.accept(k):
            raise SyntaxFault(message)

    def times(self):
        return self.closed

    def position(self):
        top = self.pre.stack[-1]
        return top.name, top.line

    # program
    def program(self):
        objects = []  # definition order; merged definitions stay with the first
        self.advance()
        while self.kind() != 5:
            obj = self.object()
            t0, t1 = self.times()
            same = [o for o in objects if o["type"] == obj["type"] and o["name"] == obj["name"]]
            if same:
                # The later definition's properties are taken newest first, and new names
                # go to the front of the object's chain, which the dump shows reversed.
                for p in reversed(obj["properties"]):
                    add_property(same[0], p, t0, t1)
            else:
                objects.append(obj)
        return objects

    def object(self):
        if self.kind() != 7:
            raise SyntaxFault("Expected identifier")
        obj = {"type": self.cur["text"], "name": "", "properties": []}
        self.advance()
        if self.kind() == 7:
            obj["name"] = self.cur["text"]
            self.advance()
        self.expect(8, 'expected a "{" at beginning of object definition')
        while self.kind() not in (9, 5):
            prop = self.property()
            t0, t1 = self.times()
            add_property(obj, prop, t0, t1)
        self.expect(9, 'expected a "}" at end of object definition')
        return obj

    def property(self):
        file, line = self.position()
        name = self.cur["text"]
        self.advance()
        self.expect(12, 'expected a "=" after property name')
        expr = self.expression()
        self.expect(11, 'expected a ";" after property definition')
        return {"name": name, "file": file, "line": line, "expr": expr}

    # expressions
    def deeper(self):
        if self.depth >= MAX_NESTING:
            raise SyntaxFault("Expression nesting too deep")
        self.depth += 1

    def expression(self):
        saved = self.depth
        try:
            self.deeper()
            left = self.term()
            while self.kind() in (13, 14):
                op = self.kind()
                self.deeper()
                self.advance()
                left = ["Binary", OPS[op], left, self.term()]
            return left
        finally:
            self.depth = saved

    def term(self):
        saved = self.depth
        try:
            left = self.primary()
            while self.kind() in (15, 16):
                op = self.kind()
                self.deeper()
                self.advance()
                left = ["Binary", OPS[op], left, self.primary()]
            return left
        finally:
            self.depth = saved

    def primary(self):
        negate = False
        if self.kind() == 14:
            negate = True
            self.advance()
        elif self.kind() == 13:
            self.advance()
        operand = self.operand()
        return ["Negated", operand] if negate else operand

    def operand(self):
        t = self.cur
        k = t["kind"]
        if k == 0:
            self.advance()
            return ["Number", number_from_text(t["text"])]
        if k == 10:
            overflow = t["length"] - len(t["text"])
            self.advance()
            if overflow < 1:
                return ["String", t["text"]]
            return ["String", {"deferred": scene_reference.MAX_TEXT + overflow}]
        if k == 2:
            self.advance()
            inner = self.expression()
            self.expect(3, 'Expected ")"')
            return inner
        if k == 7:
            if self.look is not None and self.look["kind"] == 2:
                return self.call()
            return self.reference()
        text = "" if k in (4, 5) else t["text"]
        raise SyntaxFault('Token "%s" not recognized as valid token' % text)

    def reference(self):
        name = self.cur["text"]
        self.advance()
        if self.kind() == 21:
            self.advance()
            self.expect(21, 'Expected ":" to form Runtime value reference')
            if self.kind() != 7:
                raise SyntaxFault("Identifier expected")
            member = self.cur["text"]
            self.advance()
            return ["RuntimeValue", name, member]
        if self.kind() == 6:
            self.advance()
            if self.kind() != 7:
                raise SyntaxFault("Identifier expected")
            ref = ["PropertyReference", name, self.cur["text"]]
            self.advance()
            if self.kind() not in (18, 6):
                return ref
            array = ["Array", ref]
            while self.accept(18):
                array.append(self.expression())
                self.expect(19, 'expected a "]" after index expression')
            if self.accept(6):
                member = self.cur["text"]
                if member not in MEMBERS:
                    raise SyntaxFault("expected valid indexing member (x,y,z,r,g,b,alpha,etc.)")
                array.append(["Number", float(MEMBERS[member])])
                self.advance()
            return array
        return ["ObjectReference", name]

    def call(self):
        name = self.cur["text"]
        for n, ident, count in BUILTINS:
            if n == name:
                return self.builtin(ident, count)
        if name in KEYWORDS:
            return self.keyword(name)
        raise SyntaxFault('Functor "%s" not recognized' % name)

    def builtin(self, ident, count):
        self.advance()
        self.advance()
        node = RandomNode(["BuiltinFunction", ident])
        if ident in (2, 12):
            node.random = RANDOM.step()
        for i in range(count):
            node.append(self.expression())
            if i + 1 < count:
                self.expect(17, 'Expected "," between function arguments')
        self.expect(3, 'Expected ")" to close function call')
        return node

    def keyword(self, kw):
        self.advance(kw in HEX_LISTS)
        self.advance()
        if kw in HEX_LISTS:
            length = self.cur["length"]
            self.advance()
            self.expect(3, 'Expected ")" after %s definition' % kw)
            return ["ListType", HEX_LISTS[kw], {"deferred": length}]
        if kw == "List":
            node = ["List"]
            if self.accept(3):
                return node
            while True:
                node.append(self.expression())
                if self.accept(17):
                    continue
                if self.accept(3):
                    return node
                raise SyntaxFault('Expected ")"')
        if kw == "interpolate":
            keys = []
            while True:
                self.expect(2, 'Expected "(" to begin interpolate pair')
                t = self.expression()
                self.expect(17, 'Expected "," between interpolate pair elements')
                v = self.expression()
                self.expect(3, 'Expected ")" after interpolate pair')
                keys.append([t, v])
                if not self.accept(17):
                    break
            self.expect(3, 'Expected ")" after interpolate')
            return ["Interpolate", keys]
        if kw in ("Vector", "Color", "AColor", "Matrix"):
            n = 4 if kw == "AColor" else 3
            parts = []
            for i in range(n):
                parts.append(self.expression())
                if i + 1 < n:
                    self.expect(17, 'Expected "," in %s definition' % kw)
            self.expect(3, 'Expected ")" after %s definition' % kw)
            if kw in ("Vector", "Color"):
                return ["Vector", 3 if kw == "Vector" else 5] + parts
            return [kw] + parts
        if kw == "Transform":
            m = self.expression()
            self.expect(17, 'Expected "," in Transform definition')
            o = self.expression()
            self.expect(3, 'Expected ")" in Transform definition')
            return ["Transform", m, o]
        if kw == "TransformHex":
            length = self.cur["length"]
            self.advance()
            self.expect(3, 'Expected ")" after TransformHex definition')
            return ["TransformHex", {"deferred": length}]
        if kw in ("ListVector", "ListColor"):
            element = kw[4:]
            values = []
            while self.kind() != 3:
                if self.cur["text"] != element:
                    raise SyntaxFault("Expected %s keyword in %s definition" % (element, kw))
                self.advance()
                self.expect(2, '"(" expected after %s keyword' % element)
                v = []
                for i in range(3):
                    v.append(f32(self.number()))
                    if i < 2:
                        self.expect(17, '"," expected')
                self.expect(3, '")" expected')
                values.append(v)
                if not self.accept(17):
                    break
            self.expect(3, "")
            return ["ListType", element, values]
        if kw in ("ListInt", "ListFloat"):
            values = []
            while self.kind() != 3:
                v = self.number()
                values.append(saturate(v) if kw == "ListInt" else f32(v))
                if not self.accept(17):
                    break
            self.expect(3, ") expected")
            return ["ListType", "int" if kw == "ListInt" else "float", values]
        # ListString
        values = []
        if self.kind() != 3:
            while True:
                if self.kind() != 10:
                    raise SyntaxFault("Expected a string")
                values.append(self.cur["text"])
                self.advance()
                if not self.accept(17):
                    break
        self.expect(3, ") expected")
        return ["ListType", "CharString", values]

    def number(self):
        negative = self.accept(14)
        self.accept(13)
        if self.kind() != 0:
            raise SyntaxFault("Expected a number literal")
        v = number_from_text(self.cur["text"])
        self.advance()
        return -v if negative else v


def add_property(obj, prop, t0, t1):
    """A property into an object: new names go to the end (definition order), a repeated
    name replaces at the same time and otherwise becomes or extends an interpolation."""
    same = [p for p in obj["properties"] if p["name"] == prop["name"]]
    if not same:
        obj["properties"].append(prop)
        return
    q = same[0]
    v, w = q["expr"], prop["expr"]
    if v[0] != "Interpolate" and abs(t0 - t1) < 0.001:
        q["expr"] = w
        return
    if v[0] != "Interpolate":
        v = ["Interpolate", [[["Number", t0], v]]]
        q["expr"] = v
    if w[0] == "Interpolate":
        v[1].extend(w[1])
    else:
        v[1].append([["Number", t1], w])


RANDOM = Random()


def tree(path):
    """The tree of a file, or {"error": {...}}, as klscene_dump tree prints it."""
    pre = scene_reference.Preprocessor()
    error = pre.begin(path)
    if error:
        return {"error": error}
    g = None
    try:
        g = Grammar(pre)
        objects = g.program()
    except (SyntaxFault, scene_reference.SourceError) as e:
        top = pre.stack[-1] if pre.stack else None
        return {"error": {"message": str(e), "file": top.name if top else "<nofile>",
                          "line": top.line if top else 0}}
    return {"objects": objects}
