"""ply2klmesh on JSON and binary-JSON geometry documents: one document written here as JSON
text and as binary JSON (no Debian tool reads either), both converted and read back with the
independent .klmesh reader; then the cases of the walk, the errors and damaged files."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ga_fixtures as ga  # noqa: E402
import ply_fixtures as pf  # noqa: E402

kf = pf.kf
floats, ints, triples, corner_values = pf.floats, pf.ints, pf.triples, pf.corner_values
Uniform = ga.Uniform

POINTS = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 0.5), (3, 0, 0), (3, 1, 0.25), (4, 0.5, 0)]
POLYGONS = [[0, 1, 2, 3], [1, 4, 2], [4, 5, 6, 2], [5, 7, 6], [7, 6]]
CORNERS = sum(len(p) for p in POLYGONS)


def full_document(uniform=None):
    """Every layout, owner and group form the readers know of."""
    n = len(POINTS)
    # Positions as hpoint with w = 2, paged with a constant w (packing [3, 1]).
    p = [(x / 2.0, y / 2.0, z / 2.0, 2.0) for x, y, z in POINTS]
    point_attrs = [
        ga.attribute("P", p, size=4, type_name="hpoint", layout="pages", pagesize=4, packing=[3, 1],
                     constant=[[False, False], [True, True]], uniform=uniform and "f32"),
        ga.attribute("v", [(24.0 * i, -12.0, 6.0) for i in range(n)], type_name="vector", layout="arrays",
                     storage="fpreal64", uniform=uniform and "f64"),
        ga.attribute("Cd", [(i / 8.0, 0.5, 0.25) for i in range(4)] + [(0.75, 0.75, 0.75)] * 4, type_name="color",
                     layout="pages", pagesize=4, packing=[2, 1], constant=[[False, True], [True, True]],
                     uniform=uniform and "f16"),
        ga.attribute("w2", [(1.0, 2.0)] * n, size=2),
    ]
    vertex_attrs = [
        ga.attribute("N", [(float(k % 3), 1.0, 0.0) for k in range(CORNERS)], type_name="normal",
                     uniform=uniform and "f32"),
        ga.attribute("uv", [(0.5 * k, 0.25, 1.0) for k in range(CORNERS)], layout="pages", pagesize=5,
                     uniform=uniform and "f32"),
    ]
    prim_attrs = [ga.attribute("mix", [(1.0, 2.0, 3.0)] * len(POLYGONS))]
    point_groups = [("pg", ("ordered", Uniform("i32", [3, 1]) if uniform else [3, 1])),
                    ("pg2", ("i8", Uniform("i8", [0, 0, 0, 0, 0, 1, 1, 0]) if uniform else [0, 0, 0, 0, 0, 1, 1, 0]))]
    prim_groups = [("red", ("boolRLE", [1, 1, 1, 0, 1, 1])), ("blue", ("ordered", [1, 3]))]
    return ga.document(POINTS, POLYGONS, point_attrs, vertex_attrs, prim_attrs, point_groups, prim_groups,
                       uniform_topology=bool(uniform))


def comparable(summary):
    return [(flags, box, [(c.id, c.dep, c.flags, c.count, c.data) for c in chs if c.id != 39])
            for _f, flags, box, chs in summary["voxels"]]


class GAConverter(pf.ConverterTest):
    prefix = "ga2klmesh_"

    def convert_doc(self, doc, *args, binary=False, expect=0, name=None):
        name = name or ("d.bgeo" if binary else "d.geo")
        self.write(name, ga.binary(doc) if binary else ga.json_text(doc))
        return self.convert(name, "-facesPerVoxel", "1000000", *args, expect=expect)

    def summary(self, name):
        return pf.read_klmesh(self.path(name))

    @staticmethod
    def context(binary):
        return "KUtils::BGA::GASimpleInterface::readFile" if binary else "KUtils::GA::GASimpleInterface::readFile"

    def mesh(self, name):
        (chs,) = [c for _b, c in pf.pieces(self.summary(name), 1)]
        return chs

    def sets(self, name):
        preview = pf.channel_map(self.summary(name)["voxels"][-1][3])
        return kf.read_mesh_sets(preview[8].data)

    def test_one_document_as_json_and_binary(self):
        outputs = []
        for name, data in (("a.geo", ga.json_text(full_document())), ("b.bgeo", ga.binary(full_document("on"))),
                           ("c.bgeo", ga.binary(full_document(), string_table=False))):
            with self.subTest(name):
                self.write(name, data)
                out = self.convert(name, "-facesPerVoxel", "1000000", "-materialIDs", "-particleWidthMultiplier",
                                   "0.5", "-fps", "12")
                lines = [l for l in out.splitlines() if l.startswith(("Found", "Mixed", "Skipping"))]
                self.assertEqual(lines, ["Found Color Channel: Cd", "Found UVW Channel: uv",
                                         "Mixed attribute types! Skipping Channel: mix"])
                outputs.append(comparable(self.summary(name[0] + ".klmesh")))
        self.assertEqual(outputs[0], outputs[1])
        self.assertEqual(outputs[0], outputs[2])

        chs = self.mesh("a.klmesh")
        pts = [tuple(ga.f32(x) for x in p) for p in POINTS]
        tris = [t for poly in POLYGONS for t in ga.fan(poly)]
        self.assertEqual(corner_values(chs, 0), [tuple(pts[i] for i in t) for t in tris])
        self.assertEqual(sorted(chs), [0, 1, 4, 5, 6, 7, 1001, 1002, 2001, 2002])
        # Vertex data follow the corners: corner k of the polygons is value k.
        corner_tris = []
        k = 0
        for poly in POLYGONS:
            corner_tris += ga.fan(list(range(k, k + len(poly))))
            k += len(poly)
        self.assertEqual(corner_values(chs, 4, 5), [tuple((float(j % 3), 1.0, 0.0) for j in t) for t in corner_tris])
        self.assertEqual(corner_values(chs, 1001, 2001), [tuple((0.5 * j, 0.25, 1.0) for j in t) for t in corner_tris])
        # Constant sub-tuples hold one value for the page: the writer chose such values.
        cd = [(i / 8.0, 0.5, 0.25) for i in range(4)] + [(0.75, 0.75, 0.75)] * 4
        self.assertEqual(corner_values(chs, 1002, 2002), [tuple(cd[i] for i in t) for t in tris])
        velocity = [(ga.f32(24.0 * i / 12), -1.0, 0.5) for i in range(8)]
        self.assertEqual(corner_values(chs, 7), [tuple(velocity[i] for i in t) for t in tris])
        # Groups in document order: pg 0, pg2 1, red 2, blue 3, the default 4 (the last
        # polygon has two corners: no triangle, but it counts).
        self.assertEqual([r[2] for r in triples(ints(chs[6]))], [2, 2, 3, 2, 2, 3])
        self.assertEqual(self.sets("a.klmesh"),
                         ([b"uv"], [b"Cd"], [b"pg", b"pg2", b"red", b"blue", b"kl_default_material"]))
        # Points 3 and 1, then 5 and 6 as particles, with their colours and per-frame velocities.
        (part,) = [c for _b, c in pf.pieces(self.summary("a.klmesh"), 16)]
        order = [1, 3, 5, 6]
        self.assertEqual(triples(floats(part[30])), [pts[i] for i in order])
        self.assertEqual(floats(part[31]), (0.5,) * 4)
        self.assertEqual(triples(floats(part[32])), [(ga.f32(24.0 * i / 12), -1.0, 0.5) for i in order])
        self.assertEqual(triples(floats(part[33])), [cd[i] for i in order])
        self.assertEqual(ints(part[35]), (0, 0, 1, 1))

    def test_walk_cases(self):
        square = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
        polys = [[0, 1, 2, 3], [0, 2, 1]]

        def doc(**kw):
            attrs = kw.pop("point_attrs", [ga.attribute("P", square)])
            return ga.document(square, polys, point_attrs=attrs, **kw)

        for binary in (False, True):
            name = "d.bgeo" if binary else "d.geo"
            out_name = "d.klmesh"
            with self.subTest(binary=binary):
                # No groups: every triangle has the default material 0.
                self.convert_doc(doc(), "-materialIDs", binary=binary)
                self.assertEqual([r[2] for r in triples(ints(self.mesh(out_name)[6]))], [0, 0, 0])
                self.assertEqual(self.sets(out_name)[2], [b"kl_default_material"])
                sq = [tuple(float(x) for x in p) for p in square]
                self.assertEqual(corner_values(self.mesh(out_name), 0),
                                 [(sq[0], sq[2], sq[1]), (sq[0], sq[3], sq[2]), (sq[0], sq[1], sq[2])])
                # Two groups covering all: no default; without -materialIDs they are passed over.
                groups = [("red", ("ordered", [0])), ("blue", ("i8", [0, 1]))]
                self.convert_doc(doc(prim_groups=groups), "-materialIDs", binary=binary)
                self.assertEqual([r[2] for r in triples(ints(self.mesh(out_name)[6]))], [0, 0, 1])
                self.assertEqual(self.sets(out_name)[2], [b"red", b"blue"])
                self.convert_doc(doc(prim_groups=groups), binary=binary)
                self.assertEqual(self.sets(out_name)[2], [b"kl_default_material"])
                # Attributes ahead of the counts cannot be read: the file is refused rather
                # than converted without them.
                d = doc()
                at = d.index("attributes")
                out = self.convert_doc(d[at:at + 2] + d[:at] + d[at + 2:], binary=binary, expect=2)
                self.assertIn("The point attributes come before the pointcount", out)
                # "uv" is a UVW channel, "uv2" a colour; a vertex colour after a point
                # colour is mixed.
                attrs = [ga.attribute("P", square), ga.attribute("Cd", [(1.0, 0.0, 0.0)] * 4)]
                vertex = [ga.attribute(n, [(0.5, 0.5, 0.5)] * 7) for n in ("uv", "uv2")]
                out = self.convert_doc(doc(point_attrs=attrs, vertex_attrs=vertex), binary=binary)
                # Point attributes come first in the table.
                self.assertIn("Found Color Channel: Cd\nFound UVW Channel: uv\n"
                              "Mixed attribute types! Skipping Channel: uv2\n", out)
                # A velocity before P; the velocity (24, 0, 0) at 24 frames per second.
                attrs = [ga.attribute("v", [(24.0, 0.0, 0.0)] * 4), ga.attribute("P", square)]
                out = self.convert_doc(doc(point_attrs=attrs), binary=binary, expect=2)
                self.assertIn("Error reading .geo file at line 1: v (used as velocity) must use the same attribute "
                              "type as 'P' (position) channel!", out)
                self.convert_doc(doc(point_attrs=attrs[::-1]), binary=binary)
                self.assertEqual(triples(floats(self.mesh(out_name)[7])), [(1.0, 0.0, 0.0)] * 4)
                # Another velocity name: v is a colour then.
                self.convert_doc(doc(point_attrs=attrs), "-velocityAttrName", "w", binary=binary)
                self.assertNotIn(7, self.mesh(out_name))

    def test_point_groups_become_particles(self):
        pts = [(float(i), 0.0, 0.0) for i in range(8)]
        attrs = [ga.attribute("P", pts), ga.attribute("v", [(24.0, 0.0, 0.0)] * 8)]
        groups = [("three", ("ordered", [0, 1, 2])), ("five", ("boolRLE", [3, 0, 5, 1]))]
        for binary in (False, True):
            with self.subTest(binary=binary):
                self.convert_doc(ga.document(pts, [[0, 1, 2]], attrs, point_groups=groups), "-particleWidthMultiplier",
                                 "2", binary=binary)
                (part,) = [c for _b, c in pf.pieces(self.summary("d.klmesh"), 16)]
                self.assertEqual(part[30].count, 8)
                self.assertEqual(floats(part[31]), (2.0,) * 8)
                self.assertEqual(ints(part[35]), (0,) * 3 + (1,) * 5)
                self.assertEqual(triples(floats(part[32])), [(1.0, 0.0, 0.0)] * 8)
                out = self.convert_doc(ga.document(pts, [[0, 1, 2]], attrs, point_groups=[("none", ("i8", [0] * 8))]),
                                       binary=binary, expect=2)
                self.assertIn("Unknown particle group data topology!", out)

    def test_errors(self):
        square = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
        good = ga.document(square, [[0, 1, 2, 3]], [ga.attribute("P", square)])

        def replaced(key, value, doc=good):
            d = list(doc)
            d[d.index(key) + 1] = value
            return d

        cases = [
            ("run type", replaced("primitives", [[["type", "run", "runtype", "Bezier"], []]]),
             "Unsupported prmitive run type: 'Bezier'!"),
            ("primitive type", replaced("primitives", [[["type", "Poly"], []]]), "Unsupported prmitive type: 'Poly'!"),
            ("vertex past pointref", replaced("primitives", [ga.run([[0, 1, 2, 9]])]),
             "Polygon 0 names the vertex 9 of 4"),
            ("no topology", [x for i, x in enumerate(good) if i not in (good.index("topology"),
                                                                        good.index("topology") + 1)],
             "Polygon 0 names the vertex 0 of 0"),
            ("point past the points", replaced("topology", ["pointref", ["indices", [0, 1, 2, 9]]]),
             "Vertex 3 names the point 9 of 4"),
            ("negative count", replaced("pointcount", -1), "The pointcount -1 is not a count"),
            ("tuples short", ga.document(square, [[0, 1, 2]], [ga.attribute("P", square[:3])]),
             "Provided attribute element count doesn't match the actual vlaue!"),
            ("hpoint of three", ga.document(square, [[0, 1, 2]], [ga.attribute("P", square, type_name="hpoint")]),
             "Unexpected data storage-type or airty!"),
            ("unknown group data", ga.document(square, [[0, 1, 2]], [ga.attribute("P", square)],
                                               prim_groups=[("g", ("bits", [1]))]),
             "Unknown unordered primitive group data representation!"),
        ]
        for name, doc, message in cases:
            for binary in (False, True):
                with self.subTest(name, binary=binary):
                    out = self.convert_doc(doc, "-materialIDs", binary=binary, expect=2)
                    self.assertIn(message, out)
                    # In the user's words: no function names.
                    self.assertNotIn("KUtils::", out)
        # JSON that does not parse, and values jsoncpp will not convert.
        text = ga.json_text(good)
        for name, data, message in (("cut", text[:len(text) // 2], "The JSON text does not parse"),
                                    ("count as text", ga.json_text(replaced("pointcount", "four")),
                                     "Value is not convertible to Int64"),
                                    ("deep", "[" * 5000 + "]" * 5000, "Exceeded stackLimit")):
            with self.subTest(name):
                self.write("j.geo", data)
                out = self.convert("j.geo", expect=2)
                self.assertIn('error: "j.geo": Error reading .geo file at line 1: ', out)
                self.assertIn(message, out)
        # The reversed mark goes to this reader and is refused; a binary file cut anywhere
        # is an error with a message.
        self.write("r.bgeo", b"\x7fbJSN" + ga.binary(good)[5:])
        out = self.convert("r.bgeo", expect=2)
        self.assertIn("Error reading .geo file at line 1: Unknown file format", out)
        data = ga.binary(full_document("on"))
        for cut in range(5, len(data), 41):
            with self.subTest(cut=cut):
                self.write("cut.bgeo", data[:cut])
                out = self.convert("cut.bgeo", "-materialIDs", expect=2)
                self.assertIn('error: "cut.bgeo": Error reading .geo file', out)

    def test_damaged_documents(self):
        """A document whose parts disagree with each other is refused with a message naming
        the disagreement, and no output is written: never converted with parts left out."""
        square = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
        polys = [[0, 1, 2, 3], [0, 2, 1]]
        P = ga.attribute("P", square)

        def doc(**kw):
            return ga.document(square, polys, point_attrs=kw.pop("point_attrs", [P]), **kw)

        def replaced(key, value, d=None):
            d = list(d or doc())
            d[d.index(key) + 1] = value
            return d

        def moved_ahead(key, before, d=None):
            d = list(d or doc())
            at = d.index(key)
            pair = d[at:at + 2]
            del d[at:at + 2]
            at = d.index(before)
            return d[:at] + pair + d[at:]

        header = ["type", "run", "runtype", "Poly"]
        paged = dict(layout="pages", pagesize=4)
        # Raw page data, tuples and arrays with one number too many: lists longer than their
        # owner's count and tuple size are as damaged as shorter ones.
        long_raw = ga.attribute("P", square, **paged)
        long_raw[1][-1][-1] = long_raw[1][-1][-1] + [0.0]
        long_tuple = ga.attribute("P", square)
        long_tuple[1][-1][-1][0] = long_tuple[1][-1][-1][0] + [0.0]
        long_array = ga.attribute("P", square, layout="arrays")
        long_array[1][-1][-1][1] = long_array[1][-1][-1][1] + [0.0]
        # A colour attribute without the keys every attribute has: its name, its storage, its
        # values.
        def cd_without(part, key):
            entry = ga.attribute("Cd", [(0.5, 0.5, 0.5)] * 4)
            at = entry[part].index(key)
            del entry[part][at:at + 2]
            return doc(point_attrs=[P, entry])

        no_selection = doc(prim_groups=[("g", ("ordered", [0]))])
        no_selection[-1][0][1] = ["selection", ["defaults", {"value": 0}]]
        no_group_name = doc(prim_groups=[("g", ("ordered", [0]))])
        no_group_name[-1][0][0] = ["label", "g"]
        cases = [
            ("attribute without name", cd_without(0, "name"), "An attribute definition has no name"),
            ("attribute without storage", cd_without(1, "storage"), "Attribute Cd has no storage"),
            ("attribute without values", cd_without(1, "values"), "Attribute Cd has no values"),
            # Storages of attributes that are not read (integers, halves) are skipped; a word
            # that names none is a damaged one.
            ("attribute of an unknown storage",
             doc(point_attrs=[P, ga.attribute("Cd", [(0.5, 0.5, 0.5)] * 4, storage="fpreal33")]),
             'Attribute Cd has the unknown storage "fpreal33"'),
            ("group without selection", no_selection, "Group g has no ordered or unordered selection"),
            ("group without name", no_group_name, "Group entry 0 has no name"),
            ("more primitives stated", replaced("primitivecount", 3),
             "The runs hold 2 polygons of the 3 primitives the document states"),
            ("fewer primitives stated", replaced("primitivecount", 1),
             "The runs hold 2 polygons of the 1 primitives the document states"),
            ("no primitives", replaced("primitives", []), "The runs hold 0 polygons of the 2 primitives"),
            ("more vertices stated", replaced("vertexcount", 8), "The topology lists 7 vertices of the 8"),
            ("topology short", replaced("topology", ["pointref", ["indices", [0, 1, 2, 3, 0, 2]]]),
             "The topology lists 6 vertices of the 7 the document states"),
            ("vertices unused", replaced("vertexcount", 8, replaced(
                "topology", ["pointref", ["indices", [0, 1, 2, 3, 0, 2, 1, 3]]])),
             "The polygons use 7 vertices of the 8 the document states"),
            ("negative point", replaced("topology", ["pointref", ["indices", [0, 1, 2, 3, -1, 2, 1]]]),
             "Vertex 4 names the point -1 of 4"),
            ("no positions", doc(point_attrs=[]), "The document has 4 points and 3 triangles but no positions (P)"),
            ("positions of an unknown storage", doc(point_attrs=[ga.attribute("P", square, storage="int32")]),
             "The positions (P) are of a type, storage or layout that is not read"),
            # The document ends early: its point count remains, without anything else.
            ("cut after the point count", doc()[:doc().index("pointcount") + 2],
             "The document has 4 points and 0 triangles but no positions (P)"),
            ("vertex attributes ahead of their count",
             moved_ahead("attributes", "vertexcount", doc(vertex_attrs=[ga.attribute("N", [(0, 0, 1)] * 7)])),
             "The vertex attributes come before the vertexcount"),
            ("attribute entry no pair", replaced("attributes", ["pointattributes", [P, [["name", "Cd"]]]]),
             "The point attribute 1 is no [definition, values] pair"),
            ("run without polygons", replaced("primitives", [[header, 5]]),
             "Primitive run 0 holds no list of polygons"),
            ("polygon without vertex list", replaced("primitives", [[header, [[[0, 1, 2, 3]], 7]]]),
             "Polygon 1 has no list of vertices"),
            ("key without value", doc() + ["pointgroups"], "The key pointgroups ends the document without a value"),
            ("tuple too long", doc(point_attrs=[long_tuple]), "Attribute P: tuple 0 has 4 of 3 components"),
            ("array too long", doc(point_attrs=[long_array]), "Attribute P: component array 1 has 5 of 4 values"),
            ("raw data too long", doc(point_attrs=[long_raw]), "Attribute P has 13 raw values of the 12 its pages need"),
            ("packing short", doc(point_attrs=[ga.attribute("P", [(x, y) for x, y, _z in square], size=3,
                                                            packing=[2], **paged)]),
             "The packing of attribute P adds up to 2 of its 3 components"),
            ("run-length pair cut", doc(prim_groups=[("g", ("boolRLE", [1, 1, 1]))]),
             "Group g has 3 run-length numbers, not whole pairs of count and value"),
            # Selections name only elements that exist, and flags come one per element.
            ("runs past the polygons", doc(prim_groups=[("g", ("boolRLE", [1, 0, 2, 1]))]),
             "The runs of group g cover 3 of 2 elements"),
            ("member past the polygons", doc(prim_groups=[("g", ("ordered", [0, 2]))]),
             "Group g names the element 2 of 2"),
            ("negative member", doc(prim_groups=[("g", ("ordered", [-1, 1]))]), "Group g names the element -1 of 2"),
            ("flags short", doc(prim_groups=[("g", ("i8", [1]))]), "Group g has 1 flags for 2 elements"),
            ("point flags long", doc(point_groups=[("p", ("i8", [1, 1, 0, 0, 1]))]),
             "Group p has 5 flags for 4 elements"),
            ("flags no list", doc(prim_groups=[("g", ("i8", 1))]), "Group g has no list of i8 data"),
        ]
        for name, d, message in cases:
            for binary in (False, True):
                with self.subTest(name, binary=binary):
                    if os.path.exists(self.path("d.klmesh")):
                        os.remove(self.path("d.klmesh"))
                    out = self.convert_doc(d, "-materialIDs", binary=binary, expect=2)
                    self.assertIn("Error reading .geo file at line 1: ", out)
                    self.assertNotIn("KUtils::", out)
                    self.assertIn(message, out)
                    self.assertFalse(os.path.exists(self.path("d.klmesh")))
        # The binary form: a reference to a string id that was never defined (here the
        # name "P" of the only attribute) would give an empty name.
        data = ga.binary(doc(), string_table=False)
        name_p = b"\x27\x04name\x27\x01P"
        self.assertEqual(data.count(name_p), 1)
        self.write("d.bgeo", data.replace(name_p, b"\x27\x04name\x26\x63"))
        out = self.convert("d.bgeo", expect=2)
        self.assertIn('error: "d.bgeo": Error reading .geo file at line 1: The string id 99 is used but not defined', out)
        self.assertFalse(os.path.exists(self.path("d.klmesh")))
        # An empty geometry states its counts as 0 and is no damage, but it is no mesh either: it is
        # refused as holding nothing to convert, and nothing is written.
        out = self.convert_doc(ga.document([], [], [ga.attribute("P", [])]), expect=256 - 3)
        self.assertIn("The input holds no faces, hairs or particles", out)
        self.assertNotIn("Error reading", out)


if __name__ == "__main__":
    unittest.main()
