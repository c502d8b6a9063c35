"""Reference results for the colour functions of the plug-in, from independent code: the sRGB
curves evaluated in float32 with numpy, and tinting towards a colour through colorsys's HLS
model. Reads one JSON request on stdin and writes the JSON answer on stdout:
  {"srgb": [values]}  ->  {"encoded": [...], "decoded": [...]}
  {"tint": {"pixels": [[b, g, r], ...], "color": [r, g, b], "replace": bool}}  ->  [[b, g, r], ...]
"""
import colorsys
import json
import sys

import numpy as np

F = np.float32


def encode(c):
    c = F(c)
    if c <= F(0.0031308):
        return float(c * F(12.92))
    return float(F(1.055) * np.power(c, F(0.41666666)) - F(0.055))


def decode(c):
    c = F(c)
    if c < F(0.04045):
        return float(c / F(12.92))
    return float(np.power((c + F(0.055)) / F(1.055), F(2.4)))


def hls(r, g, b):
    """(hue in degrees, -1 for no hue; lightness; saturation) of byte components."""
    h, l, s = colorsys.rgb_to_hls(r / 255, g / 255, b / 255)
    if max(r, g, b) == min(r, g, b):
        return -1.0, l, 0.0
    return h * 360, l, s


def to_byte(v):
    if v <= 0:
        return 0
    if v >= 1:
        return 255
    return int(v * 255)


def tint(pixels, color, replace):
    n = len(pixels)
    avg = [sum(p[k] for p in pixels) // n for k in range(3)]  # b, g, r
    ah, al, as_ = hls(avg[2], avg[1], avg[0])
    th, tl, ts = hls(*color)
    avg_grey = avg[0] == avg[1] == avg[2]
    target_grey = color[0] == color[1] == color[2]
    dl = tl - al
    ds, hue = 0.0, 0.0
    if not avg_grey and not target_grey:
        ds = ts - as_
        hue = th if replace else th - ah
    elif not avg_grey and target_grey:
        ds = -1.0
    elif avg_grey and not target_grey:
        hue, ds = th, ts
    out = []
    for b, g, r in pixels:
        h, l, s = hls(r, g, b)
        nh = hue if replace else h + hue
        while nh <= -0.001:
            nh += 360
        while nh - 360 >= 0.001:
            nh -= 360
        s2 = min(max(s + ds, 0.0), 1.0)
        l2 = min(max(l + dl, 0.01), 1.0)
        if abs(s2) < 0.001:
            v = to_byte(l2)
            out.append([v, v, v])
            continue
        rr, gg, bb = colorsys.hls_to_rgb((nh / 360) % 1.0, l2, s2)
        out.append([to_byte(bb), to_byte(gg), to_byte(rr)])
    return out


def main():
    request = json.load(sys.stdin)
    if "srgb" in request:
        values = request["srgb"]
        answer = {"encoded": [encode(v) for v in values], "decoded": [decode(v) for v in values]}
    else:
        t = request["tint"]
        answer = tint(t["pixels"], t["color"], t["replace"])
    json.dump(answer, sys.stdout)


if __name__ == "__main__":
    main()
