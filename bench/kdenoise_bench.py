"""The body of kdenoise_bench.sh: makes the render, runs both denoisers and
prints wall time, Mpx/s, PSNR and SSIM against the clean image (8-bit sRGB for
both), the ratios, and kdenoise's candidate evaluations per second."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "kdenoise", "tests"))
import denoise_scenes as ds  # noqa: E402

RADIUS = 10          # kdenoise's default window radius
PATCH = 5            # its patch is 5 x 5
H_LUMA = 12          # OpenCV's filter strengths for this noise (the best of 6..20 in steps of 2 here)
GOAL_TIME_RATIO = 6.0  # kdenoise's wall time over OpenCV's, at its better quality


def to8(img):
    return np.round(ds.linear_to_srgb(img) * 255.0).astype(np.uint8)


def main():
    kdenoise, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    work = tempfile.mkdtemp(prefix="kdenoise_bench_")
    try:
        scene = ds.scene(w, h, "astronaut")
        noisy = ds.add_noise(scene, np.random.default_rng(1), strength=0.15)
        src = os.path.join(work, "bench.klimg")
        ds.write_klimg(src, noisy)
        clean8 = to8(scene["clean"]).astype(np.float64) / 255.0
        noisy8 = to8(noisy["color"])
        mpx = w * h / 1e6

        # KDENOISE_BENCH_THREADS: the threads both denoisers may use (default: every core).
        threads = int(os.environ.get("KDENOISE_BENCH_THREADS", "0"))
        env = dict(os.environ)
        if threads > 0:
            env["KELO_NUM_THREADS"] = str(threads)
            cv2.setNumThreads(threads)
        print("threads: %s" % (threads if threads > 0 else "every core"))

        t0 = time.monotonic()
        p = subprocess.run([kdenoise, "-inputFile=" + src, "-display=0"], stdout=subprocess.PIPE, check=True, env=env)
        ours_wall = time.monotonic() - t0
        engine = float(re.search(rb"Denoising took: ([0-9.]+)s", p.stdout).group(1))
        ours = to8(ds.read_klimg(os.path.join(work, "bench_denoised.klimg"))["RGB color"]).astype(np.float64) / 255.0

        t0 = time.monotonic()
        peer = cv2.fastNlMeansDenoisingColored(noisy8[..., ::-1].copy(), None, H_LUMA, H_LUMA, PATCH, 2 * RADIUS + 1)
        peer_wall = time.monotonic() - t0
        peer = peer[..., ::-1].astype(np.float64) / 255.0

        base = noisy8.astype(np.float64) / 255.0
        print("image %d x %d, noisy: PSNR %.2f dB, SSIM %.4f" % (w, h, ds.psnr(base, clean8), ds.ssim(base, clean8)))
        rows = [("kdenoise (processor)", ours_wall, ours), ("OpenCV fastNlMeansDenoisingColored", peer_wall, peer)]
        for name, wall, img in rows:
            print("%-36s wall %8.2f s  %7.3f Mpx/s  PSNR %.2f dB  SSIM %.4f" % (
                name, wall, mpx / wall, ds.psnr(img, clean8), ds.ssim(img, clean8)))
        print("ratios kdenoise / OpenCV: time %.2f, PSNR %+.2f dB, SSIM %+.4f" % (
            ours_wall / peer_wall, ds.psnr(ours, clean8) - ds.psnr(peer, clean8),
            ds.ssim(ours, clean8) - ds.ssim(peer, clean8)))
        ratio = ours_wall / peer_wall
        print("goal: time ratio <= %.1f: %s (%.2f)" % (GOAL_TIME_RATIO, "met" if ratio <= GOAL_TIME_RATIO else "NOT met",
                                                       ratio))
        candidates = w * h * (2 * RADIUS + 1) ** 2 * 1
        print("kdenoise engine time %.2f s, %.1f M candidate evaluations/s" % (engine, candidates / engine / 1e6))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
