"""Synthetic noisy renders for the denoiser's tests and benchmark.

A clean image is made from a real photograph (scikit-image's samples) used as
the albedo of a small scene: a wall, a floor and a sphere, with world
positions, world normals and material filters. Noise of known per-pixel
strength is added and the matching noiseLevel element stored. Images are
written as render images by the independent Python writer of the render-image
tests, and read back (the denoiser's output) by its reader.
"""

import os
import sys
import zlib

import numpy as np

SOURCE = os.environ.get("KELO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "imagefiles", "tests"))
import klimg_format as kf  # noqa: E402

# (type, alias, name) of the channels a scene can carry.
CHANNELS = {
    "color": (2, 126, b"RGB color"),
    "noise": (1, 142, b"noiseLevel"),
    "defocus": (1, 146, b"defocusAmount"),
    "positions": (5, 143, b"worldPositions"),
    "normals": (5, 145, b"worldNormals"),
    "diffuseFilter": (2, 101, b"diffuseFilter"),
    "reflectionFilter": (2, 118, b"reflectionFilter"),
    "refractionFilter": (2, 120, b"refractionFilter"),
    "specular": (2, 106, b"specular"),
    "globalIllumination": (2, 108, b"globalIllumination"),
    "lighting": (2, 107, b"lighting"),
    "reflection": (2, 102, b"reflection"),
    "refraction": (2, 103, b"refraction"),
    "atmosphere": (2, 100, b"atmosphere"),
    "background": (2, 124, b"background"),
    "denoiser": (2, 144, b"KeloDenoiser"),
}
ELEMENTS = ["specular", "globalIllumination", "lighting", "reflection", "refraction", "atmosphere", "background"]

# The noise level element holds the expected squared error of a pixel on the
# denoiser's tone-mapped scale, times this factor.
NOISE_SCALE = 300.0


def srgb_to_linear(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def linear_to_srgb(v):
    v = np.clip(v, 0.0, 1.0)
    return np.where(v <= 0.0031308, 12.92 * v, 1.055 * np.power(v, 1 / 2.4) - 0.055)


def photo(width, height, name="astronaut"):
    """A sample photograph of scikit-image, resized, in linear light."""
    import skimage.data
    from skimage.transform import resize
    img = getattr(skimage.data, name)().astype(np.float64) / 255.0
    img = resize(img, (height, width, 3), order=1, anti_aliasing=True, mode="reflect")
    return srgb_to_linear(np.clip(img, 0.0, 1.0))


def scene(width, height, photo_name="astronaut", shift=0.0):
    """The clean render elements of the scene (each h x w x 3, float64).

    `shift` moves the sphere sideways, for frames of a sequence."""
    ys, xs = np.mgrid[0:height, 0:width].astype(np.float64)
    albedo = photo(width, height, photo_name) * 0.9 + 0.05
    horizon = height * 0.55
    positions = np.zeros((height, width, 3))
    normals = np.zeros((height, width, 3))
    wall = ys < horizon
    positions[..., 0] = (xs - width / 2) / width * 4
    positions[..., 1] = np.where(wall, (horizon - ys) / height * 4, 0.0)
    positions[..., 2] = np.where(wall, 4.0, 4.0 * horizon / np.maximum(ys, horizon + 1e-3) * 1.0)
    normals[wall] = (0.0, 0.0, -1.0)
    normals[~wall] = (0.0, 1.0, 0.0)
    cx, cy, r = width * (0.62 + shift), height * 0.55, min(width, height) * 0.22
    dx, dy = (xs - cx) / r, (ys - cy) / r
    sphere = dx * dx + dy * dy < 1.0
    dz = np.sqrt(np.clip(1.0 - dx * dx - dy * dy, 0.0, 1.0))
    normals[sphere] = np.stack([dx, -dy, -dz], axis=-1)[sphere]
    positions[sphere] = np.stack([(cx - width / 2) / width * 4 + dx * 0.8, dy * -0.8 + 1.0, 3.0 - dz * 0.8],
                                 axis=-1)[sphere]
    light = np.array([0.4, 0.7, -0.6])
    light /= np.linalg.norm(light)
    direct = np.clip((normals * light).sum(-1), 0.0, 1.0)[..., None]
    diffuse_filter = albedo.copy()
    diffuse_filter[sphere] = (0.7, 0.3, 0.2)
    reflection_filter = np.zeros_like(albedo)
    reflection_filter[sphere] = 0.25
    half = light + np.array([0.0, 0.0, -1.0])
    half /= np.linalg.norm(half)
    spec = np.clip((normals * half).sum(-1), 0.0, 1.0) ** 40
    elements = {
        "lighting": diffuse_filter * direct * 0.9,
        "globalIllumination": diffuse_filter * 0.18,
        "specular": reflection_filter * spec[..., None] * 2.0,
        "reflection": reflection_filter * np.stack([0.3 + 0.2 * np.sin(xs / 9.0)] * 3, axis=-1) * 0.5,
    }
    clean = sum(elements.values())
    return {
        "clean": clean,
        "elements": elements,
        "positions": positions,
        "normals": normals,
        "diffuseFilter": diffuse_filter,
        "reflectionFilter": reflection_filter,
    }


def tone(x):
    u = np.power(np.maximum(0.0, x), 0.625)
    return (0.45 * u + 1.0) * u / (u + 1.0)


def add_noise(s, rng, strength=0.06, multipass=False):
    """Adds noise whose standard deviation varies across the image; returns the
    channels of a noisy render (colour, noise level and the geometry)."""
    h, w, _ = s["clean"].shape
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
    sigma = strength * (0.6 + 0.4 * np.sin(xs / 13.0) * np.cos(ys / 11.0))[..., None]
    out = {k: s[k] for k in ("positions", "normals", "diffuseFilter", "reflectionFilter")}
    if multipass:
        noisy = {}
        for k, v in s["elements"].items():
            noisy[k] = np.maximum(0.0, v + rng.normal(size=v.shape) * sigma * np.sqrt(np.maximum(v, 0.02)))
        out.update(noisy)
        out["color"] = sum(noisy.values())
    else:
        out["color"] = np.maximum(0.0, s["clean"] + rng.normal(size=s["clean"].shape) * sigma *
                                  np.sqrt(np.maximum(s["clean"], 0.02)))
    # The expected squared error on the tone-mapped scale the denoiser compares.
    slope = (tone(s["clean"] + 0.01) - tone(s["clean"])) / 0.01
    err = (sigma * np.sqrt(np.maximum(s["clean"], 0.02)) * slope) ** 2
    out["noise"] = err.mean(-1) * NOISE_SCALE
    return out


def write_klimg(path, channels, compressed=True, block=64, region=None):
    """A render image with the given channels (name -> array, h x w or h x w x 3); with a region
    (left, top, width, height), a render image of that render region: only its pixels are stored."""
    names = [n for n in CHANNELS if n in channels]
    first = channels[names[0]]
    h, w = first.shape[:2]
    wr = kf.Writer(compressed=compressed)
    wr.resolution(w, h)
    left, top, rw, rh = region or (0, 0, w, h)
    if region:
        wr.tag(kf.RENDER_REGION_TAG, kf.RENDER_REGION.pack(1, left, top, rw, rh))
    wr.channels([(CHANNELS[n][0], CHANNELS[n][1], 0, CHANNELS[n][2]) for n in names])
    for index, n in enumerate(names):
        data = np.ascontiguousarray(channels[n], dtype=np.float32)
        for y0 in range(top, top + rh, block):
            for x0 in range(left, left + rw, block):
                part = data[y0:min(y0 + block, top + rh), x0:min(x0 + block, left + rw)]
                wr.region(CHANNELS[n][0], x0, y0, part.shape[1], part.shape[0], index, part.tobytes())
    with open(path, "wb") as f:
        f.write(wr.close().bytes())


def read_klimg(path):
    """name -> float32 array of every channel of a render image (Python reader)."""
    with open(path, "rb") as f:
        parsed = kf.parse(f.read())
    res = [t for t in parsed["tags"] if t["type"] == kf.RESOLUTION][-1]
    w, h = res["width"], res["height"]
    channels = [t for t in parsed["tags"] if "channels" in t][-1]["channels"]
    floats = {1: 1, 2: 3, 3: 2, 5: 3, 6: 4}
    images = {}
    for t in parsed["tags"]:
        if t["type"] not in kf.REGION_ELEMENT_SIZE:
            continue
        c = channels[t["channel"]]
        n = floats[c["type"]]
        img = images.setdefault(c["name"].decode(), np.zeros((h, w, n), dtype=np.float32))
        block = np.frombuffer(t["pixels"], dtype=np.float32).reshape(t["height"], t["width"], n)
        img[t["y"]:t["y"] + t["height"], t["x"]:t["x"] + t["width"]] = block
    return images


def psnr(a, b, peak=1.0):
    mse = float(np.mean((np.asarray(a, np.float64) - np.asarray(b, np.float64)) ** 2))
    return float("inf") if mse == 0 else 10.0 * np.log10(peak * peak / mse)


def ssim(a, b):
    from skimage.metrics import structural_similarity
    return float(structural_similarity(np.asarray(a, np.float64), np.asarray(b, np.float64), channel_axis=-1,
                                       data_range=1.0))
