"""The body of kdenoise_bench.sh: kdenoise against OpenCV's
fastNlMeansDenoisingColored, each on the whole road a user takes, at the sizes
and thread counts asked for.

kdenoise reads a noisy synthetic render with its render elements (a .klimg
render image: colour, noise level, world positions and normals, two material
filters) and writes its denoised copy; OpenCV's script (kdenoise_bench_peer.py)
reads the same noisy colour from an EXR file, denoises it as 8-bit sRGB with
kdenoise's patch and window sizes and writes a half-float EXR. Both are timed
as whole processes by GNU time (wall clock and peak resident memory),
interleaved with the order swapped each round, several rounds; the medians and their ratios (kdenoise over
OpenCV) are printed with the goal, and the quality of both results against the
clean image (PSNR and SSIM, 8-bit sRGB)."""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

os.environ["OPENCV_IO_ENABLE_OPENEXR"] = "1"
import cv2  # noqa: E402
import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "kdenoise", "tests"))
import denoise_scenes as ds  # noqa: E402

PEER = os.path.join(HERE, "kdenoise_bench_peer.py")
GOAL = 1.5  # kdenoise's time and peak memory at most this many times OpenCV's


def to8(img):
    return np.round(ds.linear_to_srgb(img) * 255.0).astype(np.uint8)


def timed(command, env):
    """Wall seconds, peak resident MB, standard output and CPU seconds (user + system) of a whole
    process. On a shared machine the wall clock follows the load; at one thread the CPU seconds
    are the fairer measure of the work, and the bench prints both."""
    p = subprocess.run(["/usr/bin/time", "-f", "TIME %e %M %U %S"] + command, env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, check=True)
    wall, kb, user, system = re.search(rb"TIME ([0-9.]+) ([0-9]+) ([0-9.]+) ([0-9.]+)", p.stderr).groups()
    return float(wall), int(kb) / 1024.0, p.stdout, float(user) + float(system)


def peer_settings():
    info = cv2.getBuildInformation()
    baseline = re.search(r"Baseline:\s*(.*)", info).group(1).strip()
    dispatched = re.search(r"Dispatched code generation:\s*(.*)", info).group(1).strip()
    framework = re.search(r"Parallel framework:\s*(.*)", info).group(1).strip()
    return ("OpenCV %s (%s; SIMD baseline %s, dispatched %s, optimised code %s)" %
            (cv2.__version__, framework, baseline, dispatched, "on" if cv2.useOptimized() else "OFF"))


def bench_size(kdenoise, w, h, thread_counts, rounds, work):
    scene = ds.scene(w, h, "astronaut")
    noisy = ds.add_noise(scene, np.random.default_rng(1), strength=0.15)
    src = os.path.join(work, "bench.klimg")
    ds.write_klimg(src, noisy)
    exr = os.path.join(work, "noisy.exr")
    cv2.imwrite(exr, noisy["color"][..., ::-1].astype(np.float32))
    ours_out, peer_out = os.path.join(work, "bench_denoised.klimg"), os.path.join(work, "opencv.exr")
    rows = []
    for threads in thread_counts:
        env = dict(os.environ, KELO_NUM_THREADS=str(threads))
        ours, peer = [], []
        for round_index in range(rounds):
            # Which side runs first alternates, so that neither always meets the caches and the
            # memory the other just left.
            for side in ((0, 1) if round_index % 2 == 0 else (1, 0)):
                if side == 0:
                    wall, mb, out, cpu = timed([kdenoise, "-inputFile=" + src, "-display=0"], env)
                    engine = float(re.search(rb"Denoising took: ([0-9.]+)s", out).group(1))
                    ours.append((wall, mb, engine, cpu))
                else:
                    wall, mb, out, cpu = timed(["/usr/bin/python3", PEER, exr, peer_out, str(threads)], env)
                    peer.append((wall, mb, float(re.search(rb"call ([0-9.]+)", out).group(1)), cpu))
        rows.append((threads, ours, peer))
    # What the peer's whole script spends before its work: starting python3 and importing its modules.
    start = [timed(["/usr/bin/python3", "-c", "import cv2, numpy"], os.environ)[:2] for _ in range(3)]

    clean8 = to8(scene["clean"]).astype(np.float64) / 255.0
    mine = to8(ds.read_klimg(ours_out)["RGB color"]).astype(np.float64) / 255.0
    theirs = to8(cv2.imread(peer_out, cv2.IMREAD_UNCHANGED)[..., ::-1]).astype(np.float64) / 255.0
    base = to8(noisy["color"]).astype(np.float64) / 255.0
    print("%d x %d: noisy PSNR %.2f dB SSIM %.4f; kdenoise %.2f dB %.4f; OpenCV %.2f dB %.4f" %
          (w, h, ds.psnr(base, clean8), ds.ssim(base, clean8), ds.psnr(mine, clean8), ds.ssim(mine, clean8),
           ds.psnr(theirs, clean8), ds.ssim(theirs, clean8)))
    print("  %-8s %-24s %-8s %-24s %-8s %-20s %-16s %-14s %-12s %s" %
          ("threads", "kdenoise s (engine)", "MB", "OpenCV s (call)", "MB", "time ratio", "CPU s ratio",
           "engine / call", "memory ratio", "goal"))
    for threads, ours, peer in rows:
        ow, om, oe, oc = (statistics.median(v) for v in zip(*ours))
        pw, pm, pc, pu = (statistics.median(v) for v in zip(*peer))
        ratios = [a[0] / b[0] for a, b in zip(ours, peer)]
        met = ow / pw <= GOAL and om / pm <= GOAL
        print("  %-8d %6.2f (%6.2f)          %-8.0f %6.2f (%6.2f)          %-8.0f %4.2f (%4.2f-%4.2f)     "
              "%4.2f (%5.1f/%5.1f) %-14.2f %-12.2f %s" % (threads, ow, oe, om, pw, pc, pm, ow / pw, min(ratios),
                                                         max(ratios), oc / pu, oc, pu, oe / pc, om / pm,
                                                         "met" if met else "NOT met"))
    print("  OpenCV's script includes starting python3 and importing cv2 and numpy: %.2f s, %.0f MB; the time "
          "ratio is of the whole processes, engine / call that of the denoising alone on both sides" %
          (statistics.median(t for t, _ in start), statistics.median(m for _, m in start)))
    candidates = w * h * 21 * 21
    print("  kdenoise engine on %d threads: %.1f M candidate evaluations/s" %
          (rows[-1][0], candidates / statistics.median(e for _, _, e, _ in rows[-1][1]) / 1e6))


def main():
    kdenoise = sys.argv[1]
    sizes = [tuple(int(v) for v in s.split("x")) for s in sys.argv[2].split(",")]
    everyone = len(os.sched_getaffinity(0))
    thread_counts = [everyone if t == "all" else int(t) for t in sys.argv[3].split(",")]
    rounds = [int(r) for r in sys.argv[4].split(",")]
    print("kdenoise (processor) against %s" % peer_settings())
    print("both whole processes, interleaved, the order swapped each round; medians of the rounds, the time ratio's range over them; "
          "the same thread count for both (all = %d, the processors this process may use); goal: time and "
          "memory at most %.1f x OpenCV's" % (everyone, GOAL))
    work = tempfile.mkdtemp(prefix="kdenoise_bench_")
    try:
        for i, (w, h) in enumerate(sizes):
            bench_size(kdenoise, w, h, thread_counts, rounds[min(i, len(rounds) - 1)], work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
