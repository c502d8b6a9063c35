"""The test programs whose operands stand in fixed places (image_dump's modes, klscene_dump's
tokens and tree): a word there that begins with '-' is refused as an unknown option, named on
standard error, and no file of that name is written; a negative number stays an operand."""

import os
import subprocess
import tempfile
import unittest

BIN = os.path.abspath(os.environ.get("KELO_BIN_DIR", os.path.join(os.environ.get("KELO_BUILD_DIR", "build"), "bin")))


class PositionalOperands(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name
        with open(os.path.join(self.dir, "s.pfm"), "wb") as f:
            f.write(b"PF\n2 1\n-1.0\n" + bytes(24))
        with open(os.path.join(self.dir, "s.klscene"), "w") as f:
            f.write("Node n {}\n")

    def tearDown(self):
        self.folder.cleanup()

    def run_tool(self, words):
        before = set(os.listdir(self.dir))
        run = subprocess.run([os.path.join(BIN, words[0])] + words[1:], cwd=self.dir, capture_output=True, timeout=60)
        return run, sorted(set(os.listdir(self.dir)) - before)

    def test_option_like_operands_are_refused_by_name(self):
        cases = [
            (["image_dump", "-save", "-o.png", "s.pfm"], "-o.png"),
            (["image_dump", "-savef", "o.pfm", "-s.pfm"], "-s.pfm"),
            (["image_dump", "-header", "s.pfm", "-bogus"], "-bogus"),
            (["image_dump", "-array", "s.pfm", "--"], "--"),
            (["image_dump", "-write", "-o.exr", "s.pfm"], "-o.exr"),
            (["image_dump", "s.pfm", "-out.bin"], "-out.bin"),
            (["klscene_dump", "tokens", "s.klscene", "-bogus"], "-bogus"),
            (["klscene_dump", "tree", "-x.klscene"], "-x.klscene"),
            (["klscene_dump", "--bogus"], "--bogus"),
            (["klscene_dump", "-tree", "s.klscene"], "-tree"),
        ]
        for words, stray in cases:
            with self.subTest(words=words):
                run, new = self.run_tool(words)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stdout, b"")
                self.assertIn(('unknown option "%s"' % stray).encode(), run.stderr)
                self.assertEqual(new, [])

    def test_a_refused_command_line_says_what_was_wrong(self):
        # Not the usage alone: the word refused, or what the command lacks.
        cases = [
            (["klscene_dump", "dump", "s.klscene"], 'unknown command "dump"'),
            (["klscene_dump", "tree"], "tree takes one file"),
            (["klscene_dump", "tokens", "a", "b"], "tokens takes one file"),
            (["klscene_dump"], "a command is needed"),
        ]
        for words, reason in cases:
            with self.subTest(words=words):
                run, new = self.run_tool(words)
                self.assertEqual((run.returncode, run.stdout, new), (2, b"", []))
                self.assertTrue(run.stderr.startswith(b"klscene_dump: "), run.stderr)
                self.assertIn(reason.encode(), run.stderr)

    def test_a_negative_number_stays_an_operand(self):
        run, _ = self.run_tool(["image_dump", "-tiles", "s.pfm", "-1", "t.bin"])
        self.assertNotIn(b"unknown option", run.stderr)


if __name__ == "__main__":
    unittest.main()
