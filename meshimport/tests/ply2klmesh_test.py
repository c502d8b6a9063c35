"""ply2klmesh end to end: PLY files in, .klmesh files read back by the independent reader."""

import collections
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ply_fixtures as pf  # noqa: E402


def random_mesh(seed, vertex_count=300, face_count=900):
    rnd = random.Random(seed)
    vertices = [(pf.f32(rnd.uniform(-5, 5)), pf.f32(rnd.uniform(-1, 8)), pf.f32(rnd.uniform(-3, 3)))
                for _ in range(vertex_count)]
    colours = [(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for _ in range(vertex_count)]
    faces = []
    for _ in range(face_count):
        n = rnd.choice((3, 3, 3, 4, 4, 5, 7))
        faces.append(rnd.sample(range(vertex_count), n))
    return vertices, colours, faces


def expected_triangles(vertices, colours, faces):
    out = collections.Counter()
    for poly in faces:
        for tri, bits in pf.fan(poly):
            corners = tuple(tuple(vertices[i]) for i in tri)
            cols = tuple(tuple(pf.f32(c / 255.0) for c in colours[i]) for i in tri) if colours else None
            out[(corners, cols, bits)] += 1
    return out


class Converter(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ply2klmesh_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, name, data):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def convert(self, *args, cwd=None, expect=0):
        rc, out = pf.run(args, cwd=cwd or self.dir)
        self.assertEqual(rc, expect, out)
        return out

    def check_pieces(self, summary, limit):
        """Every piece holds at most `limit` triangles and its box holds its points."""
        triangles = collections.Counter()
        for box, chs in pf.pieces(summary):
            self.assertLessEqual(chs[1].count, limit)
            self.assertGreater(chs[1].count, 0)
            for corners, colours, bits in pf.piece_triangles(chs):
                for p in corners:
                    for a in range(3):
                        self.assertLessEqual(box[a], p[a])
                        self.assertGreaterEqual(box[a + 3], p[a])
                triangles[(corners, colours, bits)] += 1
        return triangles

    def test_encodings_give_identical_files_with_the_input_triangles(self):
        vertices, colours, faces = random_mesh(7)
        elements = pf.mesh_elements(vertices, faces, colours)
        # Elements the reader does not use, before and between the ones it does, and
        # comments inside a property list must not change anything.
        elements.insert(0, ("material", [("float", "ambient"), ("list", "uchar", "float", "params")],
                            [[0.5, [1.0, 2.0]], [0.25, []]]))
        elements[1][1].append(("double", "nx"))
        elements[1] = (elements[1][0], elements[1][1], [r + [0.125] for r in elements[1][2]])
        elements.insert(2, ("edge", [("int", "vertex1"), ("int", "vertex2")], [[0, 1], [1, 2], [2, 3]]))
        blobs = {}
        for enc in pf.ENCODINGS:
            self.write(os.path.join(enc, "mesh.ply"), pf.ply_bytes(enc, elements, ("comment made by a test",),
                                                                   property_comments=True))
            self.convert("mesh.ply", "-facesPerVoxel", "100", cwd=self.path(enc))
            with open(self.path(enc, "mesh.klmesh"), "rb") as f:
                blobs[enc] = f.read()
        self.assertEqual(blobs["ascii"], blobs["binary_little_endian"])
        self.assertEqual(blobs["ascii"], blobs["binary_big_endian"])

        summary = pf.kf.validate(blobs["ascii"])
        self.assertEqual(len(summary["frames"]), 1)
        got = self.check_pieces(summary, 100)
        self.assertEqual(got, expected_triangles(vertices, colours, faces))
        # The preview is the frame's last voxel.
        last = summary["voxels"][-1]
        self.assertEqual(last[1], 2)
        preview = pf.channel_map(last[3])
        self.assertLessEqual(preview[1].count, 9973)
        self.assertIn(b"Exporter command line: ", preview[39].data)

    def test_element_order_does_not_change_the_output(self):
        # The format lets elements come in any order: faces stored before the vertices, with
        # another element before, between or after them, give the file of the usual order.
        vertices, colours, faces = random_mesh(5, 30, 40)
        usual = pf.mesh_elements(vertices, faces, colours)
        edge = ("edge", [("int", "vertex1"), ("int", "vertex2")], [[0, 1], [1, 2]])
        orders = {"usual": usual,
                  "faces first": [usual[1], usual[0]],
                  "faces, edge, vertices": [usual[1], edge, usual[0]],
                  "edge, faces, vertices, edge": [edge, usual[1], usual[0], edge]}
        for enc in pf.ENCODINGS:
            blobs = {}
            for label, elements in orders.items():
                self.write("o.ply", pf.ply_bytes(enc, elements))
                self.convert("o.ply", "-facesPerVoxel", "16")
                with open(self.path("o.klmesh"), "rb") as f:
                    blobs[label] = f.read()
            for label in orders:
                self.assertEqual(blobs[label], blobs["usual"], (enc, label))

    def test_index_and_count_types_and_the_vertex_index_name(self):
        vertices, _colours, faces = random_mesh(11, 40, 60)
        reference = None
        for count_type, index_type, name in (("uchar", "int", "vertex_indices"), ("int", "uint", "vertex_index"),
                                             ("ushort", "short", "vertex_indices"), ("uint8", "int32", "vertex_index")):
            self.write("m.ply", pf.ply_bytes("binary_little_endian",
                                             pf.mesh_elements(vertices, faces, None, index_type, count_type, name)))
            self.convert("m.ply")
            got = self.check_pieces(pf.read_klmesh(self.path("m.klmesh")), 10000)
            self.assertEqual(got, expected_triangles(vertices, None, faces), (count_type, index_type, name))
            reference = reference or got

    def test_coordinates_of_other_types_are_converted(self):
        rows = [[1, 2.5, -3], [4, 5.0, 6], [-7, 8.25, 9]]
        elements = [("vertex", [("short", "x"), ("double", "y"), ("int", "z")], rows),
                    ("face", [("list", "uchar", "int", "vertex_indices")], [[[0, 1, 2]]])]
        for enc in pf.ENCODINGS:
            self.write("t.ply", pf.ply_bytes(enc, elements))
            self.convert("t.ply")
            (_box, chs), = pf.pieces(pf.read_klmesh(self.path("t.klmesh")))
            self.assertEqual(pf.piece_triangles(chs)[0][0], tuple(tuple(float(c) for c in r) for r in rows), enc)

    def test_several_pieces_of_a_large_mesh(self):
        vertices, colours, faces = random_mesh(3, 3000, 12000)
        self.write("big.ply", pf.ply_bytes("binary_big_endian", pf.mesh_elements(vertices, faces, colours)))
        self.convert("big.ply", "-facesPerVoxel", "500", "-previewFaces", "300")
        summary = pf.read_klmesh(self.path("big.klmesh"))
        self.assertGreater(len(pf.pieces(summary)), 20)
        self.assertEqual(self.check_pieces(summary, 500), expected_triangles(vertices, colours, faces))
        preview = pf.channel_map(summary["voxels"][-1][3])
        self.assertEqual(preview[1].count, 300)

    def test_a_pattern_converts_several_files(self):
        meshes = {}
        for k, name in enumerate(("b", "a", "c")):
            vertices, _c, faces = random_mesh(20 + k, 30, 40)
            meshes[name] = expected_triangles(vertices, None, faces)
            self.write(name + ".ply", pf.ply_bytes("ascii", pf.mesh_elements(vertices, faces)))
        out = self.convert("*.ply", "all.klmesh")
        self.assertEqual(out.count("Converting file"), 1)
        self.assertEqual(out.count("Appending file"), 2)
        summary = pf.read_klmesh(self.path("all.klmesh"))
        self.assertEqual(len(summary["frames"]), 3)
        for frame, name in enumerate(("a", "b", "c")):
            got = collections.Counter()
            for f, flags, _box, chs in summary["voxels"]:
                if f == frame and flags == 1:
                    got.update(pf.piece_triangles(pf.channel_map(chs)))
            self.assertEqual(got, meshes[name], name)

        self.convert("?.ply")
        for name in ("a", "b", "c"):
            got = self.check_pieces(pf.read_klmesh(self.path(name + ".klmesh")), 10000)
            self.assertEqual(got, meshes[name])

        listing = self.convert("all.klmesh", "-info")
        self.assertIn("Number of frames: 3", listing)
        self.assertIn("  Frame 2\n", listing)
        listing = self.convert("a.klmesh", "-info")
        total = sum(meshes["a"].values())
        self.assertIn("  Total number of triangles: %d\n" % total, listing)
        self.assertIn("  Channels:\n    Vertices\n    Faces\n", listing)
        self.assertIn("  Exporter command line: ", listing)
        self.assertIn("Bounding box: [", listing)
        self.assertIn("Shader sets: 1 ('default')", listing)
        # A frame that the file does not have.
        out = self.convert("all.klmesh", "-info", "-frame", "3", expect=253)
        self.assertIn("Frame 3 is out of range: the input has the frames 0 to 2", out)
        # A frame past an int's range is out of range too: neither listed nor converted as
        # whatever frame its conversion to a whole number gives.
        for frame in ("2147483648", "3.4e38"):
            with self.subTest(frame=frame):
                out = self.convert("all.klmesh", "-info", "-frame", frame, expect=253)
                self.assertIn("Frame %g is out of range: the input has the frames 0 to 2" % float(frame), out)
                self.assertNotIn("Number of voxels", out)
                before = sorted(os.listdir(self.dir))
                out = self.convert("a.ply", "one.klmesh", "-frame", frame, expect=251)
                self.assertIn("Frame %g is out of range: the input has the frames 0 to 0" % float(frame), out)
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_an_input_passed_over_still_turns_append_on(self):
        vertices, _c, faces = random_mesh(7, 30, 40)
        self.write("m1.ply", pf.ply_bytes("ascii", pf.mesh_elements(vertices, faces)))
        self.write("m0.txt", b"not a mesh\n")
        self.convert("m1.ply", "out.klmesh")
        self.assertEqual(len(pf.read_klmesh(self.path("out.klmesh"))["frames"]), 1)
        # m0.txt comes first and is passed over; m1.ply is then appended to out.klmesh.
        out = self.convert("m*", "out.klmesh")
        self.assertEqual(out.count("Converting file"), 0)
        self.assertEqual(out.count("Appending file"), 1)
        self.assertEqual(len(pf.read_klmesh(self.path("out.klmesh"))["frames"]), 2)
        # Appending to an output that is not there yet starts it.
        self.convert("m*", "new.klmesh")
        self.assertEqual(len(pf.read_klmesh(self.path("new.klmesh"))["frames"]), 1)

    def test_bad_input_fails_cleanly(self):
        good = pf.ply_bytes("binary_little_endian", pf.mesh_elements([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)],
                                                                     [[0, 1, 2], [1, 3, 2]]))
        body = good.index(b"end_header\n") + len(b"end_header\n")
        quad = pf.ply_bytes("binary_little_endian", pf.mesh_elements([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)],
                                                                     [[0, 1, 3, 2], [1, 3, 2]]))
        ascii_good = pf.ply_bytes("ascii", pf.mesh_elements([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]]))

        def face_file(corners, index_type="int", count_type="uchar"):
            return pf.ply_bytes("binary_little_endian",
                                pf.mesh_elements([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [corners], None, index_type,
                                                 count_type))

        cases = [
            # A body too short for its counts is refused before anything is read; one
            # that runs out later ends at the first value that is missing.
            ("vertices cut short", good[:body + 20], "claims 4 records, more than the 20 bytes"),
            ("faces cut short", good[:-3], "claims 2 records"),
            ("faces cut inside a list", quad[:-4], "Unexpected end of data"),
            ("ascii cut short", ascii_good[:-4], "claims 3 items"),
            ("ascii ends early", ascii_good.replace(b"\n3 0 1 2\n", b"\n3 0 1 2\n" + b" " * 8).replace(
                b"element face 1", b"element face 2"), "Unexpected end of data"),
            ("absurd vertex count", good.replace(b"element vertex 4", b"element vertex 2000000000"), "claims"),
            ("absurd face count", good.replace(b"element face 2", b"element face 900000000"), "claims"),
            ("absurd list count", face_file([0, 1, 2], "int", "uint")[:-16] + struct.pack("<I", 4000000000),
             "claims"),
            ("index out of range", face_file([0, 1, 3]), "uses vertex 3"),
            ("negative index", face_file([0, -1, 2]), "uses vertex -1"),
            ("huge unsigned index", face_file([0, 1, 4294967295], "uint"), "uses vertex 4294967295"),
            ("two corners", face_file([0, 1]) + bytes(64), "at least 3"),
            ("version 1.1", good.replace(b" 1.0\n", b" 1.1\n", 1), "version"),
            ("comment before format", good.replace(b"ply\n", b"ply\ncomment x\n", 1), "format"),
            ("not a ply", b"solid cube\nfacet normal 0 0 1\n", "does not start"),
            ("empty", b"", "does not start"),
            ("header only", good[:body - 11], "ends inside the header"),
            ("garbage value", ascii_good.replace(b"1.0 0.0 0.0", b"1.0 x 0.0"), "\"x\" is not a number"),
            ("no face element", b"ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n1\n",
             "no \"face\" element"),
            ("float indices", ascii_good.replace(b"uchar int", b"uchar float"), "does not hold integers"),
            ("unknown format", good.replace(b"binary_little_endian", b"binary_middle_endian"), "data format"),
            # Parts that disagree: these once converted, the missing coordinate as zeros and
            # one of the two lists taken.
            ("no y", ascii_good.replace(b"property float y\n", b"").replace(b"0.0 1.0 0.0", b"0.0 0.0"),
             'The "vertex" element has no "y" property'),
            ("x twice", ascii_good.replace(b"property float y\n", b"property float x\nproperty float y\n")
             .replace(b" 0.0\n", b" 0.0 0.0\n"), 'The "vertex" element has 2 "x" properties'),
            ("two vertex elements", ascii_good.replace(b"element face", b"element vertex 0\nproperty float x\n"
                                                                        b"element face"),
             'The file has two "vertex" elements'),
            ("two face elements", ascii_good.replace(b"end_header", b"element face 0\n"
                                                                    b"property list uchar int vertex_indices\nend_header"),
             'The file has two "face" elements'),
        ]
        for label, data, message in cases:
            with self.subTest(label):
                self.write("bad.ply", data)
                if os.path.exists(self.path("bad.klmesh")):
                    os.remove(self.path("bad.klmesh"))
                out = self.convert("bad.ply", expect=253)
                self.assertIn('error: "bad.ply": Wrong .ply format', out)
                self.assertIn(message, out)
                self.assertFalse(os.path.exists(self.path("bad.klmesh")), label)

    def test_command_line_errors(self):
        self.write("m.ply", pf.ply_bytes("ascii", pf.mesh_elements([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]])))
        cases = [
            (["m.ply", "-facesPerVoxel"], 64, "Number of faces expected after -facesPerVoxel.\n"),
            (["m.ply", "-facesPerVoxel", "abc"], 64, "Integer number expected for number of faces per voxel.\n"),
            (["m.ply", "-facesPerVoxel", "0"], 64, "Faces per voxel must be a positive number.\n"),
            (["m.ply", "-padding", "11"], 64, "Frame padding must be a number between 1 and 10.\n"),
            (["m.ply", "-fps", "0"], 64, "Frames per second must be a positive number.\n"),
            (["m.ply", "-previewType", "best"], 64, "Invalid preview type (expected clustering/edge_collapse/combined/face_sampling)\n"),
            (["m.ply", "-klsceneFrames", "5"], 64, "Expecting frameStart-frameEnd\n"),
            (["m.ply", "x.klmesh", "c"], 64, "Unrecognized argument \"c\"\n"),
            ([], 64, "Usage:\n  ply2klmesh <inputFile> [<outputFile>] [options]\n"),
            (["nothing*.ply"], 246, "No files match \"nothing*.ply\"\n"),
            (["m.ply", "m.ply"], 254, "is one of the input files"),
            (["m.obj"], 2, "Error in vertex definition at line 1"),
            (["s.klscene"], 252, "Node name in node specified! Use -klsceneList to get the available Nodes list. "
                                 "Then use -klsceneNodeName to set the desired Node name.\n"),
            # A node of that name is not in the file (it holds a Mesh, not a Node).
            (["s.klscene", "-klsceneNodeName", "n"], 253, "Requested Node 'n' not found!"),
        ]
        self.write("m.obj", b"v 0 0\n")
        self.write("s.klscene", b"Mesh n {}\n")
        for args, code, message in cases:
            with self.subTest(" ".join(args)):
                out = self.convert(*args, expect=code)
                self.assertIn(message, out)
                # A refused command line prints no banner (nothing on standard output); a run
                # that fails on its inputs is headed by it.
                banner = "Converter of .ply .obj .bin .geo .abc and .klscene files to .klmesh files\nBuild from "
                if code == 64:
                    self.assertNotIn(banner, out)
                else:
                    self.assertTrue(out.startswith(banner), out)
        with open(self.path("m.ply"), "rb") as f:
            self.assertTrue(f.read().startswith(b"ply\n"))
        # Flags take any letter case but two of them; -flipYZ then -flipXPosZ warns once.
        out = self.convert("m.ply", "-FPS", "30", "-flipYZ", "-flipXPosZ", "-flipXPosZ")
        self.assertEqual(out.count("axis flip options are self-exclusive"), 1)
        self.convert("m.ply", "out.klmesh", "-mergevoxels", expect=64)

    def test_inputs_of_no_known_kind_are_named_and_alone_are_not_a_success(self):
        self.write("m.ply", pf.ply_bytes("ascii", pf.mesh_elements([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]])))
        self.write("model.stl", b"solid x\nendsolid x\n")
        os.mkdir(self.path("folder"))
        for args, code, messages in (
                (["model.stl"], 246, ['"model.stl" is passed over: the converter does not read files of its kind',
                                      'No file that the converter reads matches "model.stl"']),
                (["folder"], 246, ['"folder" is passed over: it is a folder']),
                # Beside an input that converts, a passed-over one is named and the run succeeds.
                (["*", "all.klmesh"], 0, ['"model.stl" is passed over', '"folder" is passed over'])):
            with self.subTest(" ".join(args)):
                out = self.convert(*args, expect=code)
                for message in messages:
                    self.assertIn(message, out)
        self.assertFalse(os.path.exists(self.path("model.klmesh")))
        self.assertTrue(os.path.exists(self.path("all.klmesh")))

    def test_material_names_of_an_obj_pattern(self):
        # Only lines whose first word is the keyword count (blanks may stand before it, as
        # assimp reads them), each name once; CR LF and a last line without a line end are
        # lines too, and a name is the rest of its line.
        self.write("model.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
        self.write("model.mtl", b"newmtl a\nnewmtl b\n  newmtl c\nnewmtlx d\r\nnewmtl a\nnewmtl \nnewmtl Red \\\nPaint\nnewmtl e")
        out = self.convert("model.obj")
        self.assertIn('File "model.mtl" successfully parsed. 5 material names found.\n', out)
        os.remove(self.path("model.mtl"))
        out = self.convert("model.obj")
        self.assertIn('File "model.mtl" wasn\'t found.\n', out)

    def test_a_klmesh_input_is_not_overwritten_by_its_own_output(self):
        self.write("m.ply", pf.ply_bytes("ascii", pf.mesh_elements([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]])))
        self.convert("m.ply")
        with open(self.path("m.klmesh"), "rb") as f:
            before = f.read()
        out = self.convert("m.klmesh", expect=254)
        self.assertIn("is one of the input files", out)
        self.convert("m.klmesh", "copy.klmesh")
        with open(self.path("m.klmesh"), "rb") as f:
            self.assertEqual(f.read(), before)
        pf.read_klmesh(self.path("copy.klmesh"))


