"""ply2klmesh compresses the pieces on every core: the file is the same byte for byte
with 1, 2 and 8 workers (KELO_NUM_THREADS), and a disk that fills up in the middle of
the run still ends it with the error, no success line and no file left behind."""

import glob
import os
import resource
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ply_fixtures as pf  # noqa: E402

ASSIMP_MODELS = "/usr/share/assimp/models"
SOURCE = os.environ.get("KELO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
GRID_WRITER = os.path.join(SOURCE, "bench", "ply_grid_writer.py")


def run(args, workers, cwd, limit=None):
    env = dict(os.environ, KELO_NUM_THREADS=str(workers))

    def limit_file_size():
        # A file size limit stands in for a full disk: writes past it fail with EFBIG.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    p = subprocess.run([pf.PLY2KLMESH] + list(args), cwd=cwd, env=env, capture_output=True, timeout=600,
                       preexec_fn=limit_file_size if limit else None)
    return p.returncode, (p.stdout + p.stderr).decode("utf-8", "replace")


class ParallelWriting(pf.ConverterTest):
    prefix = "ply2klmesh_threads_"

    def converted(self, source, workers, *options):
        """Exit code and the output's bytes (None when there is none)."""
        # One output name for all: the file records the command line.
        out = self.path("out.klmesh")
        if os.path.exists(out):
            os.remove(out)
        rc, log = run([source, out] + list(options), workers, self.dir)
        if not os.path.exists(out):
            return rc, None
        with open(out, "rb") as f:
            return rc, f.read()

    def assert_same_with_any_workers(self, source, *options):
        one = self.converted(source, 1, *options)
        for workers in (2, 8):
            self.assertEqual(self.converted(source, workers, *options), one,
                             "%s %s with %d workers" % (os.path.basename(source), options, workers))
        return one

    def test_real_meshes_give_the_same_file(self):
        meshes = sorted(glob.glob(os.path.join(ASSIMP_MODELS, "PLY", "*.ply")))
        meshes += [os.path.join(ASSIMP_MODELS, "OBJ", name) for name in ("WusonOBJ.obj", "box.obj")]
        meshes = [m for m in meshes if os.path.exists(m)]
        if not meshes:
            self.skipTest("assimp-testmodels is not installed")
        converted = 0
        for mesh in meshes:
            # Small pieces, so that even the small models make many of them. A model the
            # converter refuses (points.ply, pond.0.ply and issue623.ply are point clouds)
            # is refused alike.
            rc, data = self.assert_same_with_any_workers(mesh, "-facesPerVoxel", "300")
            converted += rc == 0 and data is not None
        self.assertGreaterEqual(converted, 5)
        wuson = os.path.join(ASSIMP_MODELS, "PLY", "Wuson.ply")
        if os.path.exists(wuson):
            self.assert_same_with_any_workers(wuson, "-facesPerVoxel", "500", "-pointSize", "0.05")
            self.assert_same_with_any_workers(wuson, "-smoothNormals", "-previewType", "clustering")

    def test_benchmark_grid_gives_the_same_file(self):
        grid = self.path("grid.ply")
        subprocess.run([sys.executable, GRID_WRITER, grid, "300000"], check=True, capture_output=True)
        self.assertEqual(self.assert_same_with_any_workers(grid)[0], 0)
        with open(grid, "rb") as f:
            header = f.read(300).decode("ascii", "replace")
        faces = int(header.split("element face ")[1].split()[0])
        summary = pf.read_klmesh(self.path("out.klmesh"))
        self.assertEqual(sum(chs[1].count for _box, chs in pf.pieces(summary)), faces)

    def test_a_full_disk_leaves_no_file(self):
        grid = self.path("grid.ply")
        subprocess.run([sys.executable, GRID_WRITER, grid, "200000"], check=True, capture_output=True)
        for workers in (1, 8):
            for limit in (300000, 1500000):
                out = self.path("full.klmesh")
                rc, log = run([grid, out], workers, self.dir, limit=limit)
                self.assertNotEqual(rc, 0, log)
                self.assertIn("Write failed for file", log)
                self.assertNotIn("successfully", log)
                left = sorted(n for n in os.listdir(self.dir) if n != "grid.ply")
                self.assertEqual(left, [], "%d workers, limit %d" % (workers, limit))


if __name__ == "__main__":
    unittest.main()
