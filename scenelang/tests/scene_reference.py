"""An independent reading of scene text, written from the language's description: a
preprocessor (directives at line start, includes found beside the including file and
opened once, byte-order mark, compressed stream files) and a tokenizer (numbers,
identifiers, both string forms, comments, punctuation, buffer tokens whose compressed
payload is passed over). `tokens(path)` gives what `klscene_dump tokens` prints."""

import gzip
import json
import os
import zlib

PZ_HEADER = b"PZFILESTREAM\0"
MAX_DIRECTIVE = 511
MAX_TEXT = 1023
MAX_DEPTH = 64


class SourceError(Exception):
    pass


NON_FINITE = {"NaN": float("nan"), "Infinity": float("inf"), "-Infinity": float("-inf")}


def load_dump(text, numbers=True):
    """What klscene_dump printed, read as strict JSON (a bare NaN or Infinity, which JSON
    readers refuse, fails the test). With `numbers`, the strings the dump writes for values
    that are not finite become floats again (the token list has no numbers to restore)."""
    def refuse(name):
        raise ValueError("not JSON: %s" % name)

    def restore(v):
        if isinstance(v, str):
            return NON_FINITE.get(v, v)
        if isinstance(v, list):
            return [restore(e) for e in v]
        if isinstance(v, dict):
            return {k: restore(e) for k, e in v.items()}
        return v
    value = json.loads(text, parse_constant=refuse)
    return restore(value) if numbers else value


def normalize(path):
    path = path.replace("\\", "/")
    lead = "//" if path.startswith("//") and not path.startswith("///") else ""
    norm = os.path.normpath(path)
    return lead + norm.lstrip("/") if lead else norm


def read_stream(path):
    """(payload bytes, compressed?) of a file as the preprocessor sees it."""
    with open(path, "rb") as f:
        raw = f.read()
    data = raw
    if raw[:2] == b"\x1f\x8b":
        try:
            data = gzip.decompress(raw)
        except (OSError, EOFError, zlib.error):
            data = raw
    if data[:13] == PZ_HEADER:
        return data[13:], True
    return raw, False


class File:
    def __init__(self, name, include, time):
        self.name = name
        self.folder = os.path.dirname(name)
        self.include = include
        self.time = time
        self.line = 1
        self.pos = 0
        self.opened = False
        self.data = b""


class Preprocessor:
    def __init__(self, missing_is_warning=False):
        self.stack = []
        self.included = set()
        self.at_line_start = True
        self.previous_time = 0.0
        self.current_time = 0.0
        self.missing_is_warning = missing_is_warning
        self.warnings = []

    def begin(self, name):
        candidate = normalize(os.path.join(os.getcwd(), name))
        if not os.path.isfile(candidate):
            return {"message": 'No file "%s" exists' % candidate, "file": name, "line": 0}
        self.included.add(os.path.realpath(candidate))
        self.stack.append(File(candidate, 0, self.current_time))
        return None

    def include(self, name):
        if sum(f.include for f in self.stack) >= MAX_DEPTH:
            raise SourceError("Include nesting too deep")
        top = self.stack[-1]
        drive = len(name) > 2 and name[0].isascii() and name[0].isalpha() and name[1] == ":" and name[2] in "/\\"
        absolute = drive or name[:1] in ("/", "\\")
        candidate = normalize(name) if absolute else normalize(top.folder + "/" + name)
        if os.path.realpath(candidate) in self.included:
            return
        found = None
        if not drive and os.path.isfile(candidate):
            found = candidate
        else:
            tail = normalize(name).split("/")[-1] if absolute else name
            path = top.folder + "/" + tail
            if os.path.isfile(path):
                found = path
        if found is None:
            message = 'No file "%s" exists' % candidate
            if self.missing_is_warning:
                self.warnings.append(message)
                return
            raise SourceError(message)
        key = os.path.realpath(found)
        if key in self.included:
            return
        self.included.add(key)
        self.stack.append(File(normalize(found), 1, self.current_time))
        self.at_line_start = True

    def raw(self):
        if not self.stack:
            return -1
        f = self.stack[-1]
        if not f.opened:
            f.opened = True
            f.data, compressed = read_stream(f.name)
            if f.include:
                self.previous_time, self.current_time = self.current_time, f.time
            if not compressed and len(f.data) > 2 and f.data[:3] == b"\xef\xbb\xbf":
                f.pos = 3
        if f.pos >= len(f.data):
            return -1
        c = f.data[f.pos]
        f.pos += 1
        return c

    def directive(self, text):
        body = text[1:]
        if body.startswith("include"):
            rest = body[7:].lstrip(" \t")
            if rest.startswith('"') and '"' in rest[1:]:
                self.include(rest[1:rest.index('"', 1)])
                return
        elif body.startswith("time"):
            rest = body[4:].lstrip(" \t")
            number = leading_float(rest)
            if number is not None:
                self.previous_time, self.current_time = self.current_time, number
                return
        raise SourceError('Syntax error in preprocessor directive "%s"' % text)

    def get(self):
        while True:
            c = self.raw()
            if c == ord("#") and self.at_line_start:
                text = "#"
                end = 0
                while len(text) < MAX_DIRECTIVE:
                    end = self.raw()
                    if end in (-1, 13, 10):
                        break
                    text += chr(end)
                if end == 10:
                    self.stack[-1].line += 1
                self.directive(text)
                continue
            if c == -1:
                f = self.stack[-1] if self.stack else None
                if f is None or not f.include:
                    return -1
                self.stack.pop()
                self.at_line_start = True
                continue
            if c == 10:
                self.stack[-1].line += 1
                self.at_line_start = True
            elif c not in (32, 9):
                self.at_line_start = False
            return c

    def skip(self, n):
        if self.stack and n > 0:
            self.stack[-1].pos += n

    def location(self):
        f = self.stack[-1]
        return f.name, f.pos - 1


