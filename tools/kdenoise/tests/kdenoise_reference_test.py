"""kdenoise's processor output, bit for bit, against the outputs recorded before
the candidate loop was rewritten for speed: the scenes of the quality test,
the benchmark's scene at a small size, and the options that take other roads
through the loop (automatic and fractional radius, defocus, several frames,
per-element passes with their filters, a colour pass without any geometry).

Run with --record to print the digests of the current build (only to record
them from a build whose arithmetic is the reference)."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import denoise_scenes as ds  # noqa: E402

BUILD = os.environ.get("KELO_BUILD_DIR", "")
KDENOISE = os.path.join(BUILD, "bin", "kdenoise")

# SHA-256 of the output's "RGB color" pixels (float32, row-major, RGB).
REFERENCE = {
    "single pass": "9b26c962d60deb62406c42be523d41c5f278400b382dbd0c4e023d0ed47f1a3d",
    "multipass": "e65d49e568cf6ed0782767735bd2d7445f6969682ea64b000dc2abcae31749d4",
    "three frames": "3ac250ceac385889a08459548ad59be1dd513c67c08964094b8f40ac6f137151",
    "bench scene": "4ed28105a01871d19ef9dc3fe26a8abfc18d0daad3f79576c5bd9ccd67675d06",
    "auto radius": "2cb5561fdcc5689314716813afd8621d5435f467af8fb9901b111cf3b3aa4951",
    "radius 3.5 strong": "c699f91a62216d5da7bb922260100ee7d8e28c0daebfe70b55aa082edf9597d2",
    "defocus": "1fb79e012dfbf946ee52c890cb011712534c98f272b6183000146f8164655932",
    "colour only": "bf001bc13a6e7423a2fe8b1e7f9d9673485e38ef364e82e81a1832f9b2295d1a",
}


def single(name, w, h, seed, **kw):
    return [ds.add_noise(ds.scene(w, h, name), np.random.default_rng(seed), strength=0.15, **kw)]


def with_defocus():
    frames = single("coffee", 64, 48, 11)
    ys, xs = np.mgrid[0:48, 0:64].astype(np.float64)
    frames[0]["defocus"] = np.abs(xs - 32.0) / 6.0 + ys / 48.0
    return frames


def colour_only():
    frames = single("chelsea", 50, 40, 12)
    return [{"color": frames[0]["color"]}]


def sequence(w, h, seed):
    rng = np.random.default_rng(seed)
    return [ds.add_noise(ds.scene(w, h, "coffee", shift=0.01 * i), rng, strength=0.15) for i in range(3)]


# name -> (frames, arguments); with several frames the middle one is denoised.
CASES = {
    "single pass": (lambda: single("astronaut", 128, 96, 5), []),
    "multipass": (lambda: single("chelsea", 128, 96, 6, multipass=True), ["-elements=1"]),
    "three frames": (lambda: sequence(128, 96, 7), ["-frames=1"]),
    "bench scene": (lambda: single("astronaut", 240, 135, 1), []),
    "auto radius": (lambda: single("astronaut", 80, 60, 8), ["-autoRadius=1", "-radius=4"]),
    "radius 3.5 strong": (lambda: single("chelsea", 70, 50, 9), ["-radius=3.5", "-mode=strong"]),
    "defocus": (with_defocus, ["-radius=6"]),
    "colour only": (colour_only, ["-threshold=0.01", "-radius=5"]),
}


def denoised_digest(folder, name):
    frames, args = CASES[name]
    frames = frames()
    os.makedirs(folder)
    if len(frames) == 1:
        src = os.path.join(folder, "f.klimg")
        ds.write_klimg(src, frames[0])
        pattern, out = src, os.path.join(folder, "f_denoised.klimg")
    else:
        for i, f in enumerate(frames):
            ds.write_klimg(os.path.join(folder, "f_%04d.klimg" % i), f)
        pattern, out = os.path.join(folder, "f_*.klimg"), os.path.join(folder, "f_denoised_0001.klimg")
    p = subprocess.run([KDENOISE, "-inputFile=" + pattern, "-display=0", "-verboseLevel=1"] + args,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    if p.returncode != 0:
        raise AssertionError("%s: exit %d\n%s" % (name, p.returncode, p.stdout.decode(errors="replace")))
    pixels = np.ascontiguousarray(ds.read_klimg(out)["RGB color"], dtype=np.float32)
    return hashlib.sha256(pixels.tobytes()).hexdigest()


class ReferenceOutputs(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kdenoise_reference_")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_outputs_are_unchanged(self):
        for index, name in enumerate(CASES):
            with self.subTest(case=name):
                self.assertEqual(denoised_digest(os.path.join(self.tmp, str(index)), name), REFERENCE[name])


if __name__ == "__main__":
    if sys.argv[1:] == ["--record"]:
        work = tempfile.mkdtemp(prefix="kdenoise_reference_")
        try:
            for i, n in enumerate(CASES):
                print('    "%s": "%s",' % (n, denoised_digest(os.path.join(work, str(i)), n)))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    else:
        unittest.main()
