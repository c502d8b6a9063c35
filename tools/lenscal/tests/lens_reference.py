"""An independent model of a lens for the lens engine's tests and benchmark,
written with numpy from the model's formula (positions normalised by the half
diagonal, (0, 0) at the image centre):

    fx = k0 + k1 (x^2 + (1 + lambda_x) y^2) + k2 r^4
    fy = k0 + squeeze (k1 (x^2 + (1 + lambda_y) y^2) + k2 r^4)
    corrected = (x fx, y fy)

and generators of what a calibration sees through such a lens: grid points
and straight edges, distorted by known parameters."""

import numpy as np

IDENTITY = (1.0, 0.0, 0.0, 1.0, 0.0, 0.0)


def correct(params, x, y):
    """Distorted (as photographed) -> corrected positions."""
    k0, k1, k2, sq, lx, ly = params
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    x2, y2 = x * x, y * y
    r4 = (x2 + y2) ** 2
    fx = k0 + k1 * (x2 + (1.0 + lx) * y2) + k2 * r4
    fy = k0 + sq * (k1 * (x2 + (1.0 + ly) * y2) + k2 * r4)
    return x * fx, y * fy


def distort(params, a, b, steps=400):
    """Corrected -> distorted positions by fixed-point iteration
    (x = a / fx(x, y), y = b / fy(x, y)), which converges for the gentle
    lenses of a calibration; checked before it is returned."""
    k0, k1, k2, sq, lx, ly = params
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    x, y = a / k0, b / k0
    for _ in range(steps):
        x2, y2 = x * x, y * y
        r4 = (x2 + y2) ** 2
        fx = k0 + k1 * (x2 + (1.0 + lx) * y2) + k2 * r4
        fy = k0 + sq * (k1 * (x2 + (1.0 + ly) * y2) + k2 * r4)
        x, y = a / fx, b / fy
    ca, cb = correct(params, x, y)
    assert np.max(np.abs(ca - a)) < 1e-13 and np.max(np.abs(cb - b)) < 1e-13, "no convergence"
    return x, y


def grid(params, half_cols, half_rows, spacing, noise=0.0, seed=1):
    """Grid points (column, row, measured x, measured y, ideal x, ideal y):
    ideal positions on a regular grid, measured where the lens puts them,
    optionally with Gaussian noise of `noise` on the measured positions."""
    cols, rows = np.meshgrid(np.arange(-half_cols, half_cols + 1), np.arange(-half_rows, half_rows + 1))
    cols, rows = cols.ravel(), rows.ravel()
    ix, iy = cols * spacing, rows * spacing
    mx, my = distort(params, ix, iy)
    if noise:
        rng = np.random.default_rng(seed)
        mx = mx + rng.normal(0.0, noise, mx.shape)
        my = my + rng.normal(0.0, noise, my.shape)
    return np.column_stack([cols, rows, mx, my, ix, iy])


def edges(params, count, points, extent=0.55):
    """`count` straight edges of `points` points each, as (edge, x, y) rows of
    distorted positions: horizontal and vertical lines at offsets across the
    image, the way a user marks the chart's lines."""
    rows = []
    t = np.linspace(-extent, extent, points)
    offsets = np.linspace(-0.55, 0.55, (count + 1) // 2)
    for e in range(count):
        off = offsets[e // 2] + (0.013 if e % 2 else 0.0)
        a, b = (t, np.full_like(t, off * 0.75)) if e % 2 == 0 else (np.full_like(t, off), t * 0.75)
        x, y = distort(params, a, b)
        rows.append(np.column_stack([np.full_like(t, e), x, y]))
    return np.vstack(rows)


def image_samples(n=41, aspect=0.75):
    """Positions over a whole 4:3 image (corners at distance 1)."""
    w = 1.0 / np.sqrt(1.0 + aspect * aspect)
    x, y = np.meshgrid(np.linspace(-w, w, n), np.linspace(-w * aspect, w * aspect, n))
    return x.ravel(), y.ravel()


def correction_gap(params, reference):
    """Largest distance between the corrections of two parameter sets over the image."""
    x, y = image_samples()
    ax, ay = correct(params, x, y)
    bx, by = correct(reference, x, y)
    return float(np.max(np.hypot(ax - bx, ay - by)))


def write_rows(path, rows, fmt):
    with open(path, "w") as f:
        for r in rows:
            f.write(fmt % tuple(r) + "\n")
