"""A second implementation of the denoiser's filter, in plain Python and
numpy, written from the description of the algorithm rather than from the C++
code, for tiny images. Frames are dicts of float arrays (h x w x 3, or h x w x 1
for the noise level and defocus amount) keyed like denoise_scenes.CHANNELS.
"""

import math

import numpy as np

MULTIPASS = [("specular", "reflectionFilter"), ("globalIllumination", "diffuseFilter"),
             ("lighting", "diffuseFilter"), ("reflection", "reflectionFilter"),
             ("refraction", "refractionFilter"), ("atmosphere", None)]
SUBTRACTED = ["background", "specular", "globalIllumination", "lighting", "reflection", "refraction", "atmosphere"]
FEATURES = ["diffuseFilter", "reflectionFilter", "refractionFilter"]


def f32(a):
    return np.asarray(a, dtype=np.float32).astype(np.float64)


def rgb(a):
    a = np.asarray(a, np.float64)
    if a.ndim == 2:
        a = a[..., None]
    if a.shape[-1] == 1:
        return np.repeat(a, 3, axis=-1)
    return a[..., :3]


def tone_map(x):
    u = np.power(np.maximum(0.0, x), 0.625)
    return (0.45 * u + 1.0) * u / (u + 1.0)


def inverse_tone(x):
    x = max(0.0, x)
    u = (x - 1.0 + math.sqrt((x - 1.0) ** 2 + 1.8 * x)) / 0.9
    return u ** 1.6


def feature(v):
    if v.sum() <= 0.0:
        return v
    return np.sqrt(np.maximum(0.0, v))


def det(m):
    return float(np.linalg.det(np.asarray(m, np.float64)))


def kernel(elements, filters, frames, numbers, out, opts):
    """One element pass: elements and filters are per-frame arrays (or None)."""
    e0 = elements[0]
    H, W, _ = e0.shape
    strength, threshold = opts["strength"], opts["threshold"]
    multi = len(frames) > 1
    g0 = frames[0]
    patch = {(i, j): 1.0 / ((i * i + j * j) * 16.0 + 0.01) for i in range(-2, 3) for j in range(-2, 3)
             if (i, j) != (0, 0)}
    for y in range(H):
        for x in range(W):
            cc = e0[y, x]
            limit = 3.0 * cc.max()
            fc = filters[0][y, x] if filters[0] is not None else np.ones(3)
            if fc.sum() < 1e-6:
                continue
            nc = g0["normals"][y, x] if "normals" in g0 else np.array([0.0, 0.0, 1.0])
            pc = g0["positions"][y, x] if "positions" in g0 else np.array([0.0, 0.0, 1.0])
            df = g0["defocus"][y, x, 0] if "defocus" in g0 else 0.0
            a = 1.0 / (max(0.0, 1.5 * df - 3.0) + 1.0) ** 2
            sc = g0["noise"][y, x, 0] * strength if "noise" in g0 else threshold
            sc = min(0.1, max(threshold, sc))
            r = opts["radius"]
            if opts["autoRadius"]:
                r = math.sqrt(max(25.0, sc / 0.02 * r * r))
            k = math.ceil(r)
            g = 0.0
            if "normals" in g0:
                cells = [(x + i, y + j, i, j) for j in (-1, 0, 1) for i in (-1, 0, 1)
                         if 0 <= x + i < W and 0 <= y + j < H]
                m = sum(g0["normals"][cy, cx] for cx, cy, _, _ in cells) / len(cells)
                for cx, cy, i, j in cells:
                    wgt = 1.0 if (i, j) == (0, 0) else (0.5 if i == 0 or j == 0 else 1.0 / 3.0)
                    g = max(g, wgt * max(0.0, float(((g0["normals"][cy, cx] - m) ** 2).sum()) - 0.12))
            b = 1.0 - a + a / (80.0 * g + 1.0)
            colour_scale = 60.0 * max(0.1, b)
            normal_scale = 100.0 * a
            feature_scale = 80.0 * a * b
            mix = a * b
            centre_features = {f: feature(g0[f][y, x]) for f in FEATURES if opts["singlePass"] and f in g0}
            A3 = np.zeros((3, 3))
            A4 = np.zeros((4, 4))
            rhs = np.zeros((4, 3))
            lo, hi = np.full(3, 1e18), np.zeros(3)
            for fk, ek in enumerate(elements):
                if ek is None:
                    continue
                gk = frames[fk]
                dt = numbers[fk] - numbers[0]
                for cy in range(max(0, y - k), min(y + k, H - 1) + 1):
                    for cx in range(max(0, x - k), min(x + k, W - 1) + 1):
                        c = ek[cy, cx]
                        if c.max() > 1.0 and c.max() > limit:
                            continue
                        if filters[fk] is not None and filters[fk][cy, cx].sum() < 1e-6:
                            continue
                        D = N = T = 0.0
                        for (i, j), w in patch.items():
                            if not (0 <= x + i < W and 0 <= y + j < H and 0 <= cx + i < W and 0 <= cy + j < H):
                                continue
                            D += w * float(((e0[y + j, x + i] - ek[cy + j, cx + i]) ** 2).sum())
                            if "normals" in g0 and "normals" in gk:
                                N += w * float(((g0["normals"][y + j, x + i] - gk["normals"][cy + j, cx + i]) ** 2).sum())
                            T += w
                        s = max(sc, strength * gk["noise"][cy, cx, 0]) if "noise" in gk else sc
                        e = (D / (3 * T) if T > 0 else D) * colour_scale / s
                        if e > 1.5:
                            continue
                        E = (N / (3 * T) if T > 0 else N) * normal_scale + e
                        p = gk["positions"][cy, cx] if "positions" in gk else np.array([0.0, 0.0, 1.0])
                        n = gk["normals"][cy, cx] if "normals" in gk else np.array([0.0, 0.0, 1.0])
                        d = p - pc
                        L = math.sqrt(float(d @ d))
                        qc = q = 1.0
                        if L > 1e-6:
                            qc = 1.0 - abs(float(d @ nc)) / L
                            q = 1.0 - abs(float(d @ n)) / L
                        h = 1.0
                        nn = float(n @ n) * float(nc @ nc)
                        if nn > 1e-6:
                            h = min(1.0, max(0.001, (float(n @ nc) / math.sqrt(nn) - 0.99) / 0.01))
                        F = 0.0
                        for f, cf in centre_features.items():
                            if f in gk:
                                F = max(F, float(((feature(gk[f][cy, cx]) - cf) ** 2).sum()))
                        E += F * feature_scale / s
                        wt = (min(1.0, max(0.0, max(q, qc) * h)) * mix + (1.0 - mix)) * math.exp(-E)
                        lo, hi = np.minimum(lo, c), np.maximum(hi, c)
                        v = np.array([1.0, (cx - x) / r, (cy - y) / r, dt])
                        A4 += wt * np.outer(v, v)
                        rhs += wt * np.outer(v, c)
            A3 = A4[:3, :3]
            sw = A4[0, 0]
            mean = np.array([0.0 if sw * 1e18 <= rhs[0, ch] else rhs[0, ch] / sw for ch in range(3)])

            def solve3():
                d3 = det(A3)
                if abs(d3) < 1e-6:
                    return mean.copy()
                res = np.zeros(3)
                for ch in range(3):
                    m = A3.copy()
                    m[:, 0] = rhs[:3, ch]
                    res[ch] = det(m) / d3
                return res

            if multi:
                d4 = det(A4)
                if abs(d4) < 1e-12:
                    value = solve3()
                elif abs(d4) < 1e-6:
                    value = mean.copy()
                else:
                    value = np.zeros(3)
                    for ch in range(3):
                        m = A4.copy()
                        m[:, 0] = rhs[:, ch]
                        value[ch] = det(m) / d4
            else:
                value = solve3()
            for ch in range(3):
                v = min(max(value[ch], 0.96 * mean[ch]), 1.04 * mean[ch])
                v = min(max(v, lo[ch]), hi[ch])
                out[y, x, ch] += inverse_tone(v) * fc[ch]


