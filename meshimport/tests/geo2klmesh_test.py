"""ply2klmesh on classic geometry files: one mesh written here as ASCII .geo and as binary
.bgeo (no Debian tool reads either), both converted and read back with the independent
.klmesh reader; then the cases of each form, its errors and damaged files."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import geo_fixtures as gf  # noqa: E402
import ply_fixtures as pf  # noqa: E402

kf = pf.kf
Attr = gf.Attr
floats, ints, triples, corner_values = pf.floats, pf.ints, pf.triples, pf.corner_values

POINTS = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 0.5), (3, 0, 0), (3, 1, 0.25), (4, 0.5, 0)]
POLYGONS = [[0, 1, 2, 3], [1, 4, 2], [4, 5, 6, 2], [5, 7, 6]]


def full_mesh(vertex_normals=False):
    """Triangles and quads with every kind of attribute the readers know of."""
    n = len(POINTS)
    corners = [c for poly in POLYGONS for c in poly]
    point_attrs = [
        Attr("v", "vector", 3, [(24.0 * i, -12.0, 6.0) for i in range(n)]),
        Attr("uv", "float", 3, [(0.125 * i, 0.5, 0.0) for i in range(n)]),
        Attr("Cd", "float", 3, [(i / 8.0, 1 - i / 8.0, 0.25) for i in range(n)]),
        Attr("a", "float", 1, [(10.0 + i,) for i in range(n)]),
        Attr("id", "int", 2, [(i, 7) for i in range(n)]),
        Attr("b", "float", 2, [(20.0 + i, 30.0 + i) for i in range(n)]),
        Attr("name", "index", 1, [(i % 2,) for i in range(n)]),
        Attr("w4", "float", 4, [(1.0, 2.0, 3.0, 4.0)] * n),
    ]
    if not vertex_normals:
        point_attrs.insert(0, Attr("N", "vector", 3, [(0.0, 0.0, 1.0 if i % 2 else -1.0) for i in range(n)]))
    vertex_attrs = [Attr("uv2", "float", 3), Attr("c", "float", 1), Attr("vi", "int", 3)]
    if vertex_normals:
        vertex_attrs.append(Attr("N", "vector", 3))
    polygons = []
    k = 0
    for poly in POLYGONS:
        out = []
        for p in poly:
            vals = [(0.5 * k, 0.25 * p, 1.0), (100.0 + k,), (k, k, k)]
            if vertex_normals:
                vals.append((float(k % 3), 1.0, 0.0))
            out.append((p, tuple(vals)))
            k += 1
        polygons.append(out)
    assert k == len(corners)
    return gf.Geo(
        [p + (1.0,) for p in POINTS], polygons, point_attrs, vertex_attrs,
        prim_attrs=[Attr("pa", "float", 1, [(1.5,)] * 4), Attr("pi", "int", 2, [(3, 4)] * 4)],
        detail_attrs=[Attr("dd", "float", 2, [(1.0, 2.0)]), Attr("di", "int", 1, [(9,)])],
        point_groups=[("pg", {0, 2, 5}, None)],
        prim_groups=[("red", {0, 2}, None), ("blue", {1, 3}, None)])


def mesh_triangles():
    out = []
    for poly in POLYGONS:
        out += gf.fan(poly)
    return out


def comparable(summary):
    """Every voxel's channels apart from the converter text, which names the input."""
    return [(flags, box, [(c.id, c.dep, c.flags, c.count, c.data) for c in chs if c.id != 39])
            for _f, flags, box, chs in summary["voxels"]]