def leading_float(text):
    """What "%f" reads at the start of text (decimal forms, inf and nan), or None."""
    import re
    m = re.match(r"[ \t\n\r\f\v]*([+-]?(\d+\.?\d*([eE][+-]?\d+)?|\.\d+([eE][+-]?\d+)?|inf(inity)?|nan))", text, re.I)
    return float(m.group(1)) if m else None


PUNCT = {"(": 2, ")": 3, "*": 16, "+": 13, ",": 17, "-": 14, ".": 6, ":": 21, ";": 11, "=": 12,
         "[": 18, "]": 19, "^": 20, "{": 8, "}": 9}


def is_ident_start(c):
    return c >= 128 or chr(c).isascii() and (chr(c).isalpha() or chr(c) in "@_|")


def is_digit(c):
    return 48 <= c <= 57


class Tokenizer:
    def __init__(self, pre):
        self.pre = pre
        self.taken = 0
        self.cur = pre.get()

    def take(self):
        self.cur = self.pre.get()
        self.taken += 1

    def token(self, kind, text, start, length=None):
        name, offset = start
        return {"kind": kind, "text": text, "length": len(text) if length is None else length,
                "file": name, "offset": offset}

    def next(self):
        while True:
            while self.cur in (32, 9, 10, 13):
                self.take()
            start = self.pre.location()
            c = self.cur
            if c >= 0 and is_ident_start(c):
                text = ""
                while self.cur >= 0 and (is_ident_start(self.cur) or is_digit(self.cur)):
                    text += chr(self.cur)
                    self.take()
                return self.token(0 if text == "nan" else 7, text, start)
            if is_digit(c):
                return self.number(start)
            if c in (34, 39):
                return self.string(c)
            if c == ord("/"):
                self.take()
                if self.cur == ord("/"):
                    while self.cur not in (-1, 10, 13):
                        self.take()
                    while self.cur in (10, 13):
                        self.take()
                    continue
                return self.token(15, "/", start)
            if c >= 0 and chr(c) in PUNCT:
                self.take()
                return self.token(PUNCT[chr(c)], chr(c), start)
            if c == -1:
                return self.token(5, "", start)
            return self.token(4, "", start)

    def digits(self):
        text = ""
        while is_digit(self.cur):
            text += chr(self.cur)
            self.take()
        return text

    def number(self, start):
        text = self.digits()
        dot = False
        if self.cur == ord("."):
            dot = True
            text += "."
            self.take()
            text += self.digits()
        if self.cur in (ord("e"), ord("E")):
            text += chr(self.cur)
            self.take()
            if self.cur in (ord("+"), ord("-")):
                text += chr(self.cur)
                self.take()
            if not is_digit(self.cur):
                return self.token(5, "", start)
            return self.token(0, text + self.digits(), start)
        if self.cur == ord("#") and dot:
            text += "#"
            self.take()
            more = 3 if self.cur in (ord("Q"), ord("q")) else 2 if self.cur in (ord("I"), ord("i")) else 0
            if more:
                text += chr(self.cur)
                self.take()
                for _ in range(more):
                    if self.cur == -1:
                        break
                    text += chr(self.cur)
                    self.take()
        return self.token(0, text, start)

    def string(self, quote):
        self.take()
        start = self.pre.location()
        stored, overflow = "", 0
        while self.cur not in (quote, -1):
            if quote == 39 and self.cur == 92:
                self.take()
                if self.cur == -1:
                    break
            if len(stored) < MAX_TEXT:
                stored += chr(self.cur)
            else:
                overflow += 1
            self.take()
        self.take()
        return self.token(10, stored, start, len(stored) + overflow)

    def next_buffer(self):
        while self.cur in (32, 9, 10, 13):
            self.take()
        start = self.pre.location()
        self.taken = 0
        if self.cur != 34:
            return self.token(4, "", start)
        self.take()
        start = self.pre.location()
        text = ""

        def read(limit):
            nonlocal text
            while len(text) < limit and self.cur not in (34, -1):
                text += chr(self.cur)
                self.take()

        read(4)
        skipped = False
        if text in ("ZIPB", "ZIPC"):
            read(20)
            if len(text) == 20:
                c = int.from_bytes(bytes.fromhex(text[12:20]), "little")
                n = 3 * ((c + 1) // 2) if text.startswith("ZIPB") else 4 * ((c + 2) // 3)
                self.pre.skip(n)
                self.taken += n
                skipped = True
        if not skipped:
            while self.cur not in (34, -1):
                if len(text) < MAX_TEXT:
                    text += chr(self.cur)
                self.take()
        self.take()
        return self.token(10, text, start, self.taken - 2)


LIST_KEYWORDS = ("ListVectorHex", "ListIntHex", "ListFloatHex", "ListColorHex")


def tokens(path, missing_is_warning=False):
    """The token list of a file, or {"error": {...}} as klscene_dump prints it."""
    pre = Preprocessor(missing_is_warning)
    error = pre.begin(path)
    if error:
        return {"error": error}
    out = []
    try:
        tok = Tokenizer(pre)
        prev = before = None
        while True:
            if prev and prev["kind"] == 2 and before and before["kind"] == 7 and before["text"] in LIST_KEYWORDS:
                t = tok.next_buffer()
            else:
                t = tok.next()
            out.append(t)
            if t["kind"] == 5 or (t["kind"] == 4 and prev and prev["kind"] == 4):
                break
            before, prev = prev, t
    except SourceError as e:
        top = pre.stack[-1] if pre.stack else None
        return {"error": {"message": str(e), "file": top.name if top else "<nofile>",
                          "line": top.line if top else 0}}
    return out
