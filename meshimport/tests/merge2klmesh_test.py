"""ply2klmesh merging: -mergeVoxels on .klmesh inputs written by the Python writer of the proxy
mesh tests, -mergeFiles over OBJ inputs with a .mtl, and over inputs of every mesh kind against
assimp's reading of them; the output read back with the independent .klmesh reader."""

import os
import shutil
import struct
import subprocess
import sys
import unittest
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import ply_fixtures as pf  # noqa: E402

sys.path.insert(0, os.path.join(pf.SRC, "scenelang", "tests"))
import scene_mesh_writer as sw  # noqa: E402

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


def rounded(v):
    return tuple(round(x, 4) for x in v)


def assimp_polygons(path, tmp):
    """Counter of (material, corners) of assimp's reading of a model, through its OBJ export: a
    corner is (position, [("uvmap1", uv)] and [("Color", rgb)] where assimp has them). The
    material assimp gives a file that names none is ours "default"."""
    out = os.path.join(tmp, "assimp-%s.obj" % os.path.basename(path))
    subprocess.run(["assimp", "export", path, out, "-fobj"], check=True, capture_output=True)
    v, vt, got = [], [], Counter()
    material = "default"
    with open(out) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "v":
                v.append((rounded(float(x) for x in w[1:4]), rounded(float(x) for x in w[4:7]) if len(w) > 4 else None))
            elif w[0] == "vt":
                vt.append(rounded([float(x) for x in w[1:3]] + [0.0]))
            elif w[0] == "usemtl":
                material = line.split(None, 1)[1].strip()
                material = "default" if material in ("DefaultMaterial", "$Material_0") else material
            elif w[0] == "f":
                corners = []
                for c in w[1:]:
                    refs = c.split("/")
                    position, colour = v[int(refs[0]) - 1]
                    attributes = []
                    if len(refs) > 1 and refs[1]:
                        attributes.append(("uvmap1", vt[int(refs[1]) - 1]))
                    if colour:
                        attributes.append(("Color", colour))
                    corners.append((position, tuple(attributes)))
                got[(material, tuple(sorted(corners)))] += 1
    return got


def merged_polygons(summary, frame=0):
    """Counter of (material, corners) of a frame's mesh voxels: polygons joined back through their
    hidden inner edges, each corner its position and the values of its UV and colour sets by set
    name (map channel n of the file, in id order, holds its set n); a material without a name
    is its number."""
    voxels = [(fl, pf.channel_map(c)) for f, fl, _b, c in summary["voxels"] if f == frame]
    (preview,) = [c for fl, c in voxels if fl & 2]
    uv, colour, shaders = kf.read_mesh_sets(preview[8].data)
    names = [n.decode() for n in uv + colour]
    present = sorted({i for fl, c in voxels if fl == 1 for i in c if 1000 <= i < 2000})
    name_of = dict(zip(present, names))
    got = Counter()
    for flags, chs in voxels:
        if flags != 1:
            continue
        values = {i: pf.corner_values(chs, i, chs[i].dep) for i in [0] + [i for i in chs if i in name_of]}
        records = pf.triples(pf.ints(chs[6])) if 6 in chs else [(0, 7, 0)] * chs[1].count
        polygons = []
        for t, (_g, edges, material) in enumerate(records):
            corner = [(rounded(values[0][t][k]), tuple(sorted((name_of[i], rounded(values[i][t][k]))
                                                              for i in values if i)))
                      for k in range(3)]
            if edges & 1 or not polygons:
                name = shaders[material].decode() if material < len(shaders) else "#%d" % material
                polygons.append((name, corner))
            else:
                polygons[-1][1].append(corner[2])
        got.update((m, tuple(sorted(c))) for m, c in polygons)
    return got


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

    @unittest.skipUnless(shutil.which("assimp"), "assimp-utils")
    def test_inputs_of_every_kind_keep_their_sets_and_materials(self):
        # Each PLY and OBJ input merged is what assimp reads of it alone, corner by corner,
        # with its UV set, its colour set and its materials by name. A PLY input was asked for
        # its preview before its faces were read: it gave none, so its sets went unnamed and
        # its colours were read as another input's UVs. A scene input gave no triangles at
        # all, and then its material IDs read as another input's materials.
        square = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
        uv_props = [("float", "x"), ("float", "y"), ("float", "z"), ("float", "s"), ("float", "t")]
        self.write("a.ply", pf.ply_bytes("binary_big_endian", [
            ("vertex", uv_props, [list(p) + [0.25 * i, 1 - 0.25 * i] for i, p in enumerate(square)]),
            ("face", [("list", "uchar", "int", "vertex_indices")], [[[0, 1, 2, 3]]])]))
        pentagon = [(3, 0, 0), (4, 0, 0), (4.5, 1, 0), (3.5, 2, 0), (2.5, 1, 0)]
        self.write("b.ply", pf.ply_bytes("ascii", pf.mesh_elements(
            pentagon, [[0, 1, 2, 3, 4]], colours=[(255, 0, 0), (0, 255, 0), (0, 0, 255), (51, 102, 153), (0, 0, 0)])))
        self.write("c.mtl", "newmtl Red Paint\nnewmtl Blue Metal\n")
        self.write("c.obj", "mtllib c.mtl\nv 6 0 0\nv 7 0 0\nv 7 1 0\nv 6 1 0\nvt 0 0\nvt 0.5 0\nvt 0.5 0.5\n"
                            "vt 0 0.5\nusemtl Red Paint\nf 1/1 2/2 3/3 4/4\nusemtl Blue Metal\nf 1/1 3/3 4/4\n")
        frame = sw.MeshFrame(0, size=2, map_channels=(1,))
        frame.vertices += sw.np.float32([10, 0, 0])
        self.write("d.klscene", frame.text(node="node"))
        self.convert("d.klscene", "d.klmesh", "-klsceneNodeName", "node")
        alone = merged_polygons(pf.read_klmesh(self.path("d.klmesh")))
        os.remove(self.path("d.klmesh"))
        want = Counter()
        peer = os.path.join(self.dir, "assimp")
        os.mkdir(peer)
        for name in ("a.ply", "b.ply", "c.obj"):
            want += assimp_polygons(self.path(name), peer)
        for extra in ((), ("-mergeShaders",)):
            with self.subTest(extra=extra):
                self.convert("*", "all.klmesh", "-mergeFiles", "-klsceneNodeName", "node", *extra)
                got = merged_polygons(pf.read_klmesh(self.path("all.klmesh")))
                scene = Counter({k: n for k, n in got.items() if k[1][0][0][0] >= 10})
                self.assertEqual(got - scene, want)
                # The scene's triangles as it converts alone (whose shaders have no names), under
                # material names no other input has.
                self.assertEqual(Counter({c: n for (_m, c), n in scene.items()}),
                                 Counter({c: n for (_m, c), n in alone.items()}))
                self.assertEqual(sum(scene.values()), 8)
                self.assertEqual({m for m, _c in scene} & {m for m, _c in want}, set())
                self.assertEqual(len({m for m, _c in scene}), 4)


if __name__ == "__main__":
    unittest.main()
