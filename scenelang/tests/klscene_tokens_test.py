"""klscene_dump's tokens against the independent reading in scene_reference.py: every
token's kind, text, length, file and offset, for a corpus of fixtures taken from the
language's cases and for seeded random scene texts. A few cases also pin the expected
values directly, so that the two readings cannot agree on a wrong answer unnoticed."""

import base64
import gzip
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scene_reference  # noqa: E402

BIN = os.environ.get("KELO_BIN_DIR", os.path.join(os.environ.get("KELO_BUILD_DIR", "build"), "bin"))
DUMP = os.path.join(BIN, "klscene_dump")
PZ_HEADER = b"PZFILESTREAM\0"


def run_dump(path, env=None, cwd=None):
    full = dict(os.environ)
    for k in ("KELO_NO_ERROR_ON_MISSING_INCLUDE", "KELO_CHDIR_ON_INCLUDE"):
        full.pop(k, None)
    full.update(env or {})
    run = subprocess.run([DUMP, "tokens", path], capture_output=True, env=full, cwd=cwd, timeout=120)
    out = scene_reference.load_dump(run.stdout.decode("ascii"), numbers=False)
    return run.returncode, out, run.stderr.decode("latin-1")


def zipc(data):
    packed = zlib.compress(data)
    return "ZIPC" + struct.pack("<II", len(data), len(packed)).hex().upper() + base64.b64encode(packed).decode()


def pz_file(text):
    return gzip.compress(PZ_HEADER + text)


FIXTURES = {
    "directives.klscene": b"  #time 10\nx #time 10\n\t#time 1.5\na\n#time 2 trailing\nb\n",
    "include_forms.klscene": b'#include "inc/a.klscene"\n#include"inc/b.klscene"\n#include "inc/c.klscene" trailing words\nend\n',
    "inc/a.klscene": b"from_a 1\n",
    "inc/b.klscene": b"from_b 2 // comment\n",
    "inc/c.klscene": b'#include "a.klscene"\nfrom_c 3\n#include "../inc/c.klscene"\n',
    "bad_angle.klscene": b"ok\n#include <a.klscene>\n",
    "bad_bare.klscene": b"#include a.klscene\n",
    "bad_includes.klscene": b'x\r\ny\r\n#includes "a"\n',
    "bad_define.klscene": b"\n\n\n#define x\n",
    "bad_time.klscene": b"#time abc\n",
    "missing.klscene": b'one\n#include "nowhere.klscene"\ntwo\n',
    "self.klscene": b'#include "self.klscene"\nme 1\n',
    "bom.klscene": b"\xef\xbb\xbfname = 1;\n",
    "crlf.klscene": b"a\r\nb\r\n#time 3\r\nc\r\n#bad\n",
    "lf.klscene": b"a\nb\n#time 3\nc\n#bad\n",
    "cr.klscene": b"a\rb\r#time 3\rc\r",
    "long_directive.klscene": b"#time 4 " + b"x" * 592 + b" tail (\n",
    "numbers.klscene": b"1.#INF 1.#IND 1.#QNAN -1.#IND 1.#X 2e5 2.5E-3 2. 1.#qnan1 nan NaN nan1 nanx a|b_1 x-1 @k \xe9t\xe9 .5\n",
    "exponent.klscene": b"2e+ 7",
    "exponent2.klscene": b"2e x",
    "hashnum.klscene": b"1#INF",
    "strings.klscene": b'"a\\b" \'it\\\'s\' "multi\nline" \'' + b"s" * 1500 + b"' \"" + b"d" * 1023 + b'"',
    "unterminated.klscene": b'x "runs to the end',
    "unterminated_single.klscene": b"x 'ends with backslash\\",
    "comment_end.klscene": b"a // last comment without a line break",
    "comment_runs.klscene": b"a // c\r\n\r\n\n// c2\nb",
    "tilde.klscene": b"a ~ b",
    "formfeed.klscene": b"a \x0c",
    "punct.klscene": b"( ) { } [ ] ; = + - / * , ^ : . a/b",
    "buffers.klscene": ("m ListIntHex ( \"%s\" ) ListFloatHex(\"0000803F\") ListVectorHex ( \"ZIPC0100\" ) "
                        "ListColorHex(\"\") TransformHex(\"00\") ListIntHex \"x\" end"
                        % zipc(bytes(range(200)) * 3)).encode(),
    "zipb.klscene": b'ListIntHex("ZIPB0400000008000000' + b"A" * 12 + b'") after',
    "hostile.klscene": b'ListIntHex("ZIPC00000000FFFFFFFF") after the skip',
    "wrong_header.klscene": b'ListIntHex("ZIPC0000000003000000ABCDEFGH") tail',
    "compressed.klscene": pz_file(b'obj { p = 1; }\n  #time 5\n#include "plain_inc.klscene"\nq "s"\n'),
    "plain_inc.klscene": b"inc_token\n",
    "includes_compressed.klscene": b'#include "pz_inc.klscene"\nafter\n',
    "pz_inc.klscene": pz_file(b"ListIntHex(\"" + zipc(b"\x01\x02" * 50).encode() + b"\") inside_pz\n"),
    "windows_names.klscene": b'#include "inc\\a.klscene"\n#include "C:\\lib\\b2.klscene"\n#include "\\\\server\\share\\c2.klscene"\nend\n',
    "b2.klscene": b"found_by_last_element\n",
    "c2.klscene": b"unc_by_last_element\n",
    "empty.klscene": b"",
    "bom_only.klscene": b"\xef\xbb\xbf",
}

