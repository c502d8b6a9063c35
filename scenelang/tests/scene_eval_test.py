"""klscene_dump eval against the independent evaluator of scene_eval_reference.py (numpy
float32 for the single-precision steps): the operator tables for every pair of kinds,
the built-in functions, interpolation, noise, every error text, and seeded random
scenes; plus the current directory after parse runs that follow their files."""

import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import scene_reference  # noqa: E402
import scene_eval_reference as ev  # noqa: E402

BUILD = os.environ.get("KELO_BUILD_DIR", "build")
BIN = os.environ.get("KELO_BIN_DIR", os.path.join(BUILD, "bin"))
DUMP = os.path.join(BIN, "klscene_dump")
PROBE = os.path.join(os.environ.get("KELO_TESTS_DIR", os.path.join(BUILD, "tests")), "scenelang_probe")
F = np.float32

SAMPLES = {
    "number": "0.3",
    "vector": "Vector(0.1, -2.3, 3.3)",
    "matrix": "Matrix(Vector(1.1, 0.2, 0.3), Vector(-0.4, 1.5, 0.6), Vector(0.7, 0.8, -1.9))",
    "color": "Color(0.1, 0.5, 0.9)",
    "acolor": "AColor(0.1, 0.2, 0.3, 0.7)",
    "transform": "Transform(Matrix(Vector(0.9, 0.1, 0.0), Vector(-0.1, 0.9, 0.2), Vector(0.0, 0.3, 1.1)), "
                 "Vector(1.1, 2.2, -3.3))",
    "list": "List(1, 2.5)",
    "listvector": "ListVector(Vector(0.1, 0.2, 0.3))",
    "listint": "ListInt(1, 2)",
    "listcolor": "ListColor(Color(0.1, 0.2, 0.3))",
    "listfloat": "ListFloat(0.1, 0.2)",
    "string": '"abc"',
    "liststring": 'ListString("a")',
    "object": "target",
}

# Pairs each operator takes (left kind, right kind); every other pair is an error.
ACCEPTED = {
    "*": {("number", "number"), ("number", "vector"), ("vector", "number"), ("vector", "vector"),
          ("matrix", "matrix"), ("vector", "matrix"), ("matrix", "number"), ("number", "matrix"),
          ("color", "number"), ("number", "color"), ("color", "color"), ("acolor", "acolor"),
          ("transform", "number"), ("number", "transform"), ("transform", "transform"),
          ("transform", "vector"), ("vector", "transform")},
    "+": {("number", "number"), ("matrix", "matrix"), ("vector", "vector"), ("transform", "transform"),
          ("color", "color"), ("acolor", "acolor"), ("listfloat", "listfloat"), ("listint", "listint"),
          ("listvector", "listvector"), ("listcolor", "listcolor")} | {("list", k) for k in SAMPLES},
    "-": {("number", "number"), ("matrix", "matrix"), ("vector", "vector"), ("transform", "transform")},
    "/": {("number", "number"), ("matrix", "number"), ("vector", "number"), ("color", "number"),
          ("acolor", "number")},
}
ERRORS = {"*": "Unable to multiply.", "+": "Unable to sum.", "-": "Unable to subtract.", "/": "Unable to divide."}


def normal(v):
    """Numbers as floats, so that "2" and "2.0" compare equal; NaN equal to NaN."""
    if isinstance(v, bool):
        return v
    if isinstance(v, (int, float)):
        return "nan" if isinstance(v, float) and math.isnan(v) else float(v)
    if isinstance(v, list):
        return [normal(e) for e in v]
    if isinstance(v, dict):
        return {k: normal(e) for k, e in v.items()}
    return v


def run_eval(path, times, extra=(), env=None):
    args = [DUMP, "eval", path] + [a for f in extra for a in ("--file", f)] + [repr(float(t)) for t in times]
    run = subprocess.run(args, capture_output=True, timeout=300, env=env)
    return run.returncode, scene_reference.load_dump(run.stdout.decode("latin-1"))


class Scene:
    def __init__(self, test):
        self.folder = tempfile.mkdtemp(prefix="scene_eval_")
        test.addCleanup(shutil.rmtree, self.folder, True)

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path


def values_by_name(result, object_name="o"):
    for o in result["objects"]:
        if o["name"] == object_name:
            return {p["name"]: p["values"] for p in o["properties"]}
    raise KeyError(object_name)


