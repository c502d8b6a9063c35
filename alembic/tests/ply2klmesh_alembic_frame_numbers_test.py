"""ply2klmesh on an archive whose first sample lies between two frames at the rate (0.3 s at
24 fps is frame 7.2), written by the reference Alembic library (abc_reference_generate): -info of
the archive and of its conversion name the frames by the times they are at (7.2, 8.2, ...), and
-info -frame N lists frame N itself, the one -frame N converts. The listing cut the numbers to
7, 8, ..., so that "Frame 8" held the frame at 8.2 while -frame 8 converted the one at 8, and
-info -frame 8 listed the frame at 7.2. With -oneFramePerFile, the files take the whole number at or
below their frame's: frames at -0.5 and 0.5 both went to name 0 (cut toward zero), the later one
overwriting the other with exit code 0. A number as listed (to three decimals) names its frame:
-frame 0.333 of a first frame at 1/3 was out of range."""

import os
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "meshimport", "tests"))

import animated_archive_cases as cases  # noqa: E402
import ply_fixtures as pf  # noqa: E402
import valid_files_generator as gen  # noqa: E402

# Three samples 0.1 s apart from 0.3 s; the writer moves the triangle by 1 in x a sample.
ARCHIVE = "object mesh m\ntimesampling 0.3 0.1 3\nP 9 0 0 0 1 0 0 0 1 0\ncounts 1 3\nindices 3 0 1 2\n"


def listing(path, *args):
    p = subprocess.run([pf.PLY2KLMESH, path, "-info"] + list(args), capture_output=True)
    lines = p.stdout.decode().splitlines()
    return p.returncode, [line.split()[1] for line in lines if line.startswith("  Frame ")], \
        [line.split(":", 1)[1].strip() for line in lines if "Bounding box" in line]


def moved(path):
    """The x of the triangle's first point in each frame of a file."""
    return {frame: round(tris[0][0][0][0], 4) for frame, (tris, _t) in cases.written_frames(path).items()}


@unittest.skipUnless(os.access(gen.ABC_GENERATE, os.X_OK), "the reference Alembic library's writer is not built")
class AlembicFrameNumbers(pf.ConverterTest):
    prefix = "abcframenumbers_"

    def setUp(self):
        super().setUp()
        self.write("d.txt", ARCHIVE)
        w = subprocess.run([gen.ABC_GENERATE, self.path("d.txt"), self.path("d.abc")], capture_output=True)
        self.assertEqual(w.returncode, 0, w.stderr)

    def test_frames_are_named_by_their_time(self):
        self.convert("d.abc", "all.klmesh")
        names = ["7.2", "8.2", "9.2", "10.2", "11.2", "12.2"]
        self.assertEqual(listing(self.path("d.abc"))[1], names)
        self.assertEqual(listing(self.path("all.klmesh"))[1], names)
        # Frame 8.2 is 1/24 s after the first sample: 5/12 of the way to the second.
        self.assertEqual(moved(self.path("all.klmesh"))[1], 0.4167)

    def test_a_frame_given_is_listed_and_converted_alike(self):
        for given, x in (("8", 0.3333), ("8.2", 0.4167), ("12.2", 2.0)):
            with self.subTest(given):
                rc, names, boxes = listing(self.path("d.abc"), "-frame", given)
                self.assertEqual((rc, names), (0, [given]))
                self.assertTrue(boxes[0].startswith("[%.3f," % x), boxes)
                self.convert("d.abc", "one.klmesh", "-frame", given)
                written = [n for n in os.listdir(self.dir) if n.startswith("one.")]
                self.assertEqual(len(written), 1, written)
                self.assertEqual(moved(self.path(written[0])), {0: x})
                os.remove(self.path(written[0]))


    def test_one_file_per_frame_between_whole_numbers(self):
        # Frames -1.5, -0.5 and 0.5: the triangle at x 0, 1, 2.
        self.write("n.txt", ARCHIVE.replace("timesampling 0.3 0.1 3", "timesampling -0.0625 %r 3" % (1 / 24.0)))
        w = subprocess.run([gen.ABC_GENERATE, self.path("n.txt"), self.path("n.abc")], capture_output=True)
        self.assertEqual(w.returncode, 0, w.stderr)
        self.assertEqual(listing(self.path("n.abc"))[1], ["-1.5", "-0.5", "0.5"])
        self.convert("n.abc", "each.klmesh", "-oneFramePerFile")
        self.assertEqual({n: moved(self.path(n)) for n in os.listdir(self.dir) if n.startswith("each.")},
                         {"each.-002.klmesh": {0: 0.0}, "each.-001.klmesh": {0: 1.0}, "each.0000.klmesh": {0: 2.0}})
        out = self.convert("n.abc", "one.klmesh", "-frame", "9", expect=251)
        self.assertIn("the input has the frames -1.5 to 0.5", out)


    def test_a_frame_as_listed_to_three_decimals(self):
        # The first sample at 1/72 s: frame 1/3 at 24 fps.
        self.write("t.txt", ARCHIVE.replace("timesampling 0.3 0.1 3", "timesampling %r 0.1 2" % (1 / 72.0)))
        w = subprocess.run([gen.ABC_GENERATE, self.path("t.txt"), self.path("t.abc")], capture_output=True)
        self.assertEqual(w.returncode, 0, w.stderr)
        self.assertEqual(listing(self.path("t.abc"))[1][0], "0.333")
        self.assertEqual(listing(self.path("t.abc"), "-frame", "0.333")[:2], (0, ["0.333"]))
        self.convert("t.abc", "third.klmesh", "-frame", "0.333")
        self.assertEqual(moved(self.path("third.0000.klmesh")), {0: 0.0})


if __name__ == "__main__":
    unittest.main()
