"""The samplers over the test archives against numpy float32 computed from their JSON.

abcsample reads one property at a time through the samplers; the expected values come from
the reference library's JSON of each archive: the floor and ceiling samples, blended with
float32 weights (1 - f) and f in float32 arithmetic, or the floor sample alone where the
samples cannot be blended. The composed transform of the deepest object of
deep_hierarchy.abc is checked against the product of the JSON's local matrices.
"""
import json
import os
import subprocess
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
BIN = os.environ.get("KELO_BIN_DIR", os.path.join(os.getcwd(), "bin"))
ABCSAMPLE = os.path.join(BIN, "abcsample")


def load(name):
    with open(os.path.join(DATA, name + ".json"), encoding="utf-8") as f:
        return json.load(f)


def obj(doc, full_name):
    return next(o for o in doc["objects"] if o["fullName"] == full_name)


def prop(props, name):
    return next(p for p in props if p["name"] == name)


def sample(archive, object_name, prop_name, kind, time, interpolate):
    result = subprocess.run([ABCSAMPLE, os.path.join(DATA, archive + ".abc"), object_name, prop_name, kind,
                             repr(time), "1" if interpolate else "0"], capture_output=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(result.stderr.decode(errors="replace"))
    return json.loads(result.stdout)


def interval(times, t):
    """Floor, ceiling and fraction as the samplers compute them (snapping at 1e-4)."""
    i0 = max([i for i, s in enumerate(times) if s <= t] or [0])
    if abs(t - times[i0]) < 1e-4:
        return i0, i0, 0.0
    i1 = min([i for i, s in enumerate(times) if s >= t] or [len(times) - 1])
    if i1 == i0:
        return i0, i0, 0.0
    f = (t - times[i0]) / (times[i1] - times[i0])
    if abs(1 - f) < 1e-4:
        return i1, i1, 0.0
    return i0, i1, f


def expected(samples, times, t, interpolate):
    i0, i1, f = interval(times, t)
    a = np.array(samples[i0], dtype=np.float32)
    if not interpolate or f == 0 or i0 == i1:
        return a
    b = np.array(samples[i1], dtype=np.float32)
    if len(b) != len(a):
        return a
    return a * np.float32(1.0 - f) + b * np.float32(f)


class FixtureSamplers(unittest.TestCase):
    def check(self, archive, object_name, prop_name, kind, values, times, t, interpolate, components=None):
        got = sample(archive, object_name, prop_name, kind, t, interpolate)
        want = expected(values, times, t, interpolate)
        if components:
            want = want[:, :components]
        self.assertEqual(got["count"], len(want), (object_name, prop_name, t))
        np.testing.assert_array_equal(np.array(got["values"], dtype=np.float32).reshape(want.shape), want,
                                      err_msg="%s %s at %r" % (object_name, prop_name, t))

    def test_wave_positions_between_samples(self):
        wave = obj(load("polymesh_anim"), "/anim_xf/wave")
        times = wave["sampleTimes"]
        positions = [s["positions"] for s in wave["geometry"]["samples"]]
        velocities = [s["velocities"] for s in wave["geometry"]["samples"]]
        for t in (0.0, 2.25 / 24, 2.5 / 24, 3.9 / 24, 4.99999 / 24, 0.3):
            for interpolate in (True, False):
                self.check("polymesh_anim", "/anim_xf/wave", "P", "P3f", positions, times, t, interpolate)
        self.check("polymesh_anim", "/anim_xf/wave", ".velocities", "V3f", velocities, times, 1.7 / 24, True)

    def test_changing_topology_is_never_blended(self):
        morph = obj(load("polymesh_hetero"), "/morph")
        times = morph["sampleTimes"]
        positions = [s["positions"] for s in morph["geometry"]["samples"]]
        for t, count in ((0.25, 4), (0.9, 6), (1.25, 11), (5.0, 11)):
            got = sample("polymesh_hetero", "/morph", "P", "P3f", t, True)
            self.assertEqual(got["count"], count, t)
            self.check("polymesh_hetero", "/morph", "P", "P3f", positions, times, t, True)

    def test_parameters_and_counts(self):
        box = obj(load("arbgeom"), "/painted_box")
        params = box["geometry"]["arbGeomParams"]
        times = box["sampleTimes"]
        rgb = [s["values"] for s in prop(params, "rgb")["samples"]]
        self.check("arbgeom", "/painted_box", "arb:rgb", "vector", rgb, times, 0.5 / 24, True)
        self.check("arbgeom", "/painted_box", "arb:rgb", "C3f", rgb, times, 0.5 / 24, True)
        rgba = [s["values"] for s in prop(params, "rgba")["samples"]]
        self.check("arbgeom", "/painted_box", "arb:rgba", "vector", rgba, times[:1], 0.0, True, components=3)
        tint = [s["values"] for s in prop(params, "keloUserColor_tint")["samples"]]
        self.check("arbgeom", "/painted_box", "arb:keloUserColor_tint", "vector", tint, times[:1], 0.0, False)
        weight = [s["values"] for s in prop(params, "keloUserScalar_weight")["samples"]]
        self.check("arbgeom", "/painted_box", "arb:keloUserScalar_weight", "scalar", weight, times[:1], 0.01, True)
        uv = [s["values"] for s in prop(box["geometry"]["uvSets"], "uv")["samples"]]
        self.check("arbgeom", "/painted_box", "uv", "V2f", uv, times, 0.02, True)

        particles = obj(load("points"), "/particles")
        times = particles["sampleTimes"]
        positions = [s["positions"] for s in particles["geometry"]["samples"]]
        for t in (0.8, 1.3, 1.6):
            self.check("points", "/particles", "P", "P3f", positions, times, t, True)
        widths = [s["values"] for s in particles["geometry"]["widths"]["samples"]]
        self.check("points", "/particles", ".widths", "scalar", widths, times, 1.0, True)

        hair = obj(load("curves"), "/hair_cubic")
        widths = [s["values"] for s in hair["geometry"]["widths"]["samples"]]
        got = sample("curves", "/hair_cubic", "width", "scalar", 0.01, True)
        self.assertEqual(got["count"], 15)
        self.check("curves", "/hair_cubic", "width", "scalar", widths, hair["sampleTimes"], 0.01, True)


class ComposedTransform(unittest.TestCase):
    def test_deepest_object_of_the_hierarchy(self):
        doc = load("deep_hierarchy")
        deepest = max(doc["objects"], key=lambda o: o["fullName"].count("/"))
        product = np.identity(4)
        name = deepest["fullName"]
        while name != "/":
            o = obj(doc, name)
            if o["geometry"] and o["geometry"]["type"] == "xform":
                product = product @ np.array(o["geometry"]["samples"][0]["matrix"])
            name = o["parentFullName"]
        result = subprocess.run([ABCSAMPLE, os.path.join(DATA, "deep_hierarchy.abc"), deepest["fullName"], "world",
                                 "0"], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        got = np.array(json.loads(result.stdout)["matrix"])
        np.testing.assert_allclose(got, product, rtol=0, atol=1e-12)
        self.assertGreater(np.abs(product - np.identity(4)).max(), 1.0)

    def test_a_transform_that_does_not_inherit_stops_the_walk(self):
        doc = load("polymesh_anim")
        local = np.array(obj(doc, "/anim_xf/noinherit_xf")["geometry"]["samples"][0]["matrix"])
        result = subprocess.run([ABCSAMPLE, os.path.join(DATA, "polymesh_anim.abc"), "/anim_xf/noinherit_xf/marker",
                                 "world", "0.1"], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        np.testing.assert_array_equal(np.array(json.loads(result.stdout)["matrix"]), local)


if __name__ == "__main__":
    unittest.main(verbosity=2)
