"""The correction batch's output against the outputs of the program as it was
before the batch kept 8-bit photos as 8 bits and corrected them row by row:
the digests below were taken from that program's files, on a fixture this
test makes the same way every time. The pixels of PNG files are compared (so
that zlib's choices do not matter), JPEG files byte for byte.

Run with --print to list the digests of the lensprobe in KELO_BIN_DIR."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image

LENSPROBE = os.path.join(os.environ.get("KELO_BIN_DIR", "build/bin"), "lensprobe")

# A lens with every parameter set, strong enough that source rows reach
# destination rows far from their own.
PROFILE = """version 0.2
# Calibration photo #0 begin
calibrationPhotoFile=chart.jpg
focalLength=50.000
k0=1.1000000
k1=-0.1500000
k2=0.0400000
squeeze=1.0200000
lambda_x=0.0100000
lambda_y=-0.0200000
flags=1
# Calibration photo #0 end
"""

# Direction, quality and output format of each batch run.
RUNS = {
    "correct-bilinear-jpeg": ["--direction", "1", "--quality", "1", "--format", "6", "--jpeg-quality", "90"],
    "correct-nearest-png8": ["--direction", "1", "--quality", "0", "--format", "1", "--png-bits", "8"],
    "correct-bilinear-png8": ["--direction", "1", "--quality", "1", "--format", "1", "--png-bits", "8"],
    "correct-bilinear-png16": ["--direction", "1", "--quality", "1", "--format", "1", "--png-bits", "16"],
    "distort-bilinear-png8": ["--direction", "0", "--quality", "1", "--format", "1", "--png-bits", "8"],
    "distort-nearest-png16": ["--direction", "0", "--quality", "0", "--format", "1", "--png-bits", "16"],
    "correct-area-png8": ["--direction", "1", "--quality", "2", "--format", "1", "--png-bits", "8"],
}

EXPECTED = {
    "correct-area-png8/camera_UnDistorted.png": "05fc008bff69e8d9419396736d5c6a62d9e287103673e235d50c92f9714cd3a9",
    "correct-area-png8/cutout_UnDistorted.png": "7b4baa696e6aaffaf92e662d8c83ffcf79f6387c3ccfc5d9af30fa5135f8c668",
    "correct-area-png8/photo_UnDistorted.png": "f96074afa0107386516739122defeb23a9dcd4bc6514b6f5c17b25c3409e6d11",
    "correct-bilinear-jpeg/camera_UnDistorted.jpg": "24f260c37fa4b940e4df2834ee6334ec7b7521a5f07d1e12bfe17dc02e234959",
    "correct-bilinear-jpeg/cutout_UnDistorted.jpg": "72b9be790191bab40ea67286fbcb9cc19cc07d89c725ce0114390e737b7f3ffc",
    "correct-bilinear-jpeg/photo_UnDistorted.jpg": "72b9be790191bab40ea67286fbcb9cc19cc07d89c725ce0114390e737b7f3ffc",
    "correct-bilinear-png16/camera_UnDistorted.png": "488ee449558e2b95dbde928d2d3288205f0e8586b2313e339d3e41d6cfb55df6",
    "correct-bilinear-png16/cutout_UnDistorted.png": "638438707cbeb15b55fea818e2a997f75e33eb84d81d5d6f61c859b6590396d1",
    "correct-bilinear-png16/photo_UnDistorted.png": "e22188163579bdfd250bd20557b1a3887dfa3cb08cf22a6e2afc65a5582a4b9d",
    "correct-bilinear-png8/camera_UnDistorted.png": "a21a9ca7dc4e319a1bfd6645890473add3d84f9844f44c7bf729015a71f1d11e",
    "correct-bilinear-png8/cutout_UnDistorted.png": "5b6cf5f79b775c8c4b54f54e71ddcd3c1631bf73a43b9521bb1e9af765e70888",
    "correct-bilinear-png8/photo_UnDistorted.png": "2c8e2256f8444f894950501926dbeefd42429d7e9f28f312a24312f4c4e05d4b",
    "correct-nearest-png8/camera_UnDistorted.png": "a7305ea4ca29521f875af8fe5a0917d15f98c53e261c701af397c6d82ab1e307",
    "correct-nearest-png8/cutout_UnDistorted.png": "90512086d032310207baf48f6fa38682dc42cf81e9003a46749b79278d5d8188",
    "correct-nearest-png8/photo_UnDistorted.png": "b8604fa34261cb1910d03b30209ddca702ffdd59b0f59000481e6c04ef4e2b23",
    "distort-bilinear-png8/camera_Distorted.png": "838fcefaca21e1fbbc56231203dcb96257a19c6b0aff4c9eb786f66475cc353c",
    "distort-bilinear-png8/cutout_Distorted.png": "3a6846eb070f3ea550cc6a68e11b6b170056ed4534de392eead5ec4b8240025d",
    "distort-bilinear-png8/photo_Distorted.png": "1d3bbd421ed96ae7d6543552ffe3dae831d6392b783c45237d82f7b1fa58a6e6",
    "distort-nearest-png16/camera_Distorted.png": "eb7969352c0095e0d0b3b4f2898753e9d6a28feafb8dac8dcb06b3974b115903",
    "distort-nearest-png16/cutout_Distorted.png": "beb92db55f5d8306aa1a10303112f5d5a2d6acc1140e3847c56d635c885de7eb",
    "distort-nearest-png16/photo_Distorted.png": "50a5a7385fad68598fc3e54d66a3fac8d6fa812bdd72e6d8b209a309418382ff",
}


def make_fixture(folder):
    y, x = np.mgrid[0:157, 0:211]
    rgb = np.stack([x * 255 // 210, y * 255 // 156, (x * x + 3 * y * y) // 50 % 256], axis=2).astype(np.uint8)
    alpha = ((x + 2 * y) % 256).astype(np.uint8)
    Image.fromarray(rgb).save(os.path.join(folder, "photo.png"))
    Image.fromarray(np.dstack([rgb, alpha])).save(os.path.join(folder, "cutout.png"))
    Image.fromarray(rgb).save(os.path.join(folder, "camera.jpg"), quality=90)
    with open(os.path.join(folder, "lens.kllens"), "w") as f:
        f.write(PROFILE)
    return [os.path.join(folder, n) for n in ("photo.png", "cutout.png", "camera.jpg")]


def digest(path):
    if path.endswith(".png"):
        with Image.open(path) as image:
            image.load()
            head = "%s %dx%d " % (image.mode, image.width, image.height)
            return hashlib.sha256(head.encode() + np.asarray(image).tobytes()).hexdigest()
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def outputs(folder, level=None):
    inputs = make_fixture(folder)
    env = dict(os.environ)
    if level:
        env["KELO_CPU_LEVEL"] = level
    found = {}
    for name, args in RUNS.items():
        out = os.path.join(folder, name)
        os.mkdir(out)
        r = subprocess.run([LENSPROBE, "batch", os.path.join(folder, "lens.kllens"), out, "--threads", "2"] + args
                           + inputs, capture_output=True, text=True, timeout=300, env=env)
        if r.returncode != 0 or not r.stdout.endswith("done 3 failed 0\n"):
            raise AssertionError("%s: %s%s" % (name, r.stdout, r.stderr))
        for f in sorted(os.listdir(out)):
            found["%s/%s" % (name, f)] = digest(os.path.join(out, f))
    return found


class BatchDigests(unittest.TestCase):
    def test_outputs_equal_the_earlier_programs(self):
        # At every processor level (each capped to what the processor has):
        # the kernels of each level must give the same bytes, tails of rows
        # narrower than their lanes too (the fixture is 211 pixels wide).
        for level in ("plain", "avx2", "avx512"):
            with self.subTest(level=level):
                folder = tempfile.mkdtemp()
                try:
                    found = outputs(folder, level)
                finally:
                    shutil.rmtree(folder)
                self.assertEqual(sorted(found), sorted(EXPECTED))
                for key in sorted(EXPECTED):
                    self.assertEqual(found[key], EXPECTED[key], key)


if __name__ == "__main__":
    if sys.argv[1:] == ["--print"]:
        folder = tempfile.mkdtemp()
        try:
            for key, value in sorted(outputs(folder).items()):
                print('    "%s": "%s",' % (key, value))
        finally:
            shutil.rmtree(folder)
    else:
        unittest.main()