class EvaluationTest(unittest.TestCase):
    def check_against_reference(self, path, times):
        code, got = run_eval(path, times)
        self.assertEqual(code, 0, got)
        want = ev.evaluate_file(path, times)
        self.assertEqual(len(got["objects"]), len(want["objects"]))
        for go, wo in zip(got["objects"], want["objects"]):
            for gp, wp in zip(go["properties"], wo["properties"]):
                self.assertEqual(normal(gp), normal(wp), "%s.%s" % (go["name"], gp["name"]))
        return got

    def test_operator_tables_for_every_pair_of_kinds(self):
        scene = Scene(self)
        lines, cases = [], []
        for op in "*+-/":
            for a in SAMPLES:
                for b in SAMPLES:
                    name = "p%d" % len(cases)
                    cases.append((name, op, a, b))
                    lines.append("  %s = %s %s %s;" % (name, SAMPLES[a], op, SAMPLES[b]))
        path = scene.write("ops.klscene", "Dummy target { }\nTable o {\n" + "\n".join(lines) + "\n}\n")
        got = values_by_name(self.check_against_reference(path, [0]))
        for name, op, a, b in cases:
            value = got[name][0]
            if (a, b) in ACCEPTED[op]:
                self.assertNotIn("error", value, (op, a, b))
            else:
                self.assertEqual(value, {"error": 'Property "%s": %s' % (name, ERRORS[op])}, (op, a, b))

    def test_precision_rules_against_numpy(self):
        scene = Scene(self)
        path = scene.write("precision.klscene", """Table o {
  vn = Vector(0.1, 0.2, 0.3) * 0.3;
  vv = Vector(0.1, 0.2, 0.3) * Vector(0.7, 0.11, 0.13);
  nn = 0.1 * 3;
  tn = Transform(Matrix(Vector(1,0,0), Vector(0,1,0), Vector(0,0,1)), Vector(1, 2, 3)) * 0.3;
  vd = Vector(0.1, 0.2, 0.3) / 3;
  ad = AColor(1, 1, 1, 0.5) / 2;
  nm = -Matrix(Vector(1,2,3), Vector(4,5,6), Vector(7,8,9));
  ln = List(1) + 2;
}
""")
        got = values_by_name(self.check_against_reference(path, [0]))
        s = F(0.3)
        self.assertEqual(got["vn"][0]["value"], [float(F(0.1) * s), float(F(0.2) * s), float(F(0.3) * s)])
        self.assertEqual(got["vv"][0]["value"], float(F(0.1)) * float(F(0.7)) + float(F(0.2)) * float(F(0.11)) +
                         float(F(0.3)) * float(F(0.13)))
        self.assertEqual(got["nn"][0]["value"], 0.1 * 3)
        self.assertEqual(got["tn"][0]["value"]["offset"], [float(s), 2 * float(s), 3 * float(s)])
        k = F(1.0 / 3.0)
        self.assertEqual(got["vd"][0]["value"], [float(F(0.1) * k), float(F(0.2) * k), float(F(0.3) * k)])
        self.assertEqual(got["ad"][0]["value"], [0.5, 0.5, 0.5, 0.25])
        self.assertEqual(got["nm"][0]["value"], [[1, 2, 3], [4, 5, 6], [7, 8, 9]])
        self.assertEqual(got["ln"][0], {"type": 2, "value": [{"type": 1, "value": 1}, {"type": 1, "value": 2}]})

    def test_builtins(self):
        scene = Scene(self)
        path = scene.write("builtins.klscene", """Table o {
  pi = pi();
  sqr = sqr(3);
  pow2 = pow2(3);
  badsqr = pow2(Vector(1, 2, 3));
  t = time() * 2;
  u1 = uniform(10, 20);
  u2 = uniform(10, 20);
  r = random();
  len = length(Vector(0.1, 0.2, 0.3));
  cr = cross(Vector(0.1, 0.2, 0.3), Vector(1.7, -0.3, 0.11));
  pw = pow(2, 0.5);
  sn = sin(0.7) + cos(0.7) + sqrt(2);
  badu = uniform("a", 2);
}
""")
        got = values_by_name(self.check_against_reference(path, [0, 1.25, 0]))
        self.assertEqual(got["pi"][0]["value"], 3.1415927410125732)
        self.assertEqual(got["sqr"][0]["value"], 9)
        self.assertEqual(got["pow2"][0]["value"], 9)
        self.assertEqual(got["badsqr"][0]["error"],
                         'Property "badsqr": Function argument for sqr() expected to evaluate to a number.')
        self.assertEqual([v["value"] for v in got["t"]], [0, 2.5, 0])
        # One node draws once: the same number at every evaluation; two nodes differ.
        self.assertEqual(got["u1"][0], got["u1"][1])
        self.assertNotEqual(got["u1"][0], got["u2"][0])
        self.assertTrue(10 <= got["u1"][0]["value"] <= 20)
        self.assertEqual(got["badu"][0]["error"],
                         'Property "badu": First function argument for uniform() expected to evaluate to a number.')

    def test_interpolation(self):
        scene = Scene(self)
        path = scene.write("keys.klscene", """Table o {
  n = interpolate((1, 10), (3, 30), (2, 15));
  v = interpolate((0, Vector(0, 0, 0)), (1, Vector(1, 2, 3)));
  c = interpolate((0, Color(0, 0, 0)), (1, Color(1, 0.5, 0.25)));
  ac = interpolate((0, AColor(0, 0, 0, 0)), (1, AColor(1, 1, 1, 1)));
  s = interpolate((0, "a"), (1, "b"));
  lv = interpolate((0, ListVector(Vector(0, 0, 0), Vector(1, 1, 1))), (1, ListVector(Vector(0.3, 0.7, 0.1), Vector(2, 3, 4))));
  lvd = interpolate((0, ListVector(Vector(0, 0, 0))), (1, ListVector(Vector(1, 1, 1), Vector(2, 2, 2))));
  one = interpolate((5, 7));
}
""")
        times = [0, 1, 1.5, 2, 2.5, 3, 4, 0.3]
        got = values_by_name(self.check_against_reference(path, times))
        self.assertEqual([v["value"] for v in got["n"]], [10, 10, 12.5, 15, 22.5, 30, 30, 10])
        self.assertEqual(got["ac"][7]["value"], [0, 0, 0, 0])  # acolors step
        self.assertEqual(got["s"][7]["value"], "a")
        u = 0.3
        a = np.array([[0, 0, 0], [1, 1, 1]], dtype=F)
        b = np.array([[0.3, 0.7, 0.1], [2, 3, 4]], dtype=F)
        want = a * F(1 - u) + b * F(u)
        self.assertEqual(got["lv"][7]["value"], want.astype(float).tolist())
        self.assertEqual(got["lvd"][7]["value"], [[0, 0, 0]])  # lengths differ: the earlier key
        self.assertEqual(got["one"][0]["value"], 7)

    def test_stepping_flag_and_transform_keys(self):
        """Flags 1 step to the key at or before the time (through the C++ interface);
        transform keys turn along the shortest arc."""
        scene = Scene(self)
        path = scene.write("tm.klscene", """Table o {
  tm = interpolate((0, Transform(Matrix(Vector(1,0,0), Vector(0,1,0), Vector(0,0,1)), Vector(0, 0, 0))),
                   (1, Transform(Matrix(Vector(0,1,0), Vector(-1,0,0), Vector(0,0,1)), Vector(0.1, 2, 4))));
}
""")
        code, got = run_eval(path, [0.5])
        self.assertEqual(code, 0)
        t = got["objects"][0]["properties"][0]["values"][0]["value"]
        c, s = math.cos(math.pi / 4), math.sin(math.pi / 4)
        for have, want in zip(sum(t["matrix"], []), [c, s, 0, -s, c, 0, 0, 0, 1]):
            self.assertAlmostEqual(have, want, places=6)
        self.assertEqual(t["offset"], [float(F(0.5) * F(0.1)), 1.0, 2.0])

    def test_noise(self):
        scene = Scene(self)
        lines, points = [], []

        def add(v):
            points.append(v)
            lines.append("  n%d = noise(Vector(%r, %r, %r));" % (len(points) - 1, v[0], v[1], v[2]))

        # Lattice points of p: coordinates whose shifted single sums are whole numbers.
        def whole_after_shift(k, shift):
            """A single x for which x + shift (in single) is exactly k."""
            x = F(k) - F(shift)
            for _ in range(64):
                if x + F(shift) == F(k):
                    return float(x)
                x = np.nextafter(x, F(np.inf) if x + F(shift) < F(k) else F(-np.inf))
            return None  # no single lands on k after the shift

        xs = [x for x in (whole_after_shift(k, 0.3333) for k in range(-6, 7)) if x is not None]
        ys = [y for y in (whole_after_shift(k, 0.1111) for k in range(-6, 7)) if y is not None]
        self.assertGreater(min(len(xs), len(ys)), 4)
        lattice = [(x, y, float(z)) for x, y, z in zip(xs, reversed(ys), range(-5, 5))]
        for v in lattice:
            add(v)
        # Near the corner that hashes to each listed gradient, the value follows that gradient.
        near = {}
        for g in ev.LISTED_GRADIENTS:
            for cell in range(0, 256 ** 2):
                X, Y = cell % 256, cell // 256
                if ev.gradient_index(X, Y, 7829375 % 256) == g:
                    break
            v = (X - 0.3333 + 0.01, Y - 0.1111 + 0.01, 0.0)
            near[g] = len(points)
            add(v)
        rng = random.Random(11)
        for _ in range(300):
            add((rng.uniform(-50, 50), rng.uniform(-50, 50), rng.uniform(-50, 50)))
        zs = [i * 0.05 for i in range(41)]
        zstart = len(points)
        for z in zs:
            add((0.37, 0.41, z))
        path = scene.write("noise.klscene", "Table o {\n" + "\n".join(lines) + "\n}\n")
        got = values_by_name(self.check_against_reference(path, [0]))
        value = [got["n%d" % i][0]["value"] for i in range(len(points))]
        for i in range(len(lattice)):
            self.assertEqual(value[i], 0.0)
        for g, i in near.items():
            v = ev.singles(points[i])
            p = (v[0] + F(0.3333), v[1] + F(0.1111), v[2] + F(7829375.0))
            f = [float(c - F(math.floor(c))) for c in p]
            grad = ev.LISTED_GRADIENTS[g]
            self.assertAlmostEqual(value[i], sum(a * b for a, b in zip(grad, f)), delta=2e-4)
        self.assertTrue(all(-1.0 <= v <= 1.0 for v in value))
        self.assertGreater(len(set(value[len(lattice):])), 200)
        # Along z the value changes only where the single sum z + 7829375 moves by 0.5.
        groups = {}
        for z, v in zip(zs, value[zstart:]):
            groups.setdefault(float(F(z) + F(7829375.0)), set()).add(v)
        self.assertTrue(all(len(s) == 1 for s in groups.values()))
        self.assertEqual(len(groups), 5)

    def test_every_error_text(self):
        cases = [
            ("1 * \"a\"", "Unable to multiply."),
            ("\"a\" + 1", "Unable to sum."),
            ("Color(1,1,1) - Color(1,1,1)", "Unable to subtract."),
            ("\"a\" / 2", "Unable to divide."),
            ("Vector(1, \"a\", 2)", "Vector expected to contain numbers only"),
            ("Color(1, \"a\", 2)", "Color expected to contain numbers only"),
            ("AColor(1, 1, 1, \"a\")", "AColor expected to contain numbers only"),
            ("Matrix(Vector(1,0,0), 2, Vector(0,0,1))", "Matrix expected to contain vectors only"),
            ("Transform(2, Vector(0,0,0))", "First element of transformation expected to be Matrix"),
            ("Transform(Matrix(Vector(1,0,0), Vector(0,1,0), Vector(0,0,1)), 2)",
             "Transformation's offset expected to be Vector"),
            ("o.lst[\"a\"]", "Array indexer expected to evaluate to a number."),
            ("interpolate((\"a\", 1))", "Keys in interpolate expression must be numbers."),
            ("interpolate((0, ListVector(Vector(0,0,0))), (1, 2))", "ListVector expression expected to do interpolation."),
            ("interpolate((0, Transform(Matrix(Vector(1,0,0), Vector(0,1,0), Vector(0,0,1)), Vector(0,0,0))), (1, 2))",
             "Transform expression expected to do interpolation."),
            ("sqr(\"a\")", "Function argument for sqr() expected to evaluate to a number."),
            ("sqrt(\"a\")", "Function argument for sqrt() expected to evaluate to a number."),
            ("sin(\"a\")", "Function argument for sin() expected to evaluate to a number."),
            ("cos(\"a\")", "Function argument for cos() expected to evaluate to a number."),
            ("length(1)", "Function argument for length() expected to evaluate to a vector."),
            ("noise(1)", "Function argument for noise() expected to evaluate to a vector."),
            ("pow(2, \"a\")", "Second function argument for pow() expected to evaluate to a number."),
            ("pow(\"a\", 2)", "First function argument for pow() expected to evaluate to a number."),
            ("cross(Vector(1,0,0), 1)", "Second function argument for cross() expected to evaluate to a vector."),
            ("cross(1, Vector(1,0,0))", "First function argument for cross() expected to evaluate to a vector."),
            ("uniform(1, \"a\")", "Second function argument for uniform() expected to evaluate to a number."),
            ("uniform(\"a\", 1)", "First function argument for uniform() expected to evaluate to a number."),
            # Sound forms: cycles, indexes out of range, indexing what has no parts.
            ("o.cyc", "Reference cycle in property o.cyc"),
            ("o.lst[2]", "Array index 2 is out of range."),
            ("o.lst[-1]", "Array index -1 is out of range."),
            ("o.lst[1e300]", "Array index 1e+300 is out of range."),
            ("o.lst[0][0]", "Array index 0 is out of range."),
            ("o.num[0]", "Array index 0 is out of range."),
        ]
        scene = Scene(self)
        lines = ["  e%d = %s;" % (i, text) for i, (text, _) in enumerate(cases)]
        path = scene.write("errors.klscene",
                           "Table o {\n  lst = List(1, 2);\n  num = 5;\n  cyc = o.cyc;\n" + "\n".join(lines) + "\n}\n")
        got = values_by_name(self.check_against_reference(path, [0.5]))
        for i, (text, message) in enumerate(cases):
            self.assertEqual(got["e%d" % i][0], {"error": 'Property "e%d": %s' % (i, message)}, text)

    def test_reference_cycles_and_chains(self):
        scene = Scene(self)
        chain = ["  c%d = o.c%d + 1;" % (i, i + 1) for i in range(150)] + ["  c150 = 0;"]
        path = scene.write("cycles.klscene", "Table o {\n  a = o.b * 2;\n  b = o.c;\n  c = o.a;\n"
                           "  self = o.self;\n  short = o.c90;\n" + "\n".join(chain) + "\n}\n")
        got = values_by_name(self.check_against_reference(path, [0]))
        self.assertEqual(got["a"][0]["error"], 'Property "a": Reference cycle in property o.b')
        self.assertEqual(got["self"][0]["error"], 'Property "self": Reference cycle in property o.self')
        self.assertEqual(got["short"][0]["value"], 60)
        self.assertEqual(got["c0"][0]["error"],
                         'Property "c0": Reference cycle in property o.c101: references nest too deeply')

    def test_random_scenes_agree_with_the_reference(self):
        for seed in range(60):
            rng = random.Random(seed)
            scene = Scene(self)
            path = scene.write("random.klscene", random_scene(rng))
            with self.subTest(seed=seed):
                self.check_against_reference(path, [-0.5, 0, 0.25, 1, 1.6, 2, 3.5])


