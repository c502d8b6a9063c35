"""A pattern of many inputs costs the same per input however many there are: the converter
once compared every input's name with every other's and looked at the file of every input
for every output (10,000 inputs took eight minutes, most of it in stat calls). The system
calls that look at files are counted with strace for a pattern of 20 and one of 160 inputs
(each written beside itself, with earlier outputs among the inputs): eight times the inputs
must cost about eight times the calls, not sixty-four."""

import os
import re
import shutil
import subprocess
import unittest

import ply_fixtures as pf


def stat_calls(folder, count):
    """The file-looking system calls of one conversion of count inputs, and its exit code."""
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    data = pf.ply_bytes("ascii", pf.mesh_elements([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]]))
    for i in range(count):
        with open(os.path.join(folder, "f%04d.ply" % i), "wb") as f:
            f.write(data)
    # An earlier run's output among the inputs: it is passed over as the output of its input.
    subprocess.run([pf.PLY2KLMESH, "f0000.ply"], cwd=folder, capture_output=True, timeout=600, check=True)
    trace = os.path.join(folder, "..", "trace-%d.txt" % count)
    # The leak checker of a sanitized build does not work under ptrace.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    p = subprocess.run(["strace", "-f", "-e", "trace=stat,lstat,fstat,newfstatat,statx,access,faccessat,faccessat2",
                        "-o", trace, pf.PLY2KLMESH, "f*"], cwd=folder, capture_output=True, timeout=600, env=env)
    with open(trace) as f:
        calls = sum(1 for line in f if re.search(r"\b(stat|lstat|fstat|newfstatat|statx|access|faccessat2?)\(", line))
    return p.returncode, calls, p.stdout + p.stderr


@unittest.skipUnless(shutil.which("strace"), "needs strace")
class PatternScale(pf.ConverterTest):
    def test_work_per_input_does_not_grow_with_the_inputs(self):
        folder = self.path("inputs")
        os.mkdir(folder)
        rc, few, out = stat_calls(folder, 20)
        self.assertEqual(rc, 0, out)
        self.assertIn(b'"f0000.klmesh" is passed over: it is the output of "f0000.ply"', out)
        rc, many, out = stat_calls(folder, 160)
        self.assertEqual(rc, 0, out)
        self.assertEqual(len([n for n in os.listdir(folder) if n.endswith(".klmesh")]), 160)
        # Linear: eight times the calls, with room for what every run does once.
        self.assertLess(many, 10 * few, (few, many))


if __name__ == "__main__":
    unittest.main()
