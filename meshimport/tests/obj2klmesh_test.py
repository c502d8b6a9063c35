"""ply2klmesh on Wavefront .obj files: small files written here with their .mtl, and the OBJ
models of Debian's assimp-testmodels checked against what assimp itself reads from them. The
output is read back with the independent .klmesh reader of the proxy mesh tests."""

import os
import shutil
import subprocess
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bin_fixtures as bf  # noqa: E402
import ply_fixtures as pf  # noqa: E402

kf = pf.kf
MODELS = "/usr/share/assimp/models/OBJ"

MODEL_OBJ = """mtllib model.mtl
# a quad, then a triangle with another material, then one named only here
v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
v 0 0 1
vt 0 0
vt 1 0
vt 1 1
vt 0 1
vn 0 0 1
vn 0 1 0
s 1
usemtl red
f 1/1/1 2/2/1 3/3/1 4/4/1
s off
usemtl green
f 1/1/2 2/2/2 5/1/2
usemtl blue
f -5/1 -4/2 -1/3
"""
MODEL_MTL = "newmtl blue\nKd 0 0 1\n\nnewmtl red\nKd 1 0 0\n"


floats, ints, triples, corner_values = pf.floats, pf.ints, pf.triples, pf.corner_values


def obj_positions(path):
    out = []
    with open(path, encoding="latin-1") as f:
        for line in f:
            w = line.split()
            if w and w[0] == "v":
                out.append(tuple(pf.f32(float(x)) for x in w[1:4]))
    return out


