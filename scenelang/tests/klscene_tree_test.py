"""klscene_dump's parse trees against trees and errors written by hand (the files in
data/, each with its .json beside it) and against the independent reading in
scene_grammar_reference.py, on that corpus and on seeded random programs."""

import glob
import gzip
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import scene_reference  # noqa: E402
import scene_grammar_reference as ref  # noqa: E402

BIN = os.environ.get("KELO_BIN_DIR", os.path.join(os.environ.get("KELO_BUILD_DIR", "build"), "bin"))
DUMP = os.path.join(BIN, "klscene_dump")
DATA = os.path.join(HERE, "data")


def run_tree(path, cwd=None):
    run = subprocess.run([DUMP, "tree", path], capture_output=True, cwd=cwd, timeout=120)
    return run.returncode, scene_reference.load_dump(run.stdout.decode("ascii"))


def strip_files(tree, folder):
    """File names relative to the corpus folder, so that expectations hold anywhere."""
    if "error" in tree:
        tree["error"]["file"] = os.path.relpath(tree["error"]["file"], folder)
    for o in tree.get("objects", []):
        for p in o["properties"]:
            p["file"] = os.path.relpath(p["file"], folder)
    return tree


def same(a, b):
    """Equal trees; numbers equal as doubles, including the sign of zero."""
    if isinstance(a, (int, float)) and isinstance(b, (int, float)) and not isinstance(a, bool):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


class CorpusTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        shutil.copytree(DATA, os.path.join(self.dir, "data"))
        self.data = os.path.join(self.dir, "data")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_corpus_matches_expectations_and_reference(self):
        files = sorted(glob.glob(os.path.join(self.data, "*.klscene")))
        self.assertGreater(len(files), 20)
        for path in files:
            name = os.path.basename(path)
            with self.subTest(file=name):
                with open(path[: -len(".klscene")] + ".json") as f:
                    expected = json.load(f)
                code, got = run_tree(path)
                got = strip_files(got, self.data)
                self.assertEqual(code, 1 if "error" in expected else 0)
                self.assertTrue(same(got, expected), "%s\n got %s\n want %s" % (name, got, expected))
                mine = strip_files(ref.tree(path), self.data)
                self.assertTrue(same(got, mine), "%s\n dump %s\n reference %s" % (name, got, mine))

    def test_compressed_file_gives_the_same_tree(self):
        plain = os.path.join(self.data, "hex_lists.klscene")
        os.mkdir(os.path.join(self.dir, "packed"))
        packed = os.path.join(self.dir, "packed", "hex_lists.klscene")
        with open(plain, "rb") as f, open(packed, "wb") as out:
            out.write(gzip.compress(b"PZFILESTREAM\0" + f.read()))
        _, a = run_tree(plain)
        _, b = run_tree(packed)
        self.assertIn("objects", a)
        self.assertTrue(same(strip_files(a, self.data), strip_files(b, os.path.dirname(packed))))


