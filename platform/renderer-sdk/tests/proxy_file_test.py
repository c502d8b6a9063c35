"""Proxy mesh files of the stand-in renderer: createProxyFile writes mesh plugins as a real
.klmesh file, which the independent reader of the format (meshfile/tests/klmesh_format.py)
validates and reads back; the library's own proxy reads give its preview and its material
IDs. The library is driven through its C interface with ctypes."""

import ctypes
import os
import shutil
import struct
import sys
import tempfile
import unittest

SOURCE = os.environ.get("KELO_SOURCE_DIR", "")
BIN = os.environ.get("KELO_BIN_DIR", "")
sys.path.insert(0, os.path.join(SOURCE, "meshfile", "tests"))
import klmesh_format  # noqa: E402

INT_LIST, VECTOR_LIST, LIST, INT, TEXT_ADDRESS = 100, 104, 12, 0, 200
INT_LIST_ADDRESS, VECTOR_LIST_ADDRESS = 2000, 2004
MATERIAL_IDS = 7


class Options(ctypes.Structure):
    _fields_ = [("option1", ctypes.c_int32), ("option2", ctypes.c_int32), ("text1", ctypes.c_char_p),
                ("text2", ctypes.c_char_p), ("renderMode", ctypes.c_int32), ("option6", ctypes.c_int32),
                ("option7", ctypes.c_float), ("option8", ctypes.c_int32), ("numThreads", ctypes.c_int32),
                ("option10", ctypes.c_int32), ("flags", ctypes.c_uint32)]


class CreateParams(ctypes.Structure):
    _fields_ = [("fileName", ctypes.c_char_p), ("previewFaces", ctypes.c_int32),
                ("facesPerVoxel", ctypes.c_int32), ("flags", ctypes.c_int32), ("reserved", ctypes.c_int32)]


class Buffer(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_int64)]


class MeshData(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int32), ("readFlags", ctypes.c_int64), ("vertexCount", ctypes.c_int32),
                ("faceCount", ctypes.c_int32), ("channelCount", ctypes.c_int32), ("voxelCount", ctypes.c_int32),
                ("buffers", Buffer * 10)]


Transform = ctypes.c_float * 12


def load():
    lib = ctypes.CDLL(os.path.join(BIN, "libKeloSDKLibrary.so"))
    h = ctypes.c_void_p
    lib.Kelo_KeloRenderer_create.restype = h
    lib.Kelo_KeloRenderer_create.argtypes = [ctypes.POINTER(Options), ctypes.POINTER(ctypes.c_int64)]
    lib.Kelo_KeloRenderer_release.argtypes = [h]
    lib.Kelo_KeloRenderer_newPlugin.argtypes = [h, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32,
                                                ctypes.POINTER(ctypes.c_int64)]
    lib.Kelo_KeloRenderer_setPropertyBytesValueByID.argtypes = [h, ctypes.c_int64, ctypes.c_char_p,
                                                                ctypes.c_void_p, ctypes.c_int32]
    lib.Kelo_KeloRenderer_createProxyFile.argtypes = [h, ctypes.c_int32, ctypes.c_int32,
                                                      ctypes.POINTER(ctypes.c_int64), ctypes.c_void_p,
                                                      ctypes.POINTER(CreateParams)]
    lib.Kelo_KeloRenderer_readProxyPreview.argtypes = [
        h, ctypes.c_char_p, ctypes.POINTER(ctypes.POINTER(ctypes.c_float)), ctypes.POINTER(ctypes.c_int32),
        ctypes.POINTER(ctypes.POINTER(ctypes.c_int32)), ctypes.POINTER(ctypes.c_int32)]
    lib.Kelo_KeloRenderer_readProxyFullPrepare.argtypes = [h, ctypes.c_char_p, ctypes.POINTER(MeshData)]
    lib.Kelo_KeloRenderer_readProxyFullFinalize.argtypes = [h, ctypes.POINTER(MeshData)]
    lib.C_memory_free.argtypes = [ctypes.c_void_p]
    lib.KeloSDKTest_outstandingAllocations.restype = ctypes.c_int64
    return lib


