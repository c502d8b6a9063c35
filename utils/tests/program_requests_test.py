"""--help, -h and --version of every program the build puts in its bin folder (helpers and
stand-ins too, the interface application's among them) and of image_dump: the answer on standard output with status 0 and nothing on
standard error; an answer that cannot be written (a full device, standard output closed) is a
failure that names the program and the reason, as coreutils' answers are."""

import os
import subprocess
import sys
import unittest

BUILD = os.environ.get("KELO_BUILD_DIR", "")
BIN = os.environ.get("KELO_BIN_DIR") or os.path.join(BUILD, "bin")


def programs():
    """Every executable file directly in the bin folder (image_dump among them)."""
    found = []
    for name in sorted(os.listdir(BIN)):
        path = os.path.join(BIN, name)
        if name.endswith(".so") or not os.path.isfile(path) or not os.access(path, os.X_OK):
            continue
        with open(path, "rb") as f:
            if f.read(4) != b"\x7fELF":
                continue
        found.append(path)
    # The interface application's stand-in, installed in the library's folder.
    found.append(os.path.join(BIN, "kelozoui-linux-x64", "kelozoui"))
    return found


def environment():
    # No display: the windowed programs answer without one.
    return {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "KELO_NUM_THREADS", "KELO_DEBUG_OUTPUT")}


def run(path, argument, stdout=subprocess.PIPE, close_stdout=False):
    return subprocess.run([path, argument], stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                          env=environment(), timeout=120,
                          preexec_fn=(lambda: os.close(1)) if close_stdout else None)


class ProgramRequests(unittest.TestCase):
    def test_every_program_is_found(self):
        names = {os.path.basename(p) for p in programs()}
        for name in ("ply2klmesh", "klimg2exr", "kdenoise", "lenscal", "kelodr_check", "lensprobe", "klimg_sample",
                     "kelocef_demo_host", "kelodr_standin_server", "kelozoui", "image_dump"):
            self.assertIn(name, names)

    def test_answers_on_standard_output(self):
        for path in programs():
            name = os.path.basename(path)
            for argument in ("--help", "-h", "--version"):
                with self.subTest(program=name, argument=argument):
                    p = run(path, argument)
                    self.assertEqual((p.returncode, p.stderr), (0, b""), p.stdout)
                    self.assertNotEqual(p.stdout.strip(), b"")
                    if argument == "--version":
                        # lensprobe_window is lensprobe itself with its window commands linked in.
                        answers = {"lensprobe_window": "lensprobe"}.get(name, name)
                        self.assertTrue(p.stdout.startswith(answers.encode() + b" "), p.stdout)
                        self.assertEqual(p.stdout.count(b"\n"), 1, p.stdout)

    def test_an_answer_that_cannot_be_written_fails(self):
        for path in programs():
            name = os.path.basename(path)
            with self.subTest(program=name, output="full"):
                with open("/dev/full", "wb") as full:
                    p = run(path, "--help", stdout=full)
                self.assertNotEqual(p.returncode, 0)
                self.assertIn(name.encode() + b": Cannot write the output: No space left on device\n", p.stderr)
            with self.subTest(program=name, output="closed"):
                p = run(path, "--version", stdout=None, close_stdout=True)
                self.assertNotEqual(p.returncode, 0)
                self.assertIn(name.encode() + b": Cannot write the output: Bad file descriptor\n", p.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
