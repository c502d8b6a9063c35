"""OpenCV's whole road for a render, the peer of kdenoise in kdenoise_bench.py:
reads the noisy render's colour (linear RGB, an EXR file), encodes it as 8-bit
sRGB, denoises it with fastNlMeansDenoisingColored (5x5 patches, a 21x21
window: kdenoise's own), decodes it back to linear light and writes a
half-float EXR. Prints the seconds spent in the OpenCV call.

    kdenoise_bench_peer.py IN.exr OUT.exr THREADS
"""

import os
import sys
import time

os.environ["OPENCV_IO_ENABLE_OPENEXR"] = "1"
import cv2  # noqa: E402
import numpy as np  # noqa: E402

H_LUMA = 12  # the filter strength for this noise (the best of 6..20 in steps of 2 on the benchmark's scene)


def main():
    src, dst, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
    cv2.setNumThreads(threads)
    # The render's colour as 8-bit sRGB, computed in place in float32.
    v = cv2.imread(src, cv2.IMREAD_UNCHANGED)
    np.clip(v, 0.0, 1.0, out=v)
    dark = v <= 0.0031308
    linear_part = v * 12.92
    np.power(v, 1 / 2.4, out=v)
    v *= 1.055
    v -= 0.055
    np.copyto(v, linear_part, where=dark)
    del dark, linear_part
    v *= 255.0
    np.rint(v, out=v)
    noisy8 = v.astype(np.uint8)
    del v
    t0 = time.monotonic()
    out8 = cv2.fastNlMeansDenoisingColored(noisy8, None, H_LUMA, H_LUMA, 5, 21)
    call = time.monotonic() - t0
    # Back to linear light through a table of the 256 values.
    s = np.arange(256, dtype=np.float64) / 255.0
    table = np.where(s <= 0.04045, s / 12.92, ((s + 0.055) / 1.055) ** 2.4).astype(np.float32)
    cv2.imwrite(dst, table[out8], [cv2.IMWRITE_EXR_TYPE, cv2.IMWRITE_EXR_TYPE_HALF])
    print("call %.3f" % call)


if __name__ == "__main__":
    main()