class ObjConverter(pf.ConverterTest):
    prefix = "obj2klmesh_"

    def voxels(self, name, flags):
        return [chs for _b, chs in pf.pieces(pf.read_klmesh(self.path(name)), flags)]

    def test_model_with_its_mtl(self):
        self.write("model.obj", MODEL_OBJ)
        self.write("model.mtl", MODEL_MTL)
        out = self.convert("model.obj", "-mapChannel", "2")
        self.assertIn("model.mtl\" successfully parsed. 2 material names found.", out)
        (chs,) = self.voxels("model.klmesh", 1)
        self.assertEqual(sorted(chs), [0, 1, 4, 5, 6, 1002, 2002])
        corners = corner_values(chs, 0, 1)
        p = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (1.0, 1.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0)]
        self.assertEqual(corners, [(p[0], p[1], p[2]), (p[0], p[2], p[3]), (p[0], p[1], p[4]), (p[0], p[1], p[4])])
        t = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (1.0, 1.0, 0.0), (0.0, 1.0, 0.0)]
        self.assertEqual(corner_values(chs, 1002, 2002),
                         [(t[0], t[1], t[2]), (t[0], t[2], t[3]), (t[0], t[1], t[0]), (t[0], t[1], t[2])])
        n = [(0.0, 0.0, 1.0), (0.0, 1.0, 0.0)]
        self.assertEqual(corner_values(chs, 4, 5), [(n[0],) * 3, (n[0],) * 3, (n[1],) * 3, (n[0],) * 3])
        # Smoothing group, edge bits and material: red and blue from the .mtl, green after them.
        self.assertEqual(triples(ints(chs[6])), [(1, 3, 1), (1, 6, 1), (0, 7, 2), (0, 7, 0)])
        (preview,) = self.voxels("model.klmesh", 2)
        uv, colours, shaders = kf.read_mesh_sets(preview[8].data)
        self.assertEqual(uv, [b"uvmap1"])
        self.assertEqual(colours, [])
        self.assertEqual(shaders, [b"blue", b"red", b"green"])
        self.assertIn(39, preview)
        listing = self.convert("model.klmesh", "-info")
        self.assertIn("Shader sets: 3 ('blue', 'red', 'green')", listing)
        self.assertIn("Texture channels list: 2 - 'uvmap1'", listing)

    def test_preview_types_smoothing_and_flips(self):
        # A grid of 40 x 40 quads without normals.
        n = 41
        lines = ["v %d %d %g" % (i % n, i // n, ((i % n) * (i // n)) % 7 * 0.1) for i in range(n * n)]
        for y in range(n - 1):
            for x in range(n - 1):
                a = y * n + x + 1
                lines.append("f %d %d %d %d" % (a, a + 1, a + n + 1, a + n))
        self.write("grid.obj", "\n".join(lines) + "\n")
        faces = 2 * (n - 1) ** 2
        for kind in ("face_sampling", "clustering", "edge_collapse", "combined"):
            self.convert("grid.obj", "-previewType", kind, "-previewFaces", "500")
            (preview,) = self.voxels("grid.klmesh", 2)
            count = preview[1].count
            self.assertEqual(preview[0].count, 3 * count, kind)
            if kind == "face_sampling":
                self.assertEqual(count, 500)
            else:
                self.assertTrue(250 <= count <= 1000, (kind, count))
            (mesh,) = self.voxels("grid.klmesh", 1)
            self.assertEqual(mesh[1].count, faces)
            # The quads' inner edges are hidden without materials too.
            self.assertEqual(sorted(mesh), [0, 1, 6])
            self.assertEqual(set(triples(ints(mesh[6]))), {(0, 3, 0), (0, 6, 0)})
        self.convert("grid.obj", "-smoothNormals")
        (mesh,) = self.voxels("grid.klmesh", 1)
        self.assertEqual(sorted(mesh), [0, 1, 4, 5, 6])
        self.assertEqual(mesh[5].data, mesh[1].data)
        for v in triples(floats(mesh[4])):
            self.assertAlmostEqual(sum(c * c for c in v), 1.0, places=5)
        # Flips: every vertex turned by the reader base's table, and the fan turned around.
        self.write("one.obj", "v 1 2 3\nv 4 5 6\nv 7 8 10\nv 0 0 0\nf 1 2 3 4\n")
        raw = [(1.0, 2.0, 3.0), (4.0, 5.0, 6.0), (7.0, 8.0, 10.0), (0.0, 0.0, 0.0)]
        for option, turn in (("-flipYPosZ", lambda x, y, z: (x, z, y)), ("-flipYZ", lambda x, y, z: (x, z, -y)),
                             ("-flipXPosZ", lambda x, y, z: (z, y, x))):
            self.convert("one.obj", option, "-flipFaceNormals")
            (mesh,) = self.voxels("one.klmesh", 1)
            p = [turn(*v) for v in raw]
            self.assertEqual(corner_values(mesh, 0, 1), [(p[0], p[2], p[1]), (p[0], p[3], p[2])], option)

    def test_errors_and_hostile_lines(self):
        cases = [
            ("v 1 2\n", 2, "Error in vertex definition at line 1"),
            ("v 0 0 0\nvn 1 x\n", 2, "Error in normal definition at line 2"),
            ("f 1 2 3\n", 2, "No vertices defined for face at line 1"),
            # A line continued with a backslash is numbered by its first part.
            ("v 0 0 0\nv 1 0 0\n\nv 0 1 0\nf 1 \\\n2 4\n", 2, "Error in face definition at line 5"),
            ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", 2, "Error in face definition at line 4"),
            ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 +3\n", 2, "Error in face definition at line 4"),
            ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf -4 2 3\n", 2, "Error in face definition at line 4"),
            ("v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/2 2/1 3/1\n", 2, "Error in face definition at line 5"),
            ("v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//2\n", 2, "Error in face definition at line 5"),
            ("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 99999999999999999999\n", 2, "Error in face definition at line 4"),
        ]
        for text, code, message in cases:
            self.write("bad.obj", text)
            out = self.convert("bad.obj", expect=code)
            self.assertIn(message, out, text)
            self.assertFalse(os.path.exists(self.path("bad.klmesh")), text)
        self.convert("missing.obj", expect=256 - 10)

    def test_line_endings_long_lines_and_vp(self):
        # Lone carriage returns, CR LF and LF; a vp line with three numbers; a face line and
        # a material name far longer than any fixed buffer.
        long_name = "m" * 3000
        corners = " ".join(["1", "2", "3"] + ["4"] * 400)
        text = ("v 0 0 0\rv 1 0 0\r\nvp 0.5 0.5 0.5\nv 1 1 0\r\rv 0 1 0\nusemtl %s\rf %s\r" % (long_name, corners))
        self.write("ends.obj", text)
        self.write("ends.mtl", "newmtl first\rnewmtl %s\rnewmtl last\r" % long_name)
        out = self.convert("ends.obj")
        self.assertIn("3 material names found", out)
        (mesh,) = self.voxels("ends.klmesh", 1)
        self.assertEqual(triples(floats(mesh[0]))[2], (1.0, 1.0, 0.0))
        self.assertEqual(mesh[1].count, 401)
        self.assertEqual({t[2] for t in triples(ints(mesh[6]))}, {1})
        (preview,) = self.voxels("ends.klmesh", 2)
        # The mesh sets keep names of up to 1024 bytes.
        self.assertEqual(kf.read_mesh_sets(preview[8].data)[2], [b"first", long_name[:1024].encode(), b"last"])

    def test_elements_that_are_no_faces_are_named(self):
        # Points, lines and free-form curves and surfaces beside the faces are left out, each
        # kind named with its count and first line; they once went without a word. Their
        # indices and the vp lines among them move no face's corners.
        text = ("v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0.5 0.5\nl 1/1 2/1 3/1\np -1 -2\nvp 0.2 0.3\n"
                "cstype bspline\ndeg 1\ncurv2 -1 1\nsurf 0 1 0 1 1 2 3 1\nparm u 0 0 1 1\nend\n"
                "curv 0 1 1 2\nshadow_obj s.obj\nf 1/1 2/1 -1/1\nl 2 3\n")
        self.write("elements.obj", text)
        out = self.convert("elements.obj")
        for said in ('1 points ("p", the first at line 6) left out', '2 lines ("l", the first at line 5) left out',
                     '1 curves ("curv", the first at line 14)', '1 curves on surfaces ("curv2", the first at line 10)',
                     '1 surfaces ("surf", the first at line 11)'):
            self.assertIn(said, out)
        (mesh,) = self.voxels("elements.klmesh", 1)
        self.assertEqual(corner_values(mesh, 0, 1), [((0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0))])
        # A file of faces alone says nothing of the kind.
        self.write("faces.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
        self.assertNotIn("left out", self.convert("faces.obj"))

    def test_a_polygon_without_area_keeps_a_preview(self):
        # Every corner on one line: the collapse leaves nothing, and the preview falls back
        # to sampling faces, as clustering and face sampling keep them.
        n = 300
        text = "".join("v %d 0 0\n" % i for i in range(n)) + "f " + " ".join(str(i + 1) for i in range(n)) + "\n"
        self.write("line.obj", text)
        self.write("line.bin", bf.mesh_bin([(i, 0, 0) for i in range(n)], [(0, i, i + 1) for i in range(1, n - 1)]))
        for name in ("line.obj", "line.bin"):
            for kind in ("edge_collapse", "combined", "clustering", "face_sampling"):
                with self.subTest(name=name, kind=kind):
                    out = self.convert(name, "-previewType", kind)
                    self.assertIn("Preview has %d vertices, %d faces" % (3 * (n - 2), n - 2), out)

    def test_files_without_faces_are_refused(self):
        # A file that holds no triangle is no mesh, whatever else it holds: an empty file, a
        # point cloud, a polyline, a material file or other text given as .obj, or an OBJ in
        # UTF-16 (assimp-testmodels' box_UTF16BE.obj), whose lines this reader does not see.
        # Each once became an empty .klmesh with exit code 0.
        with open(os.path.join(MODELS, "box_UTF16BE.obj"), "rb") as f:
            utf16 = f.read()
        cases = (("empty.obj", "", 0), ("points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\n", 3),
                 ("line.obj", "v 0 0 0\nv 1 0 0\nl 1 2\nf 1 2\n", 2), ("material.obj", "newmtl red\nKd 1 0 0\n", 0),
                 ("utf16.obj", utf16, 0))
        for name, text, vertices in cases:
            with self.subTest(name=name):
                self.write(name, text)
                out = self.convert(name, expect=2)
                self.assertIn("The file holds no faces (%d vertices, no face of three corners)" % vertices, out)
                self.assertFalse(os.path.exists(self.path(name[:-4] + ".klmesh")))

    def test_assimp_invalid_models(self):
        invalid = os.path.join(os.path.dirname(MODELS), "invalid")
        for name, code, message in (("empty.obj", 2, "The file holds no faces"),
                                    ("malformed.obj", 2, "Error in face definition at line 23"),
                                    ("malformed2.obj", 0, "Line 23: a face of 0 corners is passed over")):
            shutil.copy(os.path.join(invalid, name), self.path(name))
            self.assertIn(message, self.convert(name, expect=code), name)

    def test_assimp_testmodels_read_as_assimp_reads_them(self):
        names = sorted(n for n in os.listdir(MODELS) if n.endswith(".obj"))
        self.assertGreater(len(names), 15)
        # Files whose lines this reader refuses, with the message; everything else converts.
        # Models without a triangle (points, lines, a file in UTF-16) are no mesh to convert.
        refused = {name: "The file holds no faces" for name in (
            "box_UTF16BE.obj", "point_cloud.obj", "testline.obj", "testpoints.obj")}
        for name in names:
            with self.subTest(name=name):
                self.check_model_against_assimp(name, refused)

    def check_model_against_assimp(self, name, refused):
        shutil.copy(os.path.join(MODELS, name), self.path(name))
        mtl = os.path.join(MODELS, name[:-3] + "mtl")
        if os.path.exists(mtl):
            shutil.copy(mtl, self.path(name[:-3] + "mtl"))
        out_name = name[:-4] + ".klmesh"
        if name in refused:
            self.assertIn(refused[name], self.convert(name, expect=2))
            return
        self.convert(name, out_name, "-facesPerVoxel", "10000000", "-previewType", "face_sampling")
        summary = pf.read_klmesh(self.path(out_name))
        meshes = [chs for _b, chs in pf.pieces(summary, 1)]
        ours = set()
        used = set()
        triangles = 0
        for chs in meshes:
            pos = triples(floats(chs[0]))
            ours.update(pos)
            for t in triples(ints(chs[1])):
                used.update(pos[i] for i in t)
                triangles += 1
        p = subprocess.run(["assimp", "export", self.path(name), self.path("a.obj"), "-f", "objnomtl"],
                           capture_output=True, timeout=120)
        if p.returncode != 0:
            # Shown in the test report: a model that the oracle cannot read is not compared.
            self.skipTest("assimp cannot read %s: %s" % (name, p.stdout.decode(errors="replace")[-200:]))
        theirs = np.array(sorted(set(obj_positions(self.path("a.obj")))), dtype=np.float64).reshape(-1, 3)
        # assimp's faces as fans: polygons of n corners give n - 2 triangles; its lines
        # and points give none, as ours do.
        with open(self.path("a.obj"), encoding="latin-1") as f:
            theirs_triangles = sum(max(len(w) - 3, 0) for w in (line.split() for line in f) if w and w[0] == "f")
        os.remove(self.path("a.obj"))
        self.assertEqual(triangles, theirs_triangles)
        if not used:
            return
        # assimp writes the vertices its faces, lines and points use; every corner of ours
        # is one of them (assimp's own number parser may be a unit in the last place off).
        mine = np.array(sorted(used), dtype=np.float64)
        for i in range(0, len(mine), 256):
            part = mine[i:i + 256]
            gap = np.abs(part[:, None, :] - theirs[None, :, :]).max(axis=2).min(axis=1)
            self.assertTrue(np.all(gap <= 1e-6 * np.maximum(1.0, np.abs(part).max(axis=1))), name)
        if name not in ("testline.obj", "testpoints.obj", "testmixed.obj", "point_cloud.obj"):
            np.testing.assert_allclose(mine.min(axis=0), theirs.min(axis=0), rtol=1e-6, err_msg=name)
            np.testing.assert_allclose(mine.max(axis=0), theirs.max(axis=0), rtol=1e-6, err_msg=name)

if __name__ == "__main__":
    unittest.main()