def denoise(frames, numbers, radius=10.0, strength=1.0, threshold=0.001, singlePass=True, autoRadius=False):
    """The denoised colour of frames[0] (a fresh output, as kdenoise asks)."""
    opts = dict(radius=radius, strength=strength, threshold=threshold, singlePass=singlePass, autoRadius=autoRadius)
    frames = [{k: (f32(v)[..., None] if np.ndim(v) == 2 else f32(v)) for k, v in f.items()} for f in frames]
    for f in frames:
        for k in list(f):
            if k not in ("noise", "defocus"):
                f[k] = rgb(f[k])
        if "color" in f:
            rem = f["color"].copy()
            if not singlePass:
                for e in SUBTRACTED:
                    if e in f:
                        rem = rem - np.maximum(0.0, f[e])
            colour_mean = f["color"].mean(-1, keepdims=True)
            frac = np.where(colour_mean > 1e-12, np.clip(rem.mean(-1, keepdims=True) / np.where(
                colour_mean > 1e-12, colour_mean, 1.0), 0.0, 1.0), 0.0)
            f["_remainder"] = f32(rem)
            f["_fraction"] = f32(np.repeat(frac, 3, axis=-1))
    f0 = frames[0]
    out = np.zeros(f0["color"].shape)

    def element_pass(name, filter_name):
        if name not in f0 or f0[name].sum(-1).max() <= 1e-6:
            return
        elements, filters = [], []
        for f in frames:
            if name not in f:
                elements.append(None)
                filters.append(None)
                continue
            filt = f.get(filter_name) if filter_name else None
            v = f[name].copy()
            if filt is not None:
                v = np.where(filt > 1e-6, v / np.where(filt > 1e-6, filt, 1.0), v)
            elements.append(f32(tone_map(f32(v))))
            filters.append(filt)
        kernel(elements, filters, frames, numbers, out, opts)

    if not singlePass:
        for name, filt in MULTIPASS:
            element_pass(name, filt)
        if "background" in f0:
            out += f0["background"]
    element_pass("_remainder", None if singlePass else "_fraction")
    return out