ASSIMP_MODELS = "/usr/share/assimp/models/PLY"


def read_ascii_ply(path):
    """Vertex positions and polygons of an ascii PLY as assimp writes it (every value of
    a vertex on one line, every face on one line)."""
    with open(path) as f:
        lines = f.read().splitlines()
    end = lines.index("end_header")
    counts, vprops, element = {}, [], None
    for line in lines[:end]:
        w = line.split()
        if w[0] == "element":
            element = w[1]
            counts[element] = int(w[2])
        elif w[0] == "property" and element == "vertex":
            vprops.append(w[-1])
    rows = lines[end + 1:]
    vertices = []
    for line in rows[:counts.get("vertex", 0)]:
        values = dict(zip(vprops, line.split()))
        vertices.append(tuple(pf.f32(float(values[a])) for a in "xyz"))
    faces = []
    for line in rows[counts.get("vertex", 0):counts.get("vertex", 0) + counts.get("face", 0)]:
        w = [int(x) for x in line.split()]
        faces.append(w[1:1 + w[0]])
    return vertices, faces


class Snapper:
    """Finds, for a position of ours, the oracle's position within a float's rounding:
    assimp parses ascii numbers with a fast conversion that can be off in the sixth digit."""

    def __init__(self, points):
        self.cells = collections.defaultdict(list)
        for p in set(points):
            self.cells[self.cell(p)].append(p)

    @staticmethod
    def cell(p):
        return tuple(int(round(c * 1000.0)) for c in p)

    def snap(self, p):
        cx, cy, cz = self.cell(p)
        best, distance = p, None
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for dz in (-1, 0, 1):
                    for q in self.cells.get((cx + dx, cy + dy, cz + dz), ()):
                        d = max(abs(a - b) for a, b in zip(p, q))
                        if d <= 1e-5 * max(1.0, *map(abs, q)) and (distance is None or d < distance):
                            best, distance = q, d
        return best


