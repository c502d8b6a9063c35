"""The box ply2klmesh -info shows for an archive is the box of what its conversion writes: for
meshes, curves and points of two samples with stored velocities that carry them out of the
archive's stored bounds, -info of the archive, -info of the converted file and the boxes of the
written voxels (the preview's among them) agree, frame by frame. The stored bounds hold the
points of each sample alone: the archive's box left the velocities' motion out, and the
preview's box, made from it, held the next sample's points, which a frame with stored
velocities does not reach."""

import os
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "meshimport", "tests"))

import ply_fixtures as pf  # noqa: E402
import valid_files_generator as gen  # noqa: E402

POINTS = "P 12 0 0 0 1 0 0 1 1 0 0 1 0\n"
OBJECTS = {
    "mesh": "object mesh obj\n" + POINTS + "counts 1 4\nindices 4 0 1 2 3\n",
    "curves": "object curves obj\n" + POINTS + "counts 2 2 2\n",
    "points": "object points obj\n" + POINTS,
}
# Over a frame at 24 frames per second: the first point 2 back in x, the third 1 up in z. The
# writer moves every point 1 in x a sample, a sample a frame.
VELOCITIES = "velocities 12 -48 0 0 0 0 0 0 0 24 0 0 0\n"


@unittest.skipUnless(os.access(gen.ABC_GENERATE, os.X_OK), "the reference Alembic library's writer is not built")
class AlembicBoxes(pf.ConverterTest):
    prefix = "abcboxes_"

    def boxes(self, name):
        rc, figures = gen.info_figures(self.path(name), ["-subdivisionLevel", "0"])
        self.assertEqual(rc, 0, name)
        return [value for label, value in figures if label == "Bounding box"]

    def test_the_archive_box_is_the_box_written(self):
        for kind, description in OBJECTS.items():
            with self.subTest(kind):
                self.write("d.txt", "samples 2\n" + description + VELOCITIES)
                w = subprocess.run([gen.ABC_GENERATE, self.path("d.txt"), self.path("d.abc")], capture_output=True)
                self.assertEqual(w.returncode, 0, w.stderr)
                self.convert("d.abc", "d.klmesh", "-subdivisionLevel", "0")
                archive, converted = self.boxes("d.abc"), self.boxes("d.klmesh")
                self.assertEqual(len(archive), 2)
                self.assertEqual(archive, converted)
                if kind == "mesh":
                    # The points and where their velocities take them, in each sample.
                    self.assertEqual(archive, ["[-2.000, 0.000, 0.000] - [1.000, 1.000, 1.000]",
                                               "[-1.000, 0.000, 0.000] - [2.000, 1.000, 1.000]"])
                # Every voxel of a frame, the preview too, lies in the frame's box.
                for frame, _flags, box, _chs in pf.read_klmesh(self.path("d.klmesh"))["voxels"]:
                    lo, hi = [tuple(float(x) for x in part.strip(" []").split(",")) for part in
                              converted[frame].split(" - ")]
                    self.assertTrue(all(lo[k] - 1e-3 <= box[k] and box[3 + k] <= hi[k] + 1e-3 for k in range(3)),
                                    (frame, box, converted[frame]))


if __name__ == "__main__":
    unittest.main()