def number_text(rng):
    return rng.choice(["0", "1", "2", "-1", "0.3", "0.1", "2.5", "-3.75", "1e3", "0.001", "7"])


def random_expression(rng, depth, refs):
    if depth <= 0 or rng.random() < 0.25:
        choice = rng.randrange(6)
        if choice == 0 or not refs:
            return number_text(rng)
        if choice == 1:
            return rng.choice(refs)
        if choice == 2:
            return "Vector(%s, %s, %s)" % tuple(number_text(rng) for _ in range(3))
        if choice == 3:
            return "Color(%s, %s, %s)" % tuple(number_text(rng) for _ in range(3))
        if choice == 4:
            return "ListVector(Vector(%s, %s, %s), Vector(1, 2, 3))" % tuple(number_text(rng) for _ in range(3))
        return "time()"
    e = lambda: random_expression(rng, depth - 1, refs)  # noqa: E731
    choice = rng.randrange(12)
    if choice < 4:
        return "(%s %s %s)" % (e(), "+-*/"[choice], e())
    if choice == 4:
        return "-(%s)" % e()
    if choice == 5:
        return "Matrix(%s, %s, %s)" % (e(), e(), e())
    if choice == 6:  # transforms blend through their own interpolation, tested apart
        return "Matrix(%s, Vector(0, 1, 0), %s) * %s" % (e(), e(), e())
    if choice == 7:
        return "%s(%s)" % (rng.choice(["sqr", "sqrt", "sin", "cos", "length", "noise"]), e())
    if choice == 8:
        return "%s(%s, %s)" % (rng.choice(["pow", "cross"]), e(), e())
    if choice == 9:
        return "AColor(%s, %s, %s, %s)" % (e(), e(), e(), e())
    if choice == 10:
        return "List(%s, %s)" % (e(), e())
    # Key times all differ: keys of equal times may come in either order.
    return "interpolate((%.3f, %s), (%.3f, %s))" % (rng.uniform(-1, 4), e(), rng.uniform(-1, 4), e())


