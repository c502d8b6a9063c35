"""The peer of lenscal_fit_bench.sh.

make DIR: writes DIR/points.txt (a 35 x 35 grid seen through a lens with all
six parameters in play) and DIR/edges.txt (20 edges of 100 points), in
normalised positions, from the tests' independent lens model.

compare DIR: times cv2.calibrateCamera on the grid's correspondences (in the
pixels of a 4000 x 3000 photo: ideal positions as the chart plane, measured
positions as the image), reads lenscal's times from DIR/ours.json and prints
both with their ratio."""

import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "lenscal", "tests"))
import lens_reference as ref  # noqa: E402

LENS = (0.97, -0.15, 0.04, 1.01, 0.02, -0.015)
EDGE_LENS = (1.0, -0.12, 0.03, 1.0, 0.0, 0.0)
W, H, HALF = 4000, 3000, 2500.0


def make(d):
    ref.write_rows(os.path.join(d, "points.txt"), ref.grid(LENS, 17, 17, 0.035), "%d %d %.17g %.17g %.17g %.17g")
    ref.write_rows(os.path.join(d, "edges.txt"), ref.edges(EDGE_LENS, 20, 100), "%d %.17g %.17g")


def opencv_fit(points):
    import cv2
    obj = np.zeros((len(points), 3), np.float32)
    obj[:, 0] = points[:, 4] * HALF
    obj[:, 1] = points[:, 5] * HALF
    img = np.column_stack([W / 2 + points[:, 2] * HALF, H / 2 + points[:, 3] * HALF]).astype(np.float32)
    k = np.array([[HALF * 2, 0, W / 2], [0, HALF * 2, H / 2], [0, 0, 1]], np.float64)
    flags = (cv2.CALIB_USE_INTRINSIC_GUESS | cv2.CALIB_FIX_PRINCIPAL_POINT | cv2.CALIB_FIX_ASPECT_RATIO |
             cv2.CALIB_ZERO_TANGENT_DIST | cv2.CALIB_FIX_K3)
    return cv2.calibrateCamera([obj], [img], (W, H), k, np.zeros(5), flags=flags)


def compare(d):
    import cv2
    cv2.setNumThreads(1)  # lenscal's fit runs on one thread too
    points = np.loadtxt(os.path.join(d, "points.txt"))
    rms = opencv_fit(points)[0]
    runs = []
    for _ in range(5):
        t0 = time.perf_counter()
        opencv_fit(points)
        runs.append(time.perf_counter() - t0)
    peer = float(np.median(runs))
    with open(os.path.join(d, "ours.json")) as f:
        ours = {b["run_name"]: b["real_time"] / 1000.0 for b in json.load(f)["benchmarks"]
                if b.get("aggregate_name") == "median"}
    grid = ours["BM_FitDistortionSimplex"]
    edges = ours["BM_FitDistortionToEdges"]
    print("lenscal_fit_bench: %d grid points, 20 edges of 100 points, one thread" % len(points))
    print("  fitDistortionSimplex (lenscal):   %8.2f ms" % (grid * 1000))
    print("  cv2.calibrateCamera (OpenCV %s): %8.2f ms  (reprojection rms %.3f px)" % (cv2.__version__, peer * 1000,
                                                                                    rms))
    print("  ratio lenscal / OpenCV:           %8.3f" % (grid / peer))
    print("  fitDistortionToEdges (lenscal):   %8.2f ms  (no OpenCV counterpart)" % (edges * 1000))


if __name__ == "__main__":
    {"make": make, "compare": compare}[sys.argv[1]](sys.argv[2])