# Every syntax message, each reached by an input (inside "A { x = ...; }" unless the
# input starts with "!"), with the line the reader had reached.
ERRORS = [
    ("!= 1;", "Expected identifier", 1),
    ("!A 1 { }", 'expected a "{" at beginning of object definition', 1),
    ("!A {\n x = 1;\n", 'expected a "}" at end of object definition', 3),
    ("!A {\n x 1;\n}", 'expected a "=" after property name', 3),
    ("!A {\n x = 1\n}\n", 'expected a ";" after property definition', 4),
    ("1 ^ 2", 'expected a ";" after property definition', 1),
    ("(1", 'Expected ")"', 1),
    ("^2", 'Token "^" not recognized as valid token', 1),
    ("~", 'Token "" not recognized as valid token', 1),
    ("!A { x = ", 'Token "" not recognized as valid token', 1),
    ("a:b", 'Expected ":" to form Runtime value reference', 1),
    ("a.1", "Identifier expected", 1),
    ("a::1", "Identifier expected", 1),
    ("a.b[1", 'expected a "]" after index expression', 1),
    ("a.b.q", "expected valid indexing member (x,y,z,r,g,b,alpha,etc.)", 1),
    ("foo(1)", 'Functor "foo" not recognized', 1),
    ("pow(1)", 'Expected "," between function arguments', 1),
    ("sin(1, 2)", 'Expected ")" to close function call', 1),
    ("interpolate(1)", 'Expected "(" to begin interpolate pair', 1),
    ("interpolate((1 2))", 'Expected "," between interpolate pair elements', 1),
    ("interpolate((1, 2 3))", 'Expected ")" after interpolate pair', 1),
    ("interpolate((1, 2) 3)", 'Expected ")" after interpolate', 1),
    ("Vector(1 2, 3)", 'Expected "," in Vector definition', 1),
    ("Vector(1, 2 3)", 'Expected "," in Vector definition', 1),
    ("Vector(1, 2, 3 4)", 'Expected ")" after Vector definition', 1),
    ("Color(1, 2 3)", 'Expected "," in Color definition', 1),
    ("Color(1, 2, 3 4)", 'Expected ")" after Color definition', 1),
    ("AColor(1, 2, 3 4)", 'Expected "," in AColor definition', 1),
    ("AColor(1, 2, 3, 4 5)", 'Expected ")" after AColor definition', 1),
    ("Matrix(1 2, 3)", 'Expected "," in Matrix definition', 1),
    ("Matrix(1, 2, 3 4)", 'Expected ")" after Matrix definition', 1),
    ("Transform(1 2)", 'Expected "," in Transform definition', 1),
    ("Transform(1, 2 3)", 'Expected ")" in Transform definition', 1),
    ('TransformHex("00" "11")', 'Expected ")" after TransformHex definition', 1),
    ("ListVector(1)", "Expected Vector keyword in ListVector definition", 1),
    ("ListVector(Vector 1)", '"(" expected after Vector keyword', 1),
    ("ListVector(Vector(1 2, 3))", '"," expected', 1),
    ("ListVector(Vector(1, 2, 3 4))", '")" expected', 1),
    ("ListVector(Vector(1, 2, 3)", "", 1),
    ("ListColor(Vector(1, 2, 3))", "Expected Color keyword in ListColor definition", 1),
    ("ListColor(Color 1)", '"(" expected after Color keyword', 1),
    ("ListColor(Color(1, 2 3))", '"," expected', 1),
    ("ListColor(Color(1, 2, 3 4))", '")" expected', 1),
    ("ListColor(Color(1, 2, 3) 4)", "", 1),
    ("ListInt(a)", "Expected a number literal", 1),
    ("ListInt(--1)", "Expected a number literal", 1),
    ("ListFloat(1 2)", ") expected", 1),
    ("ListInt(1 2)", ") expected", 1),
    ("ListString(1)", "Expected a string", 1),
    ("ListString('a' 'b')", ") expected", 1),
    ('ListIntHex("00" 1)', 'Expected ")" after ListIntHex definition', 1),
    ('ListFloatHex("00" 1)', 'Expected ")" after ListFloatHex definition', 1),
    ('ListVectorHex("00" 1)', 'Expected ")" after ListVectorHex definition', 1),
    ('ListColorHex("00" 1)', 'Expected ")" after ListColorHex definition', 1),
]


class ErrorTableTest(unittest.TestCase):
    def test_every_syntax_message(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "e.klscene")
            for text, message, line in ERRORS:
                with self.subTest(text=text):
                    source = text[1:] if text.startswith("!") else "A { x = %s; }" % text
                    with open(path, "w") as f:
                        f.write(source)
                    code, got = run_tree(path)
                    self.assertEqual(code, 1)
                    self.assertEqual(got["error"], {"message": message, "file": path, "line": line})
                    self.assertEqual(ref.tree(path)["error"], got["error"])