@unittest.skipUnless(os.path.isdir(ASSIMP_MODELS) and shutil.which("assimp"), "assimp-testmodels and assimp-utils")
class AssimpModels(unittest.TestCase):
    """PLY files that nobody here wrote, read by assimp as the oracle."""

    def test_models(self):
        tmp = tempfile.mkdtemp(prefix="ply2klmesh_assimp_")
        try:
            names = sorted(n for n in os.listdir(ASSIMP_MODELS) if n.endswith(".ply"))
            self.assertGreaterEqual(len(names), 5)
            names.append("../invalid/empty.ply")
            for name in names:
                with self.subTest(name):
                    src = os.path.join(ASSIMP_MODELS, name)
                    local = os.path.join(tmp, os.path.basename(name))
                    shutil.copy(src, local)
                    oracle = os.path.join(tmp, "oracle.ply")
                    a = subprocess.run(["assimp", "export", src, oracle, "-fply"], capture_output=True)
                    rc, out = pf.run([os.path.basename(name)], cwd=tmp)
                    self.assertGreaterEqual(rc, 0, out)  # never a crash
                    vertices, polygons = read_ascii_ply(oracle) if a.returncode == 0 else ([], [])
                    if not polygons:
                        # Point clouds and broken files: a clear error and a non-zero exit.
                        self.assertNotEqual(rc, 0, out)
                        self.assertIn("error: ", out)
                        os.path.exists(oracle) and os.remove(oracle)
                        continue
                    self.assertEqual(rc, 0, out)
                    want = collections.Counter()
                    for poly in polygons:
                        for tri, _bits in pf.fan(list(poly)):
                            want[tuple(vertices[i] for i in tri)] += 1
                    summary = pf.read_klmesh(os.path.splitext(local)[0] + ".klmesh")
                    got = collections.Counter()
                    snapper = Snapper(vertices)
                    lo, hi = [1e30] * 3, [-1e30] * 3
                    for box, chs in pf.pieces(summary):
                        for corners, _c, _b in pf.piece_triangles(chs):
                            got[tuple(snapper.snap(p) for p in corners)] += 1
                        lo = [min(a, b) for a, b in zip(lo, box[:3])]
                        hi = [max(a, b) for a, b in zip(hi, box[3:])]
                    self.assertEqual(sum(got.values()), sum(len(p) - 2 for p in polygons))
                    self.assertEqual(got, want)
                    # The boxes against assimp's own summary of the file.
                    info = subprocess.run(["assimp", "info", src], capture_output=True, text=True).stdout
                    for line in info.splitlines():
                        if line.startswith(("Minimum point", "Maximum point")):
                            values = [float(x) for x in line.split("(")[1].rstrip(")").split()]
                            mine = lo if line.startswith("Minimum") else hi
                            for v, m in zip(values, mine):
                                self.assertAlmostEqual(v, m, delta=1e-5 * max(1.0, abs(v)))
                    os.remove(oracle)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