class GeoConverter(pf.ConverterTest):
    prefix = "geo2klmesh_"

    def convert_file(self, name, data, *args, expect=0):
        self.write(name, data)
        out = self.convert(name, "-facesPerVoxel", "1000000", *args, expect=expect)
        return out

    def summary(self, name):
        return pf.read_klmesh(self.path(name))

    def voxels(self, name, flags=1):
        return [chs for _b, chs in pf.pieces(self.summary(name), flags)]

    def both(self, geo, *args):
        """Converts the mesh as .geo and as .bgeo; both outputs must hold the same voxels."""
        self.convert_file("m.geo", gf.geo_text(geo), *args)
        self.convert_file("b.bgeo", gf.bgeo_bytes(geo), *args)
        a, b = self.summary("m.klmesh"), self.summary("b.klmesh")
        self.assertEqual(comparable(a), comparable(b))
        return a

    # --- one mesh, two forms -------------------------------------------------------------

    def test_primitive_and_detail_floats_left_out_are_named(self):
        # Only point and vertex attributes become channels: a float attribute of the primitives
        # or of the file is left out with a warning, never without a word; integers stay quiet.
        geo = full_mesh()
        for name, data in (("m.geo", gf.geo_text(geo)), ("b.bgeo", gf.bgeo_bytes(geo))):
            with self.subTest(name):
                out = self.convert_file(name, data)
                self.assertIn('The primitive attribute "pa" is left out', out)
                self.assertIn('The detail attribute "dd" is left out', out)
                self.assertNotIn('"pi" is left out', out)
                self.assertNotIn('"di" is left out', out)

    def test_same_mesh_as_ascii_and_binary(self):
        for vertex_normals in (False, True):
            with self.subTest(vertex_normals=vertex_normals):
                geo = full_mesh(vertex_normals)
                summary = self.both(geo, "-materialIDs")
                (chs,) = [c for _b, c in pf.pieces(summary, 1)]
                p = [tuple(gf.f32(x) for x in pt) for pt in POINTS]
                tris = mesh_triangles()
                self.assertEqual(corner_values(chs, 0), [tuple(p[i] for i in t) for t in tris])
                # Channels: positions, normals, velocities, face info, UV 'uv' (per point) and
                # 'uv2' (per corner), colour sets Cd, a_b (packed) and c (per corner).
                expected = [0, 1, 4, 6, 7, 1001, 1002, 1003, 1004, 1005, 2002, 2005]
                if vertex_normals:
                    expected.append(5)
                self.assertEqual(sorted(chs), sorted(expected))
                velocity = next(a for a in geo.point_attrs if a.name == "v")
                vel = [tuple(gf.f32(x / 24.0) for x in v) for v in velocity.values]
                self.assertEqual(triples(floats(chs[7])), vel)
                self.assertEqual(chs[1001].dep, 1)
                self.assertEqual(chs[1002].dep, 2002)
                self.assertEqual(chs[1005].dep, 2005)
                # Corner values follow the fans: corner k of the file is value k.
                corner_of = []
                k = 0
                for poly in POLYGONS:
                    ks = list(range(k, k + len(poly)))
                    corner_of += gf.fan(ks)
                    k += len(poly)
                pts = [p for poly in POLYGONS for p in poly]
                self.assertEqual(corner_values(chs, 1002, 2002),
                                 [tuple((0.5 * j, 0.25 * pts[j], 1.0) for j in t) for t in corner_of])
                self.assertEqual(corner_values(chs, 1005, 2005),
                                 [tuple((100.0 + j, 0.0, 0.0) for j in t) for t in corner_of])
                self.assertEqual(triples(floats(chs[1004])), [(10.0 + i, 20.0 + i, 30.0 + i) for i in range(8)])
                if vertex_normals:
                    self.assertEqual(chs[4].dep, 5)
                    self.assertEqual(corner_values(chs, 4, 5),
                                     [tuple((float(j % 3), 1.0, 0.0) for j in t) for t in corner_of])
                else:
                    self.assertEqual(chs[4].dep, 1)
                ids = [r[2] for r in triples(ints(chs[6]))]
                self.assertEqual(ids, [0, 0, 1, 0, 0, 1])
                preview = pf.channel_map(summary["voxels"][-1][3])
                uv, colours, shaders = kf.read_mesh_sets(preview[8].data)
                self.assertEqual((uv, colours, shaders),
                                 ([b"uv", b"uv2"], [b"Cd", b"a_b", b"c"], [b"red", b"blue"]))

    def test_split_groups_sorting_and_info(self):
        geo = full_mesh()
        geo.prim_groups = [("zeta", {0, 1}, None), ("alpha", {2}, None)]
        summary = self.both(geo, "-materialIDs_splitGroups")
        meshes = [c for _b, c in pf.pieces(summary, 1)]
        self.assertEqual(len(meshes), 3)
        p = [tuple(gf.f32(x) for x in pt) for pt in POINTS]
        by_group = [[tuple(p[i] for i in t) for t in gf.fan(POLYGONS[0]) + gf.fan(POLYGONS[1])],
                    [tuple(p[i] for i in t) for t in gf.fan(POLYGONS[2])],
                    [tuple(p[i] for i in t) for t in gf.fan(POLYGONS[3])]]
        self.assertEqual([corner_values(c, 0) for c in meshes], by_group)
        self.assertEqual([{r[2] for r in triples(ints(c[6]))} for c in meshes], [{0}, {1}, {2}])
        preview = pf.channel_map(summary["voxels"][-1][3])
        _header, objects = kf.read_object_list(preview[12].data)
        self.assertEqual([(o[0], o[1]) for o in objects], [(0, b"zeta"), (1, b"alpha"), (2, b"unassigned_shader")])
        self.assertEqual([o[2][4:6] for o in objects], [(0, 1), (1, 2), (2, 3)])
        # Sorting renumbers by name.
        self.both(geo, "-materialIDs", "-sortMaterialIDs")
        (chs,) = self.voxels("m.klmesh")
        self.assertEqual([r[2] for r in triples(ints(chs[6]))], [2, 2, 2, 0, 0, 1])
        preview = pf.channel_map(self.summary("m.klmesh")["voxels"][-1][3])
        self.assertEqual(kf.read_mesh_sets(preview[8].data)[2], [b"alpha", b"unassigned_shader", b"zeta"])
        out = self.convert("m.klmesh", "-info")
        self.assertIn("Shader sets: 3 ('alpha', 'unassigned_shader', 'zeta')", out)
        self.assertIn("UV sets: 2 ('uv', 'uv2')", out)
        self.assertIn("Color sets: 3 ('Cd', 'a_b', 'c')", out)

    def test_options_packing_velocity_name_and_no_ids(self):
        geo = full_mesh()
        summary = self.both(geo, "-disableColorSetPacking", "-velocityAttrName", "b", "-fps", "12")
        (chs,) = [c for _b, c in pf.pieces(summary, 1)]
        preview = pf.channel_map(summary["voxels"][-1][3])
        uv, colours, shaders = kf.read_mesh_sets(preview[8].data)
        # b has two components: no velocity, and no colour set either; v is an ordinary
        # three-component colour now.
        self.assertEqual((uv, colours), ([b"uv", b"uv2"], [b"v", b"Cd", b"a", b"c"]))
        self.assertNotIn(7, chs)
        self.assertNotIn(6, chs)

    # --- the ASCII form ----------------------------------------------------------------------

    def geo_case(self, lines, *args, expect=0):
        text = "\n".join(lines) + "\n" if isinstance(lines, list) else lines
        return self.convert_file("c.geo", text, *args, expect=expect)

    def test_ascii_cases(self):
        head = ["PGEOMETRY V5", "NPoints 7 NPrims 2", "NPointGroups 0 NPrimGroups 0",
                "NPointAttrib 0 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0"]
        pts = ["%d %d 0 1" % (i, i % 2) for i in range(7)]
        self.geo_case(head + pts + ["Run 2 Poly", "4 < 0 1 2 3", "3 : 4 5 6"])
        (chs,) = self.voxels("c.klmesh")
        self.assertEqual(triples(ints(chs[1])), [(0, 1, 2), (0, 2, 3), (4, 5, 6)])
        self.assertEqual(sorted(chs), [0, 1])
        # The word after the run's number is not looked at.
        self.geo_case(head + pts + ["Run 2 Polygons", "4 < 0 1 2 3", "3 : 4 5 6"])
        errors = [
            ("five vertices", head + pts + ["Run 2 Poly", "5 < 0 1 2 3 4", "3 : 4 5 6"],
             "at line 13: Unsupported number of polygon vertices"),
            ("no bracket", head + pts + ["Run 2 Poly", "4 0 1 2 3"], "at line 13: Expected '<' or ':'"),
            ("no run", head + pts + ["Walk 2 Poly"], "at line 12: Expected poly run"),
            ("end inside the runs", head + pts + ["Run 2 Poly", "4 < 0 1 2 3"], "Unexpected end of file"),
            # Runs past the header's count would read what follows them as polygons.
            ("run past the count", head + pts + ["Run 3 Poly", "4 < 0 1 2 3", "3 : 4 5 6", "3 : 4 5 6"],
             "at line 12: A run of 3 polygons after 0 passes the 2 primitives of the header"),
            ("second run past the count", head + pts + ["Run 1 Poly", "4 < 0 1 2 3", "Run 2 Poly", "3 : 4 5 6",
                                                        "3 : 4 5 6"],
             "at line 14: A run of 2 polygons after 1 passes the 2 primitives of the header"),
            ("bad magic", ["GEOMETRY V5"] + head[1:], "at line 1: Magic number not found"),
            ("bad counts", head[:1] + ["NPoints x"], "at line 2: Expected NPoints/NPrims"),
            # Counts are decimal: a C reading took 0x7 for seven points.
            ("hexadecimal count", head[:1] + ["NPoints 0x7 NPrims 2"] + head[2:] + pts + ["Run 2 Poly"],
             "at line 2: Expected NPoints/NPrims"),
            ("point index", head + pts + ["Run 2 Poly", "4 < 0 1 2 3", "3 : 4 5 7"],
             "at line 14: Point index 7 is outside the 7 points"),
            ("negative index", head + pts + ["Run 2 Poly", "4 < 0 1 -2 3"], "Point index -2 is outside"),
            ("unknown type", ["PGEOMETRY V5", "NPoints 1 NPrims 0", "NPointGroups 0 NPrimGroups 0",
                              "NPointAttrib 1 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0", "PointAttrib",
                              "Cd 3 colour 0 0 0"], "at line 6: Unknown attribute type"),
            ("no PointAttrib", ["PGEOMETRY V5", "NPoints 1 NPrims 0", "NPointGroups 0 NPrimGroups 0",
                                "NPointAttrib 1 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0", "PointAttrib "],
             "Expected PointAttrib"),
            ("missing parenthesis", ["PGEOMETRY V5", "NPoints 1 NPrims 0", "NPointGroups 0 NPrimGroups 0",
                                     "NPointAttrib 1 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0", "PointAttrib",
                                     "Cd 3 float 0 0 0", "0 0 0 1 1 1 1"], "at line 7: Expected '('"),
            ("missing closing", ["PGEOMETRY V5", "NPoints 1 NPrims 0", "NPointGroups 0 NPrimGroups 0",
                                 "NPointAttrib 1 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0", "PointAttrib",
                                 "Cd 3 float 0 0 0", "0 0 0 1 (1 1 1 1)"], "at line 7: Expected ')'"),
            # A value that does not read as a number was taken as 0 (a line that ends early too).
            ("text coordinate", head + pts[:1] + ["1 abc 0 1"] + pts[2:] + ["Run 2 Poly", "4 < 0 1 2 3", "3 : 4 5 6"],
             'at line 6: A number is expected at "abc 0 1"'),
            ("short point line", head + pts[:1] + ["1 1"] + pts[2:] + ["Run 2 Poly", "4 < 0 1 2 3", "3 : 4 5 6"],
             'at line 6: A number is expected at ""'),
            ("number beyond float", head + pts[:1] + ["1 1e999 0 1"] + pts[2:] + ["Run 2 Poly", "4 < 0 1 2 3"],
             'at line 6: A number is expected at "1e999 0 1"'),
            ("text components", ["PGEOMETRY V5", "NPoints 1 NPrims 0", "NPointGroups 0 NPrimGroups 0",
                                 "NPointAttrib 1 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0", "PointAttrib",
                                 "Cd x float 0 0 0"], 'at line 6: An integer is expected at "x float 0 0 0"'),
            ("absurd components", ["PGEOMETRY V5", "NPoints 1 NPrims 0", "NPointGroups 0 NPrimGroups 0",
                                   "NPointAttrib 1 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0", "PointAttrib",
                                   "Cd 2000000000 float"], "Attribute Cd has 2000000000 components"),
        ]
        for name, lines, message in errors:
            with self.subTest(name):
                # Each case shows that it wrote nothing, whatever the case before did.
                if os.path.exists(self.path("c.klmesh")):
                    os.remove(self.path("c.klmesh"))
                out = self.geo_case(lines, expect=2)
                self.assertIn('error: "c.geo": Error reading .geo file ' + message
                              if message.startswith("at line") else message, out)
                self.assertFalse(os.path.exists(self.path("c.klmesh")))

    def test_ascii_attributes(self):
        def attrs_mesh(point_attrs, vertex_attrs=(), corner_values_=None):
            polys = [[(0, ()), (1, ()), (2, ())]]
            if vertex_attrs:
                polys = [[(i, corner_values_[i]) for i in range(3)]]
            return gf.Geo([(0, 0, 0), (1, 0, 0), (0, 1, 0)], polys, point_attrs, vertex_attrs)

        def sets(name):
            preview = pf.channel_map(self.summary(name)["voxels"][-1][3])
            return kf.read_mesh_sets(preview[8].data)

        ab = [Attr("a", "float", 1, [(1.0,), (2.0,), (3.0,)]), Attr("b", "float", 2, [(4.0, 5.0)] * 3),
              Attr("Cd", "float", 3, [(0.5, 0.5, 0.5)] * 3), Attr("e", "float", 2, [(6.0, 7.0)] * 3)]
        self.geo_case(gf.geo_text(attrs_mesh(ab)))
        self.assertEqual(sets("c.klmesh")[1], [b"a_b", b"Cd", b"e"])
        (chs,) = self.voxels("c.klmesh")
        self.assertEqual(triples(floats(chs[1001])), [(1.0, 4.0, 5.0), (2.0, 4.0, 5.0), (3.0, 4.0, 5.0)])
        self.assertEqual(triples(floats(chs[1003])), [(6.0, 7.0, 0.0)] * 3)
        self.geo_case(gf.geo_text(attrs_mesh(ab)), "-disableColorSetPacking")
        self.assertEqual(sets("c.klmesh")[1], [b"a", b"b", b"Cd", b"e"])
        # uvw and uv2 are UV channels, UV is not (it is a colour set).
        uvs = [Attr(n, "float", 3, [(0.25, 0.5, 0.75)] * 3) for n in ("uvw", "UV", "uv2")]
        self.geo_case(gf.geo_text(attrs_mesh(uvs)))
        self.assertEqual(sets("c.klmesh")[:2], ([b"uvw", b"uv2"], [b"UV"]))
        # v at 24 frames per second; an attribute of 40 components before it.
        big = Attr("big", "float", 40, [tuple(float(i) for i in range(40))] * 3)
        vel = Attr("v", "float", 3, [(24.0, 0.0, 0.0), (48.0, 24.0, 0.0), (0.0, 0.0, -12.0)])
        out = self.geo_case(gf.geo_text(attrs_mesh([big, vel])))
        (chs,) = self.voxels("c.klmesh")
        self.assertEqual(triples(floats(chs[7])), [(1.0, 0.0, 0.0), (2.0, 1.0, 0.0), (0.0, 0.0, -0.5)])
        self.assertNotIn("Found vertex color attribute: big", out)
        # Normals on points and on vertices: the point normals win, with a warning.
        pn = Attr("N", "vector", 3, [(0.0, 0.0, 1.0)] * 3)
        vn = Attr("N", "vector", 3)
        mesh = attrs_mesh([pn], [vn], [((1.0, 0.0, 0.0),)] * 3)
        out = self.geo_case(gf.geo_text(mesh))
        self.assertIn("This file has normal attributes for both the points and the primitives. Ignoring the "
                      "primitive normals attributes!", out)
        (chs,) = self.voxels("c.klmesh")
        self.assertEqual((chs[4].dep, triples(floats(chs[4]))), (1, [(0.0, 0.0, 1.0)] * 3))
        # Roles need three float components: a two-component N, v or uv is passed over.
        short = [Attr("N", "float", 2, [(1.0, 2.0)] * 3), Attr("v", "float", 2, [(1.0, 2.0)] * 3),
                 Attr("uv", "float", 2, [(1.0, 2.0)] * 3), Attr("N2", "int", 3, [(1, 2, 3)] * 3)]
        self.geo_case(gf.geo_text(attrs_mesh(short)))
        (chs,) = self.voxels("c.klmesh")
        self.assertEqual(sorted(chs), [0, 1])
        # A number token keeps what converts and consumes the rest of the run.
        lines = gf.geo_lines(attrs_mesh([Attr("Cd", "float", 3, [(0.5, 0.5, 0.5)] * 3)]))
        lines[6] = "1.5e-3,2 0 0 1 (0.25 0.5 0.75)"
        self.geo_case(lines)
        (chs,) = self.voxels("c.klmesh")
        self.assertEqual(triples(floats(chs[0]))[0], (gf.f32(0.0015), 0.0, 0.0))
        self.assertEqual(triples(floats(chs[1001]))[0], (0.25, 0.5, 0.75))

    def test_ascii_lines(self):
        mesh = gf.Geo([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)], [[0, 1, 2, 3]],
                      [Attr("Cd", "float", 3, [(0.5, 0.25, 1.0)] * 4)], prim_groups=[("g", {0}, None)])
        base = gf.geo_text(mesh)
        self.geo_case(base, "-materialIDs")
        expected = comparable(self.summary("c.klmesh"))
        # CR LF and lone CR line ends read the same.
        for newline in ("\r\n", "\r"):
            with self.subTest(newline=repr(newline)):
                self.geo_case(gf.geo_text(mesh, newline=newline), "-materialIDs")
                self.assertEqual(comparable(self.summary("c.klmesh")), expected)
        # A first line of 5000 characters keeps 4095 and warns.
        long_first = base.replace("PGEOMETRY V5", "PGEOMETRY V5" + " " * 4988, 1)
        out = self.geo_case(long_first, "-materialIDs")
        self.assertIn("Line 1 too long, only 4096 characters read", out)
        self.assertEqual(comparable(self.summary("c.klmesh")), expected)
        # Group bits may go on over several lines.
        lines = gf.geo_lines(gf.Geo(mesh.points, [[0, 1, 2]] * 5, prim_groups=[("g", {1, 3, 4}, None)]),
                             bits_per_line=2)
        self.geo_case(lines, "-materialIDs")
        (chs,) = self.voxels("c.klmesh")
        self.assertEqual([r[2] for r in triples(ints(chs[6]))], [1, 0, 1, 0, 0])

    def test_ascii_groups(self):
        pts = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)]
        polys = [[0, 1, 2, 3], [0, 1, 2], [1, 3, 2], [0, 2, 3, 1]]

        def ids(groups, *args, point_groups=()):
            self.geo_case(gf.geo_text(gf.Geo(pts, polys, prim_groups=groups, point_groups=point_groups)),
                          "-materialIDs", *args)
            (chs,) = self.voxels("c.klmesh")
            preview = pf.channel_map(self.summary("c.klmesh")["voxels"][-1][3])
            return [r[2] for r in triples(ints(chs[6]))], kf.read_mesh_sets(preview[8].data)[2]

        cases = [
            ("two groups cover all", [("a", {0, 2}, None), ("b", {1, 3}, None)], [0, 0, 1, 0, 1, 1], [b"a", b"b"]),
            ("half", [("a", {0, 1}, None)], [0, 0, 0, 1, 1, 1], [b"a", b"unassigned_shader"]),
            # The second group takes polygon 0 back from the first: triangle count of assignments
            # equals the triangles, yet polygon 3 has none.
            ("overlapping", [("a", {0, 1, 2}, None), ("b", {0, 1}, None)], [1, 1, 1, 0, 2, 2],
             [b"a", b"b", b"unassigned_shader"]),
            ("empty group", [("a", set(), None), ("b", {0, 1, 2, 3}, None)], [1] * 6, [b"a", b"b"]),
        ]
        for name, groups, expected_ids, shaders in cases:
            with self.subTest(name):
                self.assertEqual(ids(groups), (expected_ids, shaders))
        # A group holds one bit per element of its owner, with or without -materialIDs.
        damaged = [
            ("more elements than polygons", [("a", {0, 5, 6}, 9)], (), "Group a has 9 membership bits for 4 primitives"),
            ("no elements", [("a", set(), 0)], (), "Group a has 0 membership bits for 4 primitives"),
            ("point group", [("a", {0}, None)], [("p", {1}, 3)], "Group p has 3 membership bits for 4 points"),
        ]
        for name, groups, point_groups, message in damaged:
            for args in ((), ("-materialIDs",)):
                with self.subTest(name, args=args):
                    if os.path.exists(self.path("c.klmesh")):
                        os.remove(self.path("c.klmesh"))
                    text = gf.geo_text(gf.Geo(pts, polys, prim_groups=groups, point_groups=point_groups))
                    out = self.geo_case(text, *args, expect=2)
                    self.assertIn('error: "c.geo": Error reading .geo file at line ', out)
                    self.assertIn(message, out)
                    self.assertFalse(os.path.exists(self.path("c.klmesh")))
        # Point groups come first and are passed over.
        self.assertEqual(ids([("a", {0, 1, 2, 3}, None)], point_groups=[("p", {1}, None)]), ([0] * 6, [b"a"]))
        # Without -materialIDs no IDs, and the groups are still parsed.
        self.geo_case(gf.geo_text(gf.Geo(pts, polys, prim_groups=[("a", {1}, None)])))
        (chs,) = self.voxels("c.klmesh")
        self.assertNotIn(6, chs)
        for args in ((), ("-materialIDs",)):
            with self.subTest(ordered=args):
                lines = gf.geo_lines(gf.Geo(pts, polys, prim_groups=[("grp", {1}, None)]))
                lines[-2] = "grp ordered"
                out = self.geo_case(lines, *args, expect=2)
                self.assertIn("Ordered groups are currently not supported in group grp.", out)
        lines = gf.geo_lines(gf.Geo(pts, polys, prim_groups=[("grp", {1}, None)]))
        lines[-1] = "4 01x0"
        out = self.geo_case(lines, "-materialIDs", expect=2)
        self.assertIn("Unknown group set bit x for element 2 of group grp", out)
        lines[-2] = "grp sorted"
        out = self.geo_case(lines, "-materialIDs", expect=2)
        self.assertIn("Unknown group type sorted for group", out)

    def test_ascii_line_twelve(self):
        text = gf.geo_lines(gf.Geo([(0, 0, 0)] * 8, [[0, 1, 2]], [Attr("a", "float", 1, [(0.5,)] * 8)]))
        self.assertEqual(text[11], "0 0 0 1 (0.5)")
        text[11] = "0 0 0 1 0.5)"
        out = self.geo_case(text, expect=2)
        self.assertIn("Error reading .geo file at line 12: Expected '('", out)

    # --- the binary form ----------------------------------------------------------------------

    def test_binary_cases(self):
        tri = gf.Geo([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]])
        self.convert_file("t.bgeo", gf.bgeo_bytes(gf.Geo([(1, 2, 3, 2), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]])))
        (chs,) = self.voxels("t.klmesh")
        self.assertEqual(triples(floats(chs[0]))[0], (2.0, 4.0, 6.0))
        # Point indices: uint16 below 65536 points, uint32 from there on.
        for n in (65535, 70000):
            with self.subTest(points=n):
                pts = [(float(i), float(i % 7), 0.0) for i in range(n)]
                polys = [[n - 1, 0, n - 2], [n - 3, n - 2, n - 1, 1]]
                data = gf.bgeo_bytes(gf.Geo(pts, polys))
                # Header 41 bytes, the points, one run of 10, two polygon heads of 5 and 7 indices.
                self.assertEqual(len(data), 41 + 16 * n + 10 + 2 * 5 + 7 * (4 if n > 65535 else 2))
                self.convert_file("t.bgeo", data)
                (chs,) = self.voxels("t.klmesh")
                tris = [(n - 1, 0, n - 2), (n - 3, n - 2, n - 1), (n - 3, n - 1, 1)]
                self.assertEqual(corner_values(chs, 0), [tuple(pts[i] for i in t) for t in tris])
        # Packing, a vertex attribute named v as a colour set, a type word with high bits.
        a = Attr("a", "float", 1, [(1.0,), (2.0,), (3.0,)])
        b = Attr("b", "float", 2, [(4.0, 5.0)] * 3)
        mesh = gf.Geo(tri.points, [[(0, ((1.0, 2.0, 3.0),)), (1, ((4.0, 5.0, 6.0),)), (2, ((7.0, 8.0, 9.0),))]],
                      [a, b], [Attr("v", "float", 3)])
        self.convert_file("t.bgeo", gf.bgeo_bytes(mesh))
        (chs,) = self.voxels("t.klmesh")
        preview = pf.channel_map(self.summary("t.klmesh")["voxels"][-1][3])
        self.assertEqual(kf.read_mesh_sets(preview[8].data)[1], [b"a_b", b"v"])
        self.assertEqual(triples(floats(chs[1001])), [(1.0, 4.0, 5.0), (2.0, 4.0, 5.0), (3.0, 4.0, 5.0)])
        self.assertEqual(corner_values(chs, 1002, 2002), [((1.0, 2.0, 3.0), (4.0, 5.0, 6.0), (7.0, 8.0, 9.0))])
        data = gf.bgeo_bytes(gf.Geo(tri.points, [[0, 1, 2]], [Attr("Cd", "float", 3, [(0.5, 0.5, 0.5)] * 3)]))
        at = data.index(b"Cd") + 2 + 2
        self.convert_file("t.bgeo", data[:at] + struct.pack(">I", 0x12340005) + data[at + 4:])
        self.assertIn(1001, self.voxels("t.klmesh")[0])
        # Integer attributes of several components, and index attributes, keep the stream's place.
        mesh = gf.Geo(tri.points, [[0, 1, 2]], [Attr("i3", "int", 3, [(1, 2, 3)] * 3),
                                                Attr("s", "index", 1, [(1,)] * 3),
                                                Attr("Cd", "float", 3, [(0.5, 0.25, 0.125)] * 3)])
        self.convert_file("t.bgeo", gf.bgeo_bytes(mesh))
        self.assertEqual(triples(floats(self.voxels("t.klmesh")[0][1001])), [(0.5, 0.25, 0.125)] * 3)

    def test_binary_groups(self):
        pts = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)]
        polys = [[0, 1, 2, 3], [0, 1, 2], [1, 3, 2]]
        groups = [("a", {0}, None), ("b", {0, 2}, None)]
        for kind in (1, 0, 128):
            with self.subTest(name_kind=kind):
                mesh = gf.Geo(pts, polys, point_groups=[("p", {1, 2}, None)], prim_groups=groups)
                self.convert_file("g.bgeo", gf.bgeo_bytes(mesh, group_kind=kind), "-materialIDs")
                (chs,) = self.voxels("g.klmesh")
                self.assertEqual([r[2] for r in triples(ints(chs[6]))], [1, 1, 2, 1])
                preview = pf.channel_map(self.summary("g.klmesh")["voxels"][-1][3])
                self.assertEqual(kf.read_mesh_sets(preview[8].data)[2], [b"a", b"b", b"unassigned_shader"])
        # A group holds one bit per element of its owner: another count misplaces what
        # follows it, and a point group counted as a primitive group gives its points'
        # bits to the polygons.
        damaged = [
            ("more bits", gf.Geo(pts, polys, prim_groups=[("a", {0}, 4)]), {}, "Group a has 4 membership bits for 3 "
                                                                                 "primitives"),
            ("fewer bits", gf.Geo(pts, polys, prim_groups=[("a", {0}, 2), ("b", {1}, None)]), {},
             "Group a has 2 membership bits for 3 primitives"),
            ("point group bits", gf.Geo(pts, polys, point_groups=[("p", {1}, 3)], prim_groups=groups), {},
             "Group p has 3 membership bits for 4 points"),
            ("point group count lost", gf.Geo(pts, polys, point_groups=[("p", {1}, None)], prim_groups=groups), {2: 0},
             "Group p has 4 membership bits for 3 primitives"),
        ]
        for name, mesh, counts, message in damaged:
            with self.subTest(name):
                if os.path.exists(self.path("g.klmesh")):
                    os.remove(self.path("g.klmesh"))
                out = self.convert_file("g.bgeo", gf.bgeo_bytes(mesh, counts=counts), "-materialIDs", expect=2)
                self.assertIn('error: "g.bgeo": Error reading .bgeo file: ' + message, out)
                self.assertFalse(os.path.exists(self.path("g.klmesh")))
        # Without -materialIDs damaged groups are never read.
        data = gf.bgeo_bytes(gf.Geo(pts, polys, prim_groups=groups))
        tail = len(gf.bgeo_group("a", {0}, 3)) + len(gf.bgeo_group("b", {0, 2}, 3))
        damaged = data[:-tail] + b"\xff\xff\xff"
        self.convert_file("g.bgeo", damaged)
        out = self.convert_file("g.bgeo", damaged, "-materialIDs", expect=2)
        self.assertIn("Error reading .bgeo file", out)

    def test_binary_errors(self):
        tri = gf.Geo([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]], [Attr("Cd", "float", 3, [(1, 1, 1)] * 3)])
        good = gf.bgeo_bytes(tri)
        run = good.index(struct.pack(">iHi", -1, 1, 1))
        name_at = good.index(b"Cd")
        cd = name_at + 4  # the type word
        cases = [
            ("magic", gf.bgeo_bytes(tri, magic=b"Bgeq"), "Magic number not found"),
            ("version mark", gf.bgeo_bytes(tri, version_mark=b"v"), "Missing version specifier"),
            ("run marker", good[:run] + struct.pack(">i", -2) + good[run + 4:], "Unsupported Primitive format"),
            ("run type", good[:run + 6] + struct.pack(">i", 2) + good[run + 10:], "Unsupported Run Primitive Type"),
            ("five corners", good[:run + 10] + struct.pack(">i", 5) + good[run + 14:],
             "Unsupported number of vertices in a polygon"),
            ("attribute type 2", good[:cd] + struct.pack(">I", 2) + good[cd + 4:],
             "BGeoInterface::readAttributeDef unknown type"),
            ("end inside the points", good[:cd + 4 + 12 + 20], "Unexpected end of file"),
            ("point index", gf.bgeo_bytes(gf.Geo(tri.points, [[0, 1, 3]])), "Point index 3 is outside the 3 points"),
            ("run past the count", gf.bgeo_bytes(gf.Geo(tri.points, [[0, 1, 2]] * 3), counts={1: 2}),
             "A run of 3 polygons after 0 passes the 2 primitives of the header"),
            ("second run past the count", gf.bgeo_bytes(gf.Geo(tri.points, [[0, 1, 2]] * 3), counts={1: 2},
                                                        runs=[1, 2]),
             "A run of 2 polygons after 1 passes the 2 primitives of the header"),
            ("huge point count", gf.bgeo_bytes(tri, counts={0: 0x7fffffff}), "point items do not fit"),
            ("negative count", gf.bgeo_bytes(tri, counts={4: -1}), "Negative point attribute count -1"),
            ("negative length", good[:cd - 2] + struct.pack(">h", -3) + good[cd:], "Negative length -3"),
            ("long string", good[:name_at - 2] + struct.pack(">hi", -1, 1 << 30) + good[name_at:],
             "1073741824 string items do not fit"),
            ("empty file", b"", "Unexpected end of file"),
            ("short magic", b"Bge", "Unexpected end of file"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                if os.path.exists(self.path("e.klmesh")):
                    os.remove(self.path("e.klmesh"))
                out = self.convert_file("e.bgeo", data, expect=2)
                self.assertIn('error: "e.bgeo": Error reading .bgeo file: ', out)
                self.assertIn(message, out)
                self.assertFalse(os.path.exists(self.path("e.klmesh")))
        # Roles need float attributes of three components: an integer N has no data to take.
        mesh = gf.Geo(tri.points, [[0, 1, 2]], [Attr("N", "int", 3, [(1, 2, 3)] * 3),
                                                Attr("v", "int", 3, [(1, 2, 3)] * 3),
                                                Attr("uv", "float", 2, [(1, 2)] * 3)])
        self.convert_file("e.bgeo", gf.bgeo_bytes(mesh))
        self.assertEqual(sorted(self.voxels("e.klmesh")[0]), [0, 1])
        # A file cut anywhere is an error with a message, never a crash.
        full = gf.bgeo_bytes(full_mesh(True))
        for cut in range(0, len(full), 29):
            with self.subTest(cut=cut):
                out = self.convert_file("cut.bgeo", full[:cut], "-materialIDs", expect=2)
                self.assertIn('error: "cut.bgeo": ', out)


if __name__ == "__main__":
    unittest.main()
