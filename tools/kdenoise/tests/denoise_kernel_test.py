"""The denoiser's output against a second implementation of its filter
(denoise_reference.py) on tiny render images, through the kdenoise program."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import denoise_reference as ref  # noqa: E402
import denoise_scenes as ds  # noqa: E402

BUILD = os.environ.get("KELO_BUILD_DIR", "")
KDENOISE = os.path.join(BUILD, "bin", "kdenoise")
# Both sides compute in double precision from the same float inputs; the
# output is stored as float.
RTOL, ATOL = 2e-4, 2e-6


def tiny_frame(rng, w=11, h=9, multipass=False, shift=0.0):
    s = ds.scene(w, h, "chelsea", shift)
    ch = ds.add_noise(s, rng, strength=0.2, multipass=multipass)
    ch["defocus"] = np.zeros((h, w))
    return ch


class KernelAgainstReference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kdenoise_kernel_")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_kdenoise(self, frames, args, middle=None):
        """Writes the frames as a sequence (or one file) and denoises the
        first (or the middle) one; returns its output colour."""
        folder = tempfile.mkdtemp(dir=self.tmp)
        names = []
        for i, f in enumerate(frames):
            name = os.path.join(folder, "f_%04d.klimg" % (i + 1) if len(frames) > 1 else "f.klimg")
            ds.write_klimg(name, f)
            names.append(name)
        pattern = os.path.join(folder, "f*.klimg")
        extra = ["-frames=%d" % (middle + 1)] if middle is not None else []
        p = subprocess.run([KDENOISE, "-inputFile=" + pattern, "-display=0"] + args + extra,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout.decode(errors="replace"))
        k = middle if middle is not None else 0
        # Only the file name changes: the random folder name may hold "f_" too.
        base = os.path.basename(names[k])
        base = base.replace("f_", "f_denoised_") if len(frames) > 1 else base.replace(".klimg", "_denoised.klimg")
        out = os.path.join(folder, base)
        return ds.read_klimg(out)["RGB color"]

    def check(self, got, want):
        np.testing.assert_allclose(got, want, rtol=RTOL, atol=ATOL)

    def test_single_pass_with_features(self):
        rng = np.random.default_rng(11)
        f = tiny_frame(rng)
        f["defocus"][:, 6:] = 3.5     # attenuates the geometry weights on the right
        f["refractionFilter"] = np.full(f["color"].shape, 0.3)
        got = self.run_kdenoise([f], ["-radius=2"])
        self.check(got, ref.denoise([f], [0], radius=2.0))

    def test_multipass_with_filters(self):
        rng = np.random.default_rng(12)
        f = tiny_frame(rng, multipass=True)
        f["background"] = np.full(f["color"].shape, 0.05)
        f["color"] = f["color"] + f["background"]
        got = self.run_kdenoise([f], ["-radius=2", "-elements=1"])
        self.check(got, ref.denoise([f], [0], radius=2.0, singlePass=False))

    def test_three_frames(self):
        rng = np.random.default_rng(13)
        frames = [tiny_frame(rng, shift=0.03 * i) for i in range(3)]
        del frames[2]["normals"]      # a neighbour without normals compares no normal patches
        for middle, order in ((1, [1, 0, 2]), (0, [0, 1]), (2, [2, 1])):
            got = self.run_kdenoise(frames, ["-radius=2", "-frameBlend=1"], middle=middle)
            self.check(got, ref.denoise([frames[i] for i in order], order, radius=2.0))
        # Neighbours without colour give no candidates: the 4x4 system is
        # singular and the 3x3 one is solved.
        bare = [{k: v for k, v in f.items() if k != "color"} for f in frames]
        trio = [bare[0], frames[1], bare[2]]
        got = self.run_kdenoise(trio, ["-radius=2", "-frameBlend=1"], middle=1)
        self.check(got, ref.denoise([trio[i] for i in (1, 0, 2)], [1, 0, 2], radius=2.0))
        self.check(got, self.run_kdenoise([frames[1]], ["-radius=2"]))

    def test_auto_radius_and_missing_elements(self):
        rng = np.random.default_rng(14)
        f = tiny_frame(rng)
        f["noise"] = f["noise"] * 0.01   # a low level: the radius stays at its floor of 5
        got = self.run_kdenoise([f], ["-radius=2", "-autoRadius=1"])
        self.check(got, ref.denoise([f], [0], radius=2.0, autoRadius=True))
        for missing in ("normals", "positions", "noise", "diffuseFilter"):
            g = {k: v for k, v in f.items() if k != missing}
            got = self.run_kdenoise([g], ["-radius=3", "-threshold=0.01"])
            self.check(got, ref.denoise([g], [0], radius=3.0, threshold=0.01))

    def test_constant_image_stays_constant(self):
        h, w = 9, 11
        f = {"color": np.full((h, w, 3), 0.4), "noise": np.full((h, w), 0.01)}
        got = self.run_kdenoise([f], ["-radius=3"])
        np.testing.assert_allclose(got, 0.4, rtol=1e-5)


if __name__ == "__main__":
    unittest.main()