def words(values):
    """A word array (ints, or floats as their bits) kept alive by the caller."""
    packed = b"".join(struct.pack("<f", v) if isinstance(v, float) else struct.pack("<i", v) for v in values)
    return ctypes.create_string_buffer(packed, len(packed))


def flat(triples):
    return [float(x) for t in triples for x in t]


def vector_list(triples):
    return [VECTOR_LIST, len(triples)] + flat(triples)


def int_list(ints):
    return [INT_LIST, len(ints)] + list(ints)


def map_channel(number, uvws, faces):
    return [LIST, 3, INT, number] + vector_list(uvws) + int_list(faces)


def triangles(channels):
    """(vertex triples of each triangle, channel by id) of a mesh voxel's channels."""
    by_id = {c.id: c for c in channels}
    vertices = list(struct.iter_unpack("<3f", by_id[0].data))
    faces = list(struct.iter_unpack("<3i", by_id[1].data))
    return [tuple(vertices[i] for i in f) for f in faces], by_id


# A unit quad in z = 0 (two triangles), normals up, material slots 4 and 9, two map channels.
QUAD = dict(vertices=[(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], faces=[0, 1, 2, 0, 2, 3],
            normals=[(0, 0, 1)] * 4, materials=[4, 9],
            channels=[(1, [(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]), (2, [(0.5, 0.5, 1)] * 4)])


class ProxyFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = load()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelo-proxy-test")
        self.keep = []
        options = Options(0, 0, b"", b"", 0, -1, -1.0, -1, 0, 0, 0x305)
        error = ctypes.c_int64(-1)
        self.h = self.lib.Kelo_KeloRenderer_create(ctypes.byref(options), ctypes.byref(error))
        self.assertTrue(self.h)

    def tearDown(self):
        self.lib.Kelo_KeloRenderer_release(self.h)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.assertEqual(self.lib.KeloSDKTest_outstandingAllocations(), 0)

    def plugin(self, name, cls):
        out = ctypes.c_int64(-1)
        self.assertEqual(self.lib.Kelo_KeloRenderer_newPlugin(self.h, name.encode(), cls.encode(), 1,
                                                               ctypes.byref(out)), 0)
        return out.value

    def set(self, pid, prop, values):
        buf = words(values)
        self.keep.append(buf)
        return self.lib.Kelo_KeloRenderer_setPropertyBytesValueByID(self.h, pid, prop.encode(), buf, 1)

    def set_by_address(self, pid, prop, code, data, count):
        """A 2000/2004 value: code, count, then at byte 8 the address of the data."""
        self.keep.append(data)
        buf = ctypes.create_string_buffer(struct.pack("<iiQ", code, count, ctypes.addressof(data)), 16)
        self.keep.append(buf)
        return self.lib.Kelo_KeloRenderer_setPropertyBytesValueByID(self.h, pid, prop.encode(), buf, 1)

    def mesh(self, name, mesh, by_address=False, channels=None):
        pid = self.plugin(name, "GeomStaticMesh")
        if by_address:
            v = (ctypes.c_float * (3 * len(mesh["vertices"])))(*flat(mesh["vertices"]))
            f = (ctypes.c_int32 * len(mesh["faces"]))(*mesh["faces"])
            self.assertEqual(self.set_by_address(pid, "vertices", VECTOR_LIST_ADDRESS, v, len(mesh["vertices"])), 0)
            self.assertEqual(self.set_by_address(pid, "faces", INT_LIST_ADDRESS, f, len(mesh["faces"])), 0)
        else:
            self.assertEqual(self.set(pid, "vertices", vector_list(mesh["vertices"])), 0)
            self.assertEqual(self.set(pid, "faces", int_list(mesh["faces"])), 0)
        if mesh.get("normals"):
            self.assertEqual(self.set(pid, "normals", vector_list(mesh["normals"])), 0)
            self.assertEqual(self.set(pid, "faceNormals", int_list(mesh["faces"])), 0)
        if mesh.get("materials"):
            self.assertEqual(self.set(pid, "face_mtlIDs", int_list(mesh["materials"])), 0)
        entries = mesh.get("channels", []) if channels is None else channels
        value = [LIST, len(entries)]
        for number, uvws in entries:
            value += map_channel(number, uvws, mesh["faces"])
        self.assertEqual(self.set(pid, "map_channels", value), 0)
        return pid

    def create(self, ids, transforms=None, preview=1000, per_voxel=0, name="out.klmesh"):
        path = os.path.join(self.dir, name)
        params = CreateParams(path.encode(), preview, per_voxel, 0, 0)
        id_array = (ctypes.c_int64 * len(ids))(*ids)
        t = None
        if transforms is not None:
            t = (ctypes.c_float * (12 * len(transforms)))(*[x for tr in transforms for x in tr])
        result = self.lib.Kelo_KeloRenderer_createProxyFile(self.h, 0, len(ids), id_array, t, ctypes.byref(params))
        return result, path

    def voxels(self, path):
        with open(path, "rb") as f:
            summary = klmesh_format.validate(f.read())
        mesh = [c for _f, flags, _b, c in summary["voxels"] if flags & 1]
        preview = [c for _f, flags, _b, c in summary["voxels"] if flags & 2]
        return mesh, preview

    def full_read(self, path):
        data = MeshData()
        data.readFlags = 64
        self.assertNotEqual(self.lib.Kelo_KeloRenderer_readProxyFullPrepare(self.h, path.encode(),
                                                                            ctypes.byref(data)), 0)
        keep = []
        for i in range(10):
            if data.buffers[i].size:
                b = ctypes.create_string_buffer(data.buffers[i].size)
                keep.append(b)
                data.buffers[i].data = ctypes.addressof(b)
        self.assertNotEqual(self.lib.Kelo_KeloRenderer_readProxyFullFinalize(self.h, ctypes.byref(data)), 0)

        def take(i, fmt):
            if not data.buffers[i].size:
                return []
            raw = ctypes.string_at(data.buffers[i].data, data.buffers[i].size)
            return list(struct.iter_unpack(fmt, raw))
        vertices = take(0, "<3f")
        faces = take(1, "<3i")
        materials = [m for (m,) in take(MATERIAL_IDS, "<i")]
        return [tuple(vertices[i] for i in f) for f in faces], materials

    def test_one_mesh_with_every_list(self):
        pid = self.mesh("/quad", QUAD, by_address=True)
        result, path = self.create([pid])
        self.assertEqual(result, 0)
        mesh, preview = self.voxels(path)
        self.assertEqual(len(mesh), 1)
        self.assertEqual(len(preview), 1)
        tris, by_id = triangles(mesh[0])
        quad = [tuple(tuple(float(x) for x in QUAD["vertices"][i]) for i in QUAD["faces"][k:k + 3])
                for k in (0, 3)]
        self.assertEqual(sorted(tris), sorted(quad))
        # Normals with their own faces, one face record per triangle, both map channels.
        self.assertEqual(set(struct.iter_unpack("<3f", by_id[4].data)), {(0.0, 0.0, 1.0)})
        self.assertEqual(by_id[5].count, 2)
        infos = list(struct.iter_unpack("<3i", by_id[6].data))
        faces = list(struct.iter_unpack("<3i", by_id[1].data))
        material_of = {tuple(sorted(f)): m for f, (_s, _e, m) in zip(faces, infos)}
        self.assertEqual(material_of, {(0, 1, 2): 4, (0, 2, 3): 9})
        self.assertEqual(sorted(c for c in by_id if c >= 1000), [1001, 1002, 2001, 2002])
        uv1 = list(struct.iter_unpack("<3f", by_id[1001].data))
        uv_faces = list(struct.iter_unpack("<3i", by_id[2001].data))
        self.assertEqual(sorted(tuple(uv1[i] for i in f) for f in uv_faces),
                         sorted(tuple(tuple(float(x) for x in QUAD["channels"][0][1][i]) for i in QUAD["faces"][k:k + 3])
                                for k in (0, 3)))
        # The library's own reads: the preview holds both triangles, the full read their slots.
        read, materials = self.full_read(path)
        self.assertEqual(sorted(zip(read, materials)), sorted(zip(quad, [4, 9])))
        pv = ctypes.POINTER(ctypes.c_float)()
        pf = ctypes.POINTER(ctypes.c_int32)()
        nv, nf = ctypes.c_int32(), ctypes.c_int32()
        self.assertNotEqual(self.lib.Kelo_KeloRenderer_readProxyPreview(
            self.h, path.encode(), ctypes.byref(pv), ctypes.byref(nv), ctypes.byref(pf), ctypes.byref(nf)), 0)
        self.assertEqual((nv.value, nf.value), (6, 2))
        self.lib.C_memory_free(pv)
        self.lib.C_memory_free(pf)

    def test_two_meshes_with_transforms_and_the_shared_channels(self):
        a = self.mesh("/a", QUAD)
        # The second mesh has channel 1 only and no material slots: channel 2 is left out,
        # its triangles get slot 0.
        b = self.mesh("/b", dict(QUAD, materials=None), channels=[QUAD["channels"][0]])
        move = [1, 0, 0, 0, 1, 0, 0, 0, 1, 10, 0, 0]
        turn = [0, 1, 0, -1, 0, 0, 0, 0, 1, 0, 0, 5]  # a quarter turn about z, then up 5
        result, path = self.create([a, b], transforms=[move, turn])
        self.assertEqual(result, 0)
        mesh, _ = self.voxels(path)
        tris, by_id = triangles(mesh[0])
        self.assertEqual(len(tris), 4)
        self.assertIn(((10.0, 0.0, 0.0), (11.0, 0.0, 0.0), (11.0, 1.0, 0.0)), tris)
        self.assertIn(((0.0, 0.0, 5.0), (0.0, 1.0, 5.0), (-1.0, 1.0, 5.0)), tris)
        self.assertEqual(sorted(c for c in by_id if c >= 1000), [1001, 2001])
        read, materials = self.full_read(path)
        self.assertEqual(sorted(materials), [0, 0, 4, 9])

    def test_pieces_and_preview_limit(self):
        # A strip of 400 triangles cut into pieces of 100 with a preview of 30.
        n = 200
        vertices = [(float(i), float(j), 0.0) for i in range(n + 1) for j in (0, 1)]
        faces = []
        for i in range(n):
            a, b, c, d = 2 * i, 2 * i + 2, 2 * i + 3, 2 * i + 1
            faces += [a, b, c, a, c, d]
        pid = self.mesh("/strip", dict(vertices=vertices, faces=faces, materials=list(range(2 * n))))
        result, path = self.create([pid], preview=30, per_voxel=100)
        self.assertEqual(result, 0)
        mesh, preview = self.voxels(path)
        self.assertGreaterEqual(len(mesh), 4)
        self.assertEqual(sum(triangles(c)[1][1].count for c in mesh), 2 * n)
        self.assertEqual(triangles(preview[0])[1][1].count, 30)
        read, materials = self.full_read(path)
        self.assertEqual(sorted(materials), list(range(2 * n)))

    def test_refusals(self):
        # A face index past the vertices, a plugin that is no mesh, no file name.
        bad = self.mesh("/bad", dict(vertices=QUAD["vertices"], faces=[0, 1, 4, 0, 2, 3]))
        result, path = self.create([bad], name="bad.klmesh")
        self.assertNotEqual(result, 0)
        self.assertFalse(os.path.exists(path))
        node = self.plugin("/node", "Node")
        self.assertNotEqual(self.create([node])[0], 0)
        params = CreateParams(None, 1000, 0, 0, 0)
        ids = (ctypes.c_int64 * 1)(bad)
        self.assertNotEqual(self.lib.Kelo_KeloRenderer_createProxyFile(self.h, 0, 1, ids, None,
                                                                       ctypes.byref(params)), 0)
        # Face lists with a partial triangle (with normals and channels, so that every list is
        # copied), in several meshes: refused, not copied past buffers sized by whole triangles.
        partial = [self.mesh("/partial%d" % i, dict(QUAD, faces=[0, 1, 2, 0, 2])) for i in range(3)]
        result, path = self.create(partial, name="partial.klmesh")
        self.assertNotEqual(result, 0)
        self.assertFalse(os.path.exists(path))
        # A mesh without triangles still makes a valid (empty) file without material IDs.
        empty = self.plugin("/empty", "GeomStaticMesh")
        result, path = self.create([empty], name="empty.klmesh")
        self.assertEqual(result, 0)
        self.voxels(path)
        self.assertEqual(self.full_read(path), ([], []))


if __name__ == "__main__":
    unittest.main()