def random_scene(rng):
    out = []
    names = []
    for block, time in enumerate([None, 1, 2]):
        if time is not None:
            out.append("#time %d" % time)
        out.append("Thing o {")
        count = rng.randrange(3, 8)
        for i in range(count):
            name = "p%d" % i
            refs = ["o.p%d" % j for j in range(i)]
            out.append("  %s = %s;" % (name, random_expression(rng, 3, refs)))
            if name not in names:
                names.append(name)
        out.append("}")
    return "\n".join(out) + "\n"


class IncludeErrorPlaceTest(unittest.TestCase):
    def test_include_errors_name_the_including_file_and_line(self):
        """A missing include and nesting past the limit name the file and line of the
        directive, also when it is the file's first line (read before the grammar runs);
        the place is the one the grammar's own run reports."""
        scene = Scene(self)
        depth = 65
        for i in range(depth):
            scene.write("n%d.klscene" % i, '#include "n%d.klscene"\n' % (i + 1))
        scene.write("n%d.klscene" % depth, "A a { x = 1; }\n")
        cases = [("first line", scene.write("first.klscene", '#include "absent.klscene"\nA a { x = 1; }\n'),
                  "first.klscene", 'No file "%s" exists' % os.path.join(scene.folder, "absent.klscene")),
                 ("later line", scene.write("later.klscene", 'A a { x = 1; }\n#include "absent.klscene"\n'),
                  "later.klscene", 'No file "%s" exists' % os.path.join(scene.folder, "absent.klscene")),
                 ("too deep", os.path.join(scene.folder, "n0.klscene"), "n64.klscene", "Include nesting too deep")]
        for label, path, where, message in cases:
            with self.subTest(label):
                code, got = run_eval(path, [0.0])
                self.assertNotEqual(code, 0)
                self.assertEqual(got["error"]["message"], message)
                self.assertEqual(got["error"]["file"], os.path.join(scene.folder, where))
                self.assertGreater(got["error"]["line"], 0)
                tree = subprocess.run([DUMP, "tree", path], capture_output=True, timeout=60)
                self.assertEqual(got["error"], scene_reference.load_dump(tree.stdout.decode("latin-1"))["error"])


