"""The body of kdenoise_ocl_bench.sh."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "kdenoise", "tests"))
import denoise_scenes as ds  # noqa: E402


def main():
    kdenoise, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    threads = os.environ.get("KDENOISE_BENCH_THREADS", str(os.cpu_count()))
    work = tempfile.mkdtemp(prefix="kdenoise_ocl_bench_")
    env = dict(os.environ, KELO_NUM_THREADS=threads, POCL_MAX_PTHREAD_COUNT=threads,
               POCL_CACHE_DIR=os.path.join(work, "pocl-cache"))
    env.pop("DISPLAY", None)
    try:
        rng = np.random.default_rng(1)
        for multipass in (False, True):
            folder = os.path.join(work, "multi" if multipass else "single")
            os.makedirs(folder)
            for i in range(3):
                s = ds.scene(w, h, "astronaut", shift=0.01 * i)
                ds.write_klimg(os.path.join(folder, "f_%04d.klimg" % (i + 1)),
                               ds.add_noise(s, rng, strength=0.15, multipass=multipass))
        # Warm PoCL's kernel cache so that no run pays for the compilation.
        subprocess.run([kdenoise, "-inputFile=" + os.path.join(work, "single", "f_0001.klimg"), "-useGpu=1",
                        "-frames=99"], env=env, stdout=subprocess.DEVNULL, check=True)

        def one(args, pattern, frame):
            for old in os.listdir(os.path.dirname(pattern)):
                if "denoised" in old:
                    os.remove(os.path.join(os.path.dirname(pattern), old))
            t0 = time.monotonic()
            p = subprocess.run([kdenoise, "-inputFile=" + pattern, "-frames=%d" % frame] + args, env=env,
                               stdout=subprocess.PIPE, check=True)
            wall = time.monotonic() - t0
            engine = float(re.search(rb"Denoising took: ([0-9.]+)s", p.stdout).group(1))
            out = [n for n in os.listdir(os.path.dirname(pattern)) if "denoised" in n][0]
            return wall, engine, ds.read_klimg(os.path.join(os.path.dirname(pattern), out))["RGB color"]

        print("image %d x %d, %s threads on both engines" % (w, h, threads))
        for multipass in (False, True):
            for frames in (1, 3):
                folder = os.path.join(work, "multi" if multipass else "single")
                pattern = os.path.join(folder, "f_*.klimg") if frames == 3 else os.path.join(folder, "f_0002.klimg")
                common = (["-elements=1"] if multipass else []) + (["-frameBlend=1"] if frames == 3 else [])
                label = "%s, %d frame(s)" % ("multipass" if multipass else "single pass", frames)
                cw, ce, cpu = one(common, pattern, 2)
                print("%-26s processor        wall %8.2f s  engine %8.2f s  %7.3f Mpx/s" % (label, cw, ce, w * h / 1e6 / ce))
                for strips in (1, 30):
                    gw, ge, gpu = one(common + ["-useGpu=1", "-strips=%d" % strips], pattern, 2)
                    agree = ds.psnr(gpu, cpu, peak=max(1.0, float(cpu.max())))
                    if agree < 60.0:
                        print("  outputs disagree (PSNR %.1f dB): times not compared" % agree)
                        continue
                    print("%-26s OpenCL strips %3d wall %8.2f s  engine %8.2f s  %7.3f Mpx/s  engine ratio %.2f" % (
                        "", strips, gw, ge, w * h / 1e6 / ge, ge / ce))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