MAINS = [name for name in FIXTURES if not name.startswith("inc/") and name not in (
    "plain_inc.klscene", "pz_inc.klscene", "b2.klscene", "c2.klscene")]


def random_scene(rng):
    """A scene text from fragments of every kind the tokenizer knows, with noise."""
    idents = ["Node", "mesh_1", "nan", "NaN", "x|y", "@at", "ListIntHex", "ListFloatHex", "TransformHex"]
    out = []
    for _ in range(rng.randint(1, 120)):
        r = rng.random()
        if r < 0.15:
            out.append(rng.choice(idents))
        elif r < 0.3:
            out.append(rng.choice(["1", "2.5", "3.", "1e5", "2.5E-3", "7e", "8e+", "1.#INF", "1.#QNAN", "1.#IND",
                                   "4.#", "5#", "0.25e+10", str(rng.random() * 1e6)]))
        elif r < 0.4:
            out.append(rng.choice(PUNCTS))
        elif r < 0.47:
            body = "".join(rng.choice("ab \\'\n\"x") for _ in range(rng.randint(0, 12)))
            out.append('"' + body.replace('"', "") + '"' if rng.random() < 0.5 else "'" + body + "'")
        elif r < 0.55:
            kw = rng.choice(scene_reference.LIST_KEYWORDS)
            data = bytes(rng.randrange(256) for _ in range(rng.randint(0, 300)))
            payload = rng.choice([zipc(data), data.hex().upper(), "ZIPC12", "", "ZIPB0000000000000000"])
            out.append('%s%s(%s"%s")' % (kw, rng.choice(["", " "]), rng.choice(["", " ", "\n"]), payload))
        elif r < 0.62:
            out.append(rng.choice(["\n#time %d\n" % rng.randint(0, 9), "\n  #time 1.5\r\n", " #notdirective "]))
        elif r < 0.7:
            out.append("// comment " + rng.choice(["", "x"]) + rng.choice(["\n", "\r\n", ""]))
        elif r < 0.75:
            out.append(rng.choice(["~", "!", "<", "\x0c", "\x01", "#"]))
        else:
            out.append(rng.choice([" ", "\n", "\t", "\r\n", "  "]))
    return "".join(out).encode("latin-1")


PUNCTS = list("(){}[];=+-/*,^:.")


class TokensTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(DUMP):
            raise AssertionError("test program not built: " + DUMP)
        cls.tmp = tempfile.TemporaryDirectory(prefix="klscene-tokens-")
        cls.dir = os.path.realpath(cls.tmp.name)
        for name, data in FIXTURES.items():
            path = os.path.join(cls.dir, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def dump(self, name, **kw):
        return run_dump(self.path(name), **kw)

    def test_fixture_corpus_matches_reference(self):
        for name in MAINS:
            with self.subTest(name):
                code, got, _ = self.dump(name)
                want = scene_reference.tokens(self.path(name))
                self.assertEqual(got, want)
                self.assertEqual(code, 1 if isinstance(want, dict) else 0)

    def test_random_scenes_match_reference(self):
        for seed in range(60):
            rng = random.Random(seed)
            text = random_scene(rng)
            if rng.random() < 0.2:
                text = b"\xef\xbb\xbf" + text
            name = "random_%d.klscene" % seed
            with open(self.path(name), "wb") as f:
                f.write(pz_file(text) if seed % 7 == 3 else text)
            with self.subTest(seed=seed):
                self.assertEqual(self.dump(name)[1], scene_reference.tokens(self.path(name)))

    def texts(self, name):
        out = self.dump(name)[1]
        return [(t["kind"], t["text"]) for t in out]

    def test_directives_only_at_line_start(self):
        self.assertEqual(self.texts("directives.klscene"),
                         [(7, "x"), (4, ""), (4, "")])

    def test_include_forms_and_repeats(self):
        self.assertEqual([t for k, t in self.texts("include_forms.klscene")],
                         ["from_a", "1", "from_b", "2", "from_c", "3", "end", ""])
        self.assertEqual(self.texts("self.klscene"), [(7, "me"), (0, "1"), (5, "")])

    def test_directive_errors(self):
        cases = {
            "bad_angle.klscene": ('#include <a.klscene>', 3),
            "bad_bare.klscene": ("#include a.klscene", 2),
            "bad_includes.klscene": ('#includes "a"', 4),
            "bad_define.klscene": ("#define x", 5),
            "bad_time.klscene": ("#time abc", 2),
        }
        for name, (directive, line) in cases.items():
            with self.subTest(name):
                code, out, _ = self.dump(name)
                self.assertEqual(code, 1)
                self.assertEqual(out["error"], {"message": 'Syntax error in preprocessor directive "%s"' % directive,
                                                "file": self.path(name), "line": line})

    def test_line_counts_with_crlf_match_lf(self):
        crlf = self.dump("crlf.klscene")[1]["error"]
        lf = self.dump("lf.klscene")[1]["error"]
        self.assertEqual(crlf["line"], 6)
        self.assertEqual(lf["line"], 6)
        cr = self.texts("cr.klscene")
        self.assertIn((4, ""), cr)  # "#time" after a lone CR is not at a line start

    def test_bom_and_offsets(self):
        out = self.dump("bom.klscene")[1]
        self.assertEqual(out[0], {"kind": 7, "text": "name", "length": 4, "file": self.path("bom.klscene"), "offset": 3})

    def test_long_directive_rest_is_text(self):
        out = self.dump("long_directive.klscene")[1]
        self.assertEqual([t["kind"] for t in out], [7, 7, 2, 5])
        self.assertEqual(out[0]["text"], "x" * 89)
        self.assertEqual(out[0]["offset"], 511)

    def test_numbers(self):
        got = self.texts("numbers.klscene")
        self.assertEqual(got[:12], [(0, "1.#INF"), (0, "1.#IND"), (0, "1.#QNAN"), (14, "-"), (0, "1.#IND"), (0, "1.#"),
                                    (7, "X"), (0, "2e5"), (0, "2.5E-3"), (0, "2."), (0, "1.#qnan"), (0, "1")])
        self.assertEqual(got[12:19], [(0, "nan"), (7, "NaN"), (7, "nan1"), (7, "nanx"), (7, "a|b_1"), (7, "x"), (14, "-")])
        self.assertEqual(self.texts("exponent.klscene")[0], (5, ""))
        self.assertEqual(self.texts("exponent2.klscene"), [(5, "")])
        self.assertEqual(self.texts("hashnum.klscene"), [(0, "1"), (4, ""), (4, "")])

    def test_strings(self):
        out = self.dump("strings.klscene")[1]
        self.assertEqual(out[0]["text"], "a\\b")
        self.assertEqual(out[1]["text"], "it's")
        self.assertEqual(out[2]["text"], "multi\nline")
        self.assertEqual((len(out[3]["text"]), out[3]["length"]), (1023, 1500))
        self.assertEqual((len(out[4]["text"]), out[4]["length"]), (1023, 1023))
        self.assertEqual(self.dump("unterminated.klscene")[1][1]["text"], "runs to the end")

    def test_comment_at_end_and_unrecognised(self):
        self.assertEqual(self.texts("comment_end.klscene"), [(7, "a"), (5, "")])
        tilde = self.dump("tilde.klscene")[1]
        self.assertEqual([(t["kind"], t["offset"]) for t in tilde], [(7, 0), (4, 2), (4, 2)])

    def test_buffer_tokens(self):
        out = self.dump("buffers.klscene")[1]
        payload = zipc(bytes(range(200)) * 3)
        buf = out[3]
        self.assertEqual((buf["kind"], buf["text"], buf["length"]), (10, payload[:20], len(payload)))
        self.assertEqual(out[4]["text"], ")")
        self.assertEqual(out[4]["offset"], buf["offset"] + len(payload) + 2)
        self.assertEqual(out[7]["text"], "0000803F")
        self.assertEqual((out[11]["text"], out[11]["length"]), ("ZIPC0100", 8))
        self.assertEqual(out[-1]["text"], "")
        zipb = self.dump("zipb.klscene")[1]
        self.assertEqual((zipb[2]["length"], zipb[4]["text"]), (32, "after"))

    def test_hostile_header_skips_to_end(self):
        out = self.dump("hostile.klscene")[1]
        self.assertEqual([t["kind"] for t in out], [7, 2, 10, 5])
        self.assertEqual(out[2]["length"], 20 + 4 * ((0xFFFFFFFF + 2) // 3))
        wrong = self.dump("wrong_header.klscene")[1]
        self.assertEqual(wrong[2]["length"], 24)
        # Nothing checks that the content ends where the header says: reading goes on
        # after the announced payload, inside the string.
        self.assertEqual(wrong[3], {"kind": 7, "text": "FGH", "length": 3,
                                    "file": self.path("wrong_header.klscene"), "offset": 37})

    def test_compressed_files_offsets_on_payload_scale(self):
        out = self.dump("compressed.klscene")[1]
        self.assertEqual(out[0]["offset"], 0)
        text = 'obj { p = 1; }\n  #time 5\n#include "plain_inc.klscene"\nq "s"\n'
        self.assertEqual(out[2]["offset"], text.index("p"))
        self.assertEqual((out[7]["text"], out[7]["file"], out[7]["offset"]),
                         ("inc_token", self.path("plain_inc.klscene"), 0))
        self.assertEqual((out[8]["text"], out[8]["offset"]), ("q", text.index("q")))
        self.assertEqual((out[9]["text"], out[9]["offset"]), ("s", text.index("s\"")))
        inc = self.dump("includes_compressed.klscene")[1]
        self.assertEqual(inc[-3]["text"], "inside_pz")
        self.assertEqual(inc[-3]["file"], self.path("pz_inc.klscene"))

    def test_windows_names_fall_back_to_last_element(self):
        self.assertEqual([t for k, t in self.texts("windows_names.klscene")],
                         ["from_a", "1", "found_by_last_element", "unc_by_last_element", "end", ""])

    def test_missing_include_error_or_warning(self):
        code, out, _ = self.dump("missing.klscene")
        self.assertEqual(code, 1)
        self.assertEqual(out["error"], {"message": 'No file "%s" exists' % self.path("nowhere.klscene"),
                                        "file": self.path("missing.klscene"), "line": 3})
        for value, warns in (("1", True), ("yes", False), ("", False)):
            with self.subTest(value=value):
                code, out, err = self.dump("missing.klscene", env={"KELO_NO_ERROR_ON_MISSING_INCLUDE": value})
                if warns:
                    self.assertEqual(code, 0)
                    self.assertEqual([t["text"] for t in out], ["one", "two", ""])
                    self.assertEqual(err.count("warning: No file"), 1)
                    self.assertEqual(out, scene_reference.tokens(self.path("missing.klscene"), missing_is_warning=True))
                else:
                    self.assertEqual(code, 1)

    def test_chdir_on_include_reports_each_directory(self):
        inc = os.path.join(self.dir, "inc")
        for value, changes in (("1", True), ("yes", False), (None, False)):
            with self.subTest(value=value):
                env = {} if value is None else {"KELO_CHDIR_ON_INCLUDE": value}
                code, out, err = self.dump("include_forms.klscene", env=env)
                self.assertEqual(code, 0)
                self.assertEqual(out, scene_reference.tokens(self.path("include_forms.klscene")))
                lines = [line for line in err.splitlines() if line.startswith("info: ")]
                want = ['info: Current directory changed to "%s/"' % d for d in (self.dir, inc, inc, inc)]
                self.assertEqual(lines, want if changes else [])

    def test_missing_main_file(self):
        code, out, _ = self.dump("absent.klscene")
        self.assertEqual(code, 1)
        self.assertEqual(out["error"]["message"], 'No file "%s" exists' % self.path("absent.klscene"))


if __name__ == "__main__":
    unittest.main()
