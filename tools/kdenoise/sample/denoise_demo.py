"""Makes a noisy render of a small scene (a sample photograph on a wall, a
floor and a sphere, with its render elements), denoises it with kdenoise and
prints how much closer to the clean image the result is.

    denoise_demo.py KDENOISE FOLDER [WIDTH HEIGHT]
"""

import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import denoise_scenes as ds  # noqa: E402


def main():
    kdenoise, folder = sys.argv[1], sys.argv[2]
    w, h = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) > 4 else (320, 240)
    scene = ds.scene(w, h, "astronaut")
    noisy = ds.add_noise(scene, np.random.default_rng(1), strength=0.15)
    src = os.path.join(folder, "noisy.klimg")
    ds.write_klimg(src, noisy)
    subprocess.run([kdenoise, "-inputFile=" + src, "-display=0"], check=True)
    out = ds.read_klimg(os.path.join(folder, "noisy_denoised.klimg"))["RGB color"]
    clean = ds.linear_to_srgb(scene["clean"])
    before, after = ds.linear_to_srgb(noisy["color"]), ds.linear_to_srgb(out)
    print("PSNR against the clean image: noisy %.2f dB, denoised %.2f dB" % (ds.psnr(before, clean),
                                                                           ds.psnr(after, clean)))


if __name__ == "__main__":
    main()