def random_expression(rng, depth):
    if depth > 3:
        return rng.choice(["1", "2.5", "0.3", "x", "a.b", "'s'", "1.#INF", "nan", "7e2"])
    choice = rng.randrange(16)
    sub = lambda: random_expression(rng, depth + 1)  # noqa: E731
    if choice == 0:
        return "%s %s %s" % (sub(), rng.choice("+-*/"), sub())
    if choice == 1:
        return "-" + sub()
    if choice == 2:
        return "(%s)" % sub()
    if choice == 3:
        return "Vector(%s, %s, %s)" % (sub(), sub(), sub())
    if choice == 4:
        return "AColor(%s, %s, %s, %s)" % (sub(), sub(), sub(), sub())
    if choice == 5:
        return "interpolate(%s)" % ", ".join("(%s, %s)" % (sub(), sub()) for _ in range(rng.randrange(1, 4)))
    if choice == 6:
        return "List(%s)" % ", ".join(sub() for _ in range(rng.randrange(0, 4)))
    if choice == 7:
        return "ListInt(%s)" % ", ".join(str(rng.randrange(-100, 100)) for _ in range(rng.randrange(0, 5)))
    if choice == 8:
        return "ListFloat(%s)" % ", ".join("%d.%d" % (rng.randrange(-9, 9), rng.randrange(100)) for _ in range(3))
    if choice == 9:
        return "ListVector(%s)" % ", ".join("Vector(1, -2.5, %d)" % i for i in range(rng.randrange(3)))
    if choice == 10:
        return "pow(%s, %s)" % (sub(), sub())
    if choice == 11:
        return "obj%d.p[%s].%s" % (rng.randrange(3), sub(), rng.choice(["x", "alpha", "offset"]))
    if choice == 12:
        return "Transform(Matrix(%s, %s, %s), %s)" % (sub(), sub(), sub(), sub())
    if choice == 13:
        return "ListString('a', \"b c\")"
    if choice == 14:
        return "o::member"
    return rng.choice(["time()", "random()", "sqr(2)", "pi"])


def random_program(rng):
    lines = []
    for _ in range(rng.randrange(1, 6)):
        if rng.random() < 0.2:
            lines.append("#time %d" % rng.randrange(3))
        name = rng.choice(["", "n1", "n2"])
        props = " ".join("p%d = %s;" % (rng.randrange(4), random_expression(rng, 0)) for _ in range(rng.randrange(4)))
        lines.append("%s %s {\n%s\n}" % (rng.choice(["Node", "Light"]), name, props))
    text = "\n".join(lines) + "\n"
    if rng.random() < 0.2:  # a random cut gives an error somewhere
        text = text[: rng.randrange(len(text))]
    return text


class RandomProgramTest(unittest.TestCase):
    def test_random_programs_match_reference(self):
        rng = random.Random(24)
        with tempfile.TemporaryDirectory() as d:
            for i in range(150):
                text = random_program(rng)
                path = os.path.join(d, "r%d.klscene" % i)
                with open(path, "w") as f:
                    f.write(text)
                code, got = run_tree(path)
                mine = ref.tree(path)
                self.assertTrue(same(got, mine), "%s\n dump %s\n reference %s" % (text, got, mine))
                self.assertEqual(code, 1 if "error" in mine else 0)


class NestingTest(unittest.TestCase):
    def test_deep_inputs_are_syntax_errors(self):
        with tempfile.TemporaryDirectory() as d:
            for name, text in [("parens", "A { x = " + "(" * 100000 + "1;}"),
                               ("lists", "A { x = " + "List(" * 5000 + "1;}"),
                               ("chain", "A { x = " + "+".join(["1"] * 5000) + ";}")]:
                with self.subTest(case=name):
                    path = os.path.join(d, name + ".klscene")
                    with open(path, "w") as f:
                        f.write(text)
                    code, got = run_tree(path)
                    self.assertEqual(code, 1)
                    self.assertEqual(got["error"]["message"], "Expression nesting too deep")

    def test_nesting_below_the_limit_is_read(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "ok.klscene")
            with open(path, "w") as f:
                f.write("A { x = " + "(" * 400 + "1" + ")" * 400 + "; }")
            code, got = run_tree(path)
            self.assertEqual(code, 0)
            self.assertEqual(got["objects"][0]["properties"][0]["expr"], ["Number", 1])

    def test_a_listing_that_cannot_be_written_fails(self):
        # The dump is the result: on a full disk (here /dev/full) every mode once exited 0.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "s.klscene")
            with open(path, "w") as f:
                f.write("A a {\n  x = ListInt(1, 2, 3);\n}\n")
            for mode in (["tokens", path], ["tree", path], ["eval", path, "0"]):
                with self.subTest(mode=mode[0]):
                    with open("/dev/full", "w") as full:
                        run = subprocess.run([DUMP, *mode], stdout=full, stderr=subprocess.PIPE, timeout=120)
                    self.assertEqual(run.returncode, 1)
                    self.assertIn(b"Cannot write the output: No space left on device", run.stderr)


if __name__ == "__main__":
    unittest.main()
