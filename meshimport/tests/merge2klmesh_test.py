"""ply2klmesh merging: -mergeVoxels on .klmesh inputs written by the Python writer of the proxy
mesh tests, and -mergeFiles over OBJ inputs with a .mtl; the output read back with the
independent .klmesh reader."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ply_fixtures as pf  # noqa: E402

kf = pf.kf


floats, ints, triples, corner_values = pf.floats, pf.ints, pf.triples, pf.corner_values


def mesh_voxel(n, f, z, velocity=None, uv=None, move=None):
    """n vertices on a line at height z, f faces (k, k+1, k+2) mod n; optional velocities,
    a map channel 1001 over the vertex faces and a motion transform (translation)."""
    p = [c for i in range(n) for c in (float(i), 0.0, z)]
    t = [(k + c) % n for k in range(f) for c in range(3)]
    chs = [(0, 1, 1, 12, n, struct.pack("<%df" % len(p), *p)), (1, 0, 2, 12, f, struct.pack("<%di" % len(t), *t))]
    if velocity is not None:
        chs.append((7, 1, 1, 12, n, struct.pack("<%df" % (3 * n), *(velocity * (3 * n)))))
    if uv is not None:
        chs.append((1001, 1, 1, 12, n, struct.pack("<%df" % (3 * n), *(uv * (3 * n)))))
    if move is not None:
        chs.append((47, 0, 4, 64, 1, struct.pack("<9fi3d", 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, *move)))
    return kf.payload_bytes(chs)


def preview_voxel(objects):
    p = [0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
    blob = struct.pack("<5iI", 0, 0, 3, 1, 3, len(objects))
    for oid, name in objects:
        blob += struct.pack("<iI", oid, len(name)) + name + struct.pack("<6i", 0, 0, 0, 1, 0, 0)
    return kf.payload_bytes([(0, 1, 1, 12, 3, struct.pack("<9f", *p)), (1, 0, 2, 12, 1, struct.pack("<3i", 0, 1, 2)),
                             (12, 0, 4, len(blob), 1, blob)])


class Merging(pf.ConverterTest):
    prefix = "merge2klmesh_"

    def summary(self, name):
        return pf.read_klmesh(self.path(name))

    def test_merge_voxels_of_a_klmesh_input(self):
        box = (0.0, 0.0, 0.0, 20.0, 1.0, 3.0)
        frame = [(mesh_voxel(8, 10, 0.0, uv=(0.5,), move=(1.0, 2.0, 3.0)), box, 1),
                 (mesh_voxel(12, 20, 1.0, velocity=(1.0,)), box, 1),
                 (preview_voxel([(4, b"first"), (5, b"second"), (6, b"third")]), box, 2)]
        self.write("in.klmesh", kf.file_bytes([frame]))
        self.convert("in.klmesh", "apart.klmesh")
        self.assertEqual(len(pf.pieces(self.summary("apart.klmesh"))), 2)
        self.convert("in.klmesh", "merged.klmesh", "-mergeVoxels")
        summary = self.summary("merged.klmesh")
        (chs,) = [c for _b, c in pf.pieces(summary)]
        self.assertEqual(chs[1].count, 30)
        self.assertEqual(chs[0].count, 20)
        self.assertNotIn(47, chs)
        corners = corner_values(chs, 0)
        velocities = corner_values(chs, 7)
        uvs = corner_values(chs, 1001)
        moved = [c for c in corners if all(v[2] == 3.0 for v in c)]
        still = [c for c in corners if all(v[2] == 1.0 for v in c)]
        self.assertEqual((len(moved), len(still)), (10, 20))
        # The first voxel moved by (1, 2, 3): its vertex 0 is at (1, 2, 3).
        self.assertIn((1.0, 2.0, 3.0), {v for c in moved for v in c})
        for c, v, u in zip(corners, velocities, uvs):
            first = c[0][2] == 3.0
            self.assertEqual(v, ((0.0,) * 3,) * 3 if first else ((1.0,) * 3,) * 3)
            self.assertEqual(u, ((0.5,) * 3,) * 3 if first else ((0.0,) * 3,) * 3)
        (preview,) = [c for _b, c in pf.pieces(summary, 2)]
        _header, objects = kf.read_object_list(preview[12].data)
        self.assertEqual([(o[0], o[1]) for o in objects], [(1, b"merged_objects")])
        self.assertEqual(objects[0][2][4:6], (0, 1))  # the one written mesh voxel

    def test_merged_voxels_without_face_info_show_their_edges(self):
        # One voxel with face info (a quad's hidden diagonal), one without: merged, the
        # triangles of the second still show every edge, as they did apart.
        box = (0.0, 0.0, 0.0, 20.0, 1.0, 3.0)
        quad = kf.payload_bytes([
            (0, 1, 1, 12, 4, struct.pack("<12f", 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0)),
            (1, 0, 2, 12, 2, struct.pack("<6i", 0, 1, 2, 0, 2, 3)),
            (6, 0, 8, 12, 2, struct.pack("<6i", 0, 3, 0, 0, 6, 0))])
        frame = [(quad, box, 1), (mesh_voxel(8, 10, 1.0), box, 1), (preview_voxel([(4, b"first")]), box, 2)]
        self.write("in.klmesh", kf.file_bytes([frame]))
        self.convert("in.klmesh", "merged.klmesh", "-mergeVoxels")
        (chs,) = [c for _b, c in pf.pieces(self.summary("merged.klmesh"))]
        z = [v[2] for v in triples(floats(chs[0]))]
        bits = {}
        for t, (_g, edges, _m) in zip(triples(ints(chs[1])), triples(ints(chs[6]))):
            bits.setdefault(z[t[0]], []).append(edges)
        self.assertEqual(sorted(bits[0.0]), [3, 6])
        self.assertEqual(bits[1.0], [7] * 10)

    def test_a_damaged_klmesh_voxel_fails_every_conversion_of_its_file(self):
        # A voxel that cannot be loaded must not simply be missing from the output.
        box = (0.0, 0.0, 0.0, 20.0, 1.0, 3.0)
        good = [(mesh_voxel(8, 10, 0.0), box, 1), (preview_voxel([(4, b"first")]), box, 2)]
        damaged = mesh_voxel(12, 20, 1.0)
        damaged = damaged[:-1] + bytes([damaged[-1] ^ 1])  # the last channel's checksum
        self.write("a.klmesh", kf.file_bytes([good]))
        self.write("b.klmesh", kf.file_bytes([[good[0], (damaged, box, 1), good[1]]]))
        for args in (("b.klmesh", "out.klmesh"), ("b.klmesh", "out.klmesh", "-mergeVoxels"),
                     ("?.klmesh", "out.klmesh", "-mergeFiles")):
            with self.subTest(args=args):
                out = self.convert(*args, expect=256 - 6)
                self.assertIn("Voxel 1 of frame 0 (at byte ", out)
                self.assertIn("does not match its checksum", out)
                self.assertFalse(os.path.exists(self.path("out.klmesh")))

    def test_merge_obj_files_with_and_without_merged_shaders(self):
        quad = "v 0 0 {z}\nv 1 0 {z}\nv 1 1 {z}\nv 0 1 {z}\n"
        self.write("a.obj", quad.format(z=0) + "usemtl a\nf 1 2 3\nusemtl b\nf 1 3 4\n")
        self.write("b.obj", quad.format(z=1) + "usemtl a\nf 1 2 3\nusemtl c\nf 1 3 4\n")
        # The listing's first .mtl in sorted order names the materials for -mergeShaders.
        self.write("z.mtl", "newmtl zzz\n")
        self.write("m.mtl", "newmtl c\nnewmtl q\n")
        for extra, shaders, ids in (((), [b"a", b"b", b"a", b"c"], {0.0: [0, 1], 1.0: [2, 3]}),
                                    (("-mergeShaders",), [b"c", b"q", b"a", b"b"], {0.0: [2, 3], 1.0: [2, 0]})):
            out = self.convert("*.obj", "out.klmesh", "-mergeFiles", "-previewType", "face_sampling", *extra)
            self.assertIn('File "./m.mtl" successfully parsed. 2 material names found.', out)
            summary = self.summary("out.klmesh")
            got = {}
            for _b, chs in pf.pieces(summary):
                z = floats(chs[0])[2]
                got.setdefault(z, []).extend(t[2] for t in triples(ints(chs[6])))
            self.assertEqual(got, ids, extra)
            (preview,) = [c for _b, c in pf.pieces(summary, 2)]
            self.assertEqual(kf.read_mesh_sets(preview[8].data)[2], shaders, extra)
            self.assertEqual(preview[1].count, 4)
            # OBJ previews carry no face info: the merged preview's records show every edge
            # and the shader 0 of their input.
            records = set(triples(ints(preview[6])))
            self.assertEqual({(g, e) for g, e, _m in records}, {(0, 7)})
            self.assertEqual({shaders[m] for _g, _e, m in records}, {shaders[ids[0.0][0]], shaders[ids[1.0][0]]})
        listing = self.convert("out.klmesh", "-info")
        self.assertIn("Shader sets: 4 ('c', 'q', 'a', 'b')", listing)
        # One input, and no output name.
        out = self.convert("a.obj", "one.klmesh", "-mergeFiles", expect=256 - 2)
        self.assertIn("Only one input file specified. Specify at least two files to merge.", out)
        out = self.convert("*.obj", "-mergeFiles", expect=256 - 2)
        self.assertIn("No output file specified.", out)

    def test_an_input_without_materials_keeps_its_own(self):
        # Converted alone, b.ply and c.obj (no materials) have the shader "default"; merged
        # after a.obj (whose shader 0 is "Red"), their triangles must not read as "Red". The
        # .mtl file among the inputs is passed over, and the inputs after it are merged.
        tri = "v {x} 0 0\nv {x1} 0 0\nv {x} 1 0\n"
        self.write("a.mtl", "newmtl Red\nKd 1 0 0\n")
        self.write("a.obj", "mtllib a.mtl\n" + tri.format(x=5, x1=6) + "usemtl Red\nf 1 2 3\n")
        self.write("c.obj", tri.format(x=10, x1=11) + "f 1 2 3\n")
        self.write("b.ply", pf.ply_bytes("ascii", pf.mesh_elements([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]])))
        for extra in ((), ("-mergeVoxels",), ("-mergeShaders",)):
            with self.subTest(extra=extra):
                self.convert("*", "all.klmesh", "-mergeFiles", *extra)
                summary = self.summary("all.klmesh")
                (preview,) = [c for _b, c in pf.pieces(summary, 2)]
                names = kf.read_mesh_sets(preview[8].data)[2]
                got = {}
                for _b, chs in pf.pieces(summary):
                    xs = [v[0] for v in triples(floats(chs[0]))]
                    records = triples(ints(chs[6])) if 6 in chs else [(0, 7, 0)] * chs[1].count
                    for t, (_g, edges, m) in zip(triples(ints(chs[1])), records):
                        got[min(xs[i] for i in t)] = (names[m], edges)
                self.assertEqual(got, {0.0: (b"default", 7), 5.0: (b"Red", 7), 10.0: (b"default", 7)})


if __name__ == "__main__":
    unittest.main()
