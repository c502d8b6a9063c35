"""A converter's road through the scene language, end to end: animated mesh scenes written
by scene_mesh_writer.py (encoded and plain lists; "#time" blocks, per-frame include
files, frame files parsed in turn into one parser; plain and compressed), parsed and
evaluated with klscene_dump eval at whole and fractional frames, and compared with the
writer's own arrays (numpy float32 for blended vector lists)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import scene_reference  # noqa: E402
import scene_mesh_writer as writer  # noqa: E402

BIN = os.environ.get("KELO_BIN_DIR", os.path.join(os.environ.get("KELO_BUILD_DIR", "build"), "bin"))
DUMP = os.path.join(BIN, "klscene_dump")
F = np.float32
FRAMES = [1, 2, 3]
TIMES = [0.0, 1.0, 1.25, 2.0, 2.5, 3.0, 4.0]


def evaluate(main, times, more=()):
    args = [DUMP, "eval", main] + [a for f in more for a in ("--file", f)] + [repr(t) for t in times]
    run = subprocess.run(args, capture_output=True, timeout=300)
    assert run.returncode == 0, run.stdout[:2000]
    return scene_reference.load_dump(run.stdout.decode("latin-1"))


def key_and_weight(t):
    """The earlier key, the later key and the blend weight at time t."""
    if t <= FRAMES[0]:
        return FRAMES[0], FRAMES[0], 0.0
    if t >= FRAMES[-1]:
        return FRAMES[-1], FRAMES[-1], 0.0
    i = int(t)
    return i, i + 1, t - i


def blended(a, b, u):
    return a * F(1.0 - u) + b * F(u)


class MeshSceneTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="scene_mesh_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.frames = {f: writer.MeshFrame(f) for f in FRAMES}

    def check(self, result):
        objects = result["objects"]
        nodes = [o for o in objects if o["type"] == "Node"]
        self.assertEqual(len(nodes), 1)
        node = {p["name"]: p["values"] for p in nodes[0]["properties"]}
        geometry = node["geometry"][0]
        self.assertEqual(geometry["type"], 13)
        mesh_object = [o for o in objects if o["name"] == geometry["value"]][0]
        self.assertEqual(mesh_object["type"], "GeomStaticMesh")
        mesh = {p["name"]: p["values"] for p in mesh_object["properties"]}
        for k, t in enumerate(TIMES):
            a, b, u = key_and_weight(t)
            fa, fb = self.frames[a], self.frames[b]
            for name, attr in (("vertices", "vertices"), ("normals", "normals"), ("velocities", "velocities")):
                value = mesh[name][k]
                self.assertEqual(value["type"], 8, name)
                want = blended(getattr(fa, attr), getattr(fb, attr), u)
                np.testing.assert_array_equal(np.array(value["value"], dtype=np.float64), want.astype(np.float64),
                                              err_msg="%s at %s" % (name, t))
            # Integer lists, channel lists and names step from key to key.
            for name, attr in (("faces", "faces"), ("face_mtlIDs", "mtl_ids"), ("faceNormals", "face_normals")):
                self.assertEqual(mesh[name][k], {"type": 9, "value": getattr(fa, attr).tolist()}, (name, t))
            channels = mesh["map_channels"][k]
            self.assertEqual(channels["type"], 2)
            for (number, uvw, faces), item in zip(fa.channels, channels["value"]):
                self.assertEqual(item["value"][0], {"type": 1, "value": number})
                np.testing.assert_array_equal(np.array(item["value"][1]["value"]), uvw.astype(np.float64))
                self.assertEqual(item["value"][2]["value"], faces.tolist())
            self.assertEqual(mesh["map_channels_names"][k], {"type": 16, "value": fa.channel_names})
            # The transform's offset blends in single precision; the matrix stays the identity.
            tm = node["transform"][k]
            self.assertEqual(tm["type"], 7)
            want = blended(np.array(fa.offset, F), np.array(fb.offset, F), u) if u else np.array(fa.offset)
            np.testing.assert_array_equal(np.array(tm["value"]["offset"]), np.asarray(want, np.float64))
            np.testing.assert_allclose(np.array(tm["value"]["matrix"]), np.eye(3), atol=1e-6)

    def test_time_blocks_encoded_plain_and_compressed(self):
        for encoded in (True, False):
            for compressed in (False, True):
                with self.subTest(encoded=encoded, compressed=compressed):
                    path = writer.write(os.path.join(self.dir, "scene_%d_%d.klscene" % (encoded, compressed)),
                                        writer.time_blocks(FRAMES, encoded), compressed)
                    self.check(evaluate(path, TIMES))

    def test_per_frame_include_files(self):
        self.check(evaluate(writer.include_files(self.dir, FRAMES), TIMES))

    def test_frame_files_parsed_in_turn(self):
        for compressed in (False, True):
            folder = tempfile.mkdtemp(dir=self.dir)
            files = writer.frame_files(folder, FRAMES, compressed=compressed)
            with self.subTest(compressed=compressed):
                self.check(evaluate(files[0], TIMES, files[1:]))


if __name__ == "__main__":
    unittest.main()
