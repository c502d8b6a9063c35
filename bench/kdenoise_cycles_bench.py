"""The body of kdenoise_cycles_bench.sh: Blender's Cycles renders a scene at a low and a
high sample count (and once at many samples for the reference), kdenoise and OpenCV's
fastNlMeansDenoisingColored denoise each, and PSNR and SSIM against the reference (8-bit
sRGB for both) are printed for each at its defaults and at its best setting of a sweep.

kdenoise gets the render as a render image with the elements a renderer gives it: the
colour, the noise level (the expected squared error of the pixel on kdenoise's tone-mapped
scale, estimated from a second render of another seed), and Cycles' world normals and
positions."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np
import OpenImageIO as oiio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "kdenoise", "tests"))
import denoise_scenes as ds  # noqa: E402

WIDTH, HEIGHT = 480, 360
SAMPLES = (16, 128)
REFERENCE_SAMPLES = 2048
STRENGTHS = (0.5, 1, 2, 4, 8, 16)
OPENCV_H = (1, 2, 3, 5, 7, 9, 11, 13, 15, 18, 21, 25, 30)


def render(blender, work, samples, seed):
    out = os.path.join(work, "r%d_%d.exr" % (samples, seed))
    subprocess.run([blender, "-b", "--factory-startup", "-noaudio", "--python", os.path.join(HERE, "cycles_scene.py"),
                    "--", out, str(samples), str(seed), str(WIDTH), str(HEIGHT)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    inp = oiio.ImageInput.open(out)
    spec = inp.spec()
    data = np.asarray(inp.read_image(0, 0, 0, spec.nchannels, oiio.FLOAT)).reshape(spec.height, spec.width, -1)
    inp.close()
    names = list(spec.channelnames)

    def layer(name, comps):
        return np.stack([data[:, :, names.index("ViewLayer.%s.%s" % (name, c))] for c in comps], -1).astype(np.float64)
    return {"color": layer("Combined", "RGB"), "normals": layer("Normal", "XYZ"), "positions": layer("Position", "XYZ")}


def noise_level(a, b):
    """The expected squared error of a pixel on the tone-mapped scale, from two renders of
    other seeds (half their squared difference), smoothed over 7 x 7 pixels."""
    err = 0.5 * (ds.tone(a) - ds.tone(b)) ** 2
    return cv2.blur(err.mean(-1), (7, 7)) * ds.NOISE_SCALE


def to8(img):
    return np.round(ds.linear_to_srgb(img) * 255.0).astype(np.uint8)


def scores(img8, ref):
    x = img8.astype(np.float64) / 255.0
    return ds.psnr(x, ref), ds.ssim(x, ref)


def main():
    kdenoise, blender = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="kdenoise_cycles_bench_")
    try:
        t0 = time.monotonic()
        reference = render(blender, work, REFERENCE_SAMPLES, 0)["color"]
        print("Cycles %d x %d, reference at %d samples (%.0f s)" % (WIDTH, HEIGHT, REFERENCE_SAMPLES,
                                                                     time.monotonic() - t0))
        ref8 = to8(reference).astype(np.float64) / 255.0
        for samples in SAMPLES:
            a = render(blender, work, samples, 1)
            b = render(blender, work, samples, 2)
            src = os.path.join(work, "cycles_%d.klimg" % samples)
            noise = noise_level(a["color"], b["color"])
            ds.write_klimg(src, {"color": a["color"], "noise": noise, "normals": a["normals"],
                                 "positions": a["positions"]})
            plain = os.path.join(work, "plain_%d.klimg" % samples)
            ds.write_klimg(plain, {"color": a["color"], "noise": noise})
            noisy8 = to8(a["color"])
            print("%4d samples: noisy            PSNR %6.2f dB  SSIM %.4f" % ((samples,) + scores(noisy8, ref8)))

            def ours(*options, image=src):
                t = time.monotonic()
                p = subprocess.run([kdenoise, "-inputFile=" + image, "-display=0"] + list(options),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                if p.returncode != 0:
                    raise RuntimeError(p.stdout.decode(errors="replace"))
                out = ds.read_klimg(image.replace(".klimg", "_denoised.klimg"))["RGB color"]
                return scores(to8(out), ref8) + (time.monotonic() - t,)

            def peer(h):
                t = time.monotonic()
                out = cv2.fastNlMeansDenoisingColored(noisy8[..., ::-1].copy(), None, h, h, 7, 21)[..., ::-1]
                return scores(out, ref8) + (time.monotonic() - t,)

            rows = [("kdenoise, defaults", ours())]
            sweep = [(s, ours("-strength=%g" % s)) for s in STRENGTHS]
            best = max(sweep, key=lambda r: r[1][0])
            rows.append(("kdenoise, best -strength=%g" % best[0], best[1]))
            rows.append(("kdenoise, colour + noise level only", ours(image=plain)))
            rows.append(("OpenCV, defaults (h 3)", peer(3)))
            sweep = [(h, peer(h)) for h in OPENCV_H]
            best = max(sweep, key=lambda r: r[1][0])
            rows.append(("OpenCV, best h=hColor=%d" % best[0], best[1]))
            for name, (p, s, t) in rows:
                print("%4d samples: %-32s PSNR %6.2f dB  SSIM %.4f  (%.2f s)" % (samples, name, p, s, t))
            print("%4d samples: kdenoise -strength sweep: %s" % (samples, ", ".join(
                "%g: %.2f dB" % (k, v[0]) for k, v in [(s, ours("-strength=%g" % s)) for s in STRENGTHS])))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