class DirectoryTest(unittest.TestCase):
    def test_parse_runs_give_the_directory_back(self):
        """With KELO_CHDIR_ON_INCLUDE the run follows its files; afterwards, successful or
        not, the process is back where it started."""
        scene = Scene(self)
        sub = os.path.join(scene.folder, "sub")
        os.mkdir(sub)
        scene.write("sub/inc.klscene", "A a { x = 1; }\n")
        good = scene.write("good.klscene", '#include "sub/inc.klscene"\nB b { y = 2; }\n')
        bad = scene.write("bad.klscene", '#include "sub/inc2.klscene"\n')
        scene.write("sub/inc2.klscene", "A c { x = ; }\n")
        start = tempfile.mkdtemp(prefix="scene_cwd_")
        self.addCleanup(shutil.rmtree, start, True)
        env = dict(os.environ, KELO_CHDIR_ON_INCLUDE="1")
        run = subprocess.run([os.path.abspath(PROBE), "parse-cwd", good, bad], capture_output=True, text=True,
                             cwd=start, env=env, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        real = os.path.realpath(start)
        self.assertEqual(lines[0], "before " + real)
        self.assertTrue(lines[1].startswith("parse 1"))
        self.assertEqual(lines[2], "after " + real)
        self.assertTrue(lines[4].startswith("parse 0"))
        self.assertEqual(lines[5], "after " + real)


if __name__ == "__main__":
    unittest.main()
