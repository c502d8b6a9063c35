"""ply2klmesh and klscene_dump given what a hostile archive or a careless user gives: inputs that are
pipes, devices or folders (also as a scene's include, a side .mtl file or a name a pattern matches),
material files that are one endless line, scenes of many includes or of many references to one
buffer, runs out of memory, full disks, documents of another kind and numbers wider than the field
they go into. Each run ends promptly under an address-space limit, and what cannot be read fails with
its reason and a non-zero exit, never a signal and never exit 0 with a partial or empty result."""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bin_fixtures as bf  # noqa: E402
import ga_fixtures as ga  # noqa: E402
import geo_fixtures as gf  # noqa: E402
import ply_fixtures as pf  # noqa: E402

sys.path.insert(0, os.path.join(pf.SRC, "utils", "tests"))
from limited_run import run_limited, sanitized  # noqa: E402

sys.path.insert(0, os.path.join(pf.SRC, "scenelang", "tests"))
import scene_mesh_writer as sw  # noqa: E402

DUMP = os.path.join(pf.BIN, "klscene_dump")
SQUARE = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (1.0, 1.0, 0.0), (0.0, 1.0, 0.0)]
NODE = ("Node n {\n  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), "
        "Vector(0, 0, 0));\n  geometry = m;\n}\n")


def triangle_scene(name="m"):
    return ("GeomStaticMesh %s {\n  vertices = ListVector(Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0));\n"
            "  faces = ListInt(0, 1, 2);\n}\n" % name)


def good_inputs():
    """One valid file of every kind the converter reads (name, bytes)."""
    return {
        "ply": pf.ply_bytes("ascii", pf.mesh_elements(SQUARE, [[0, 1, 2, 3]])),
        "obj": b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
        "bin": bf.mesh_bin(SQUARE[:3], [(0, 1, 2)]),
        "geo": gf.geo_text(gf.Geo(SQUARE, [[0, 1, 2, 3]])).encode(),
        "bgeo": ga.binary(ga.document(SQUARE, [[0, 1, 2, 3]], point_attrs=[ga.attribute("P", SQUARE)])),
        "klscene": (triangle_scene() + NODE).encode(),
    }


class HostileInputs(pf.ConverterTest):
    prefix = "ply2klmesh_hostile_"

    def run_tool(self, args, limit_mb=400, program=None, nofile=None):
        """Exit code and output of a run that must end within the time-out (a wait ends it)."""
        preexec = None
        if nofile:
            def preexec():
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        timeout = 600 if sanitized(pf.PLY2KLMESH) else 60
        rc, out, err, peak = run_limited([program or pf.PLY2KLMESH, *args], limit_mb, cwd=self.dir, timeout=timeout,
                                         preexec=preexec)
        self.assertNotEqual(rc, -9, "the run did not end: " + out + err)
        self.assertGreaterEqual(rc, 0, "ended by a signal: " + out + err)
        return rc, out + err, peak

    def special(self, kind, name):
        """A pipe, a link to /dev/zero or a folder at name."""
        path = self.path(name)
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "device":
            os.symlink("/dev/zero", path)
        else:
            os.mkdir(path)
        return path

    REASONS = {"fifo": "not a regular file", "device": "not a regular file", "folder": "Is a directory"}

    def test_inputs_that_are_no_regular_file_are_refused_at_once(self):
        for kind in ("fifo", "device", "folder"):
            for ext in ("ply", "obj", "bin", "prt", "geo", "bgeo", "klmesh", "klscene"):
                for mode in (["-info"] if ext == "klmesh" else []) + ["convert"]:
                    with self.subTest(kind=kind, ext=ext, mode=mode):
                        name = "in_%s.%s" % (kind, ext)
                        self.special(kind, name)
                        args = [name, "-info"] if mode == "-info" else [name, "out.klmesh"]
                        if ext == "klscene":
                            args += ["-klsceneNodeName", "n"]
                        rc, out, _ = self.run_tool(args)
                        self.assertNotEqual(rc, 0, out)
                        self.assertIn('"%s' % name if ext != "klscene" else self.path(name), out)
                        self.assertIn(self.REASONS[kind], out)
                        self.assertFalse(os.path.exists(self.path("out.klmesh")))
                        os.path.isdir(self.path(name)) and os.rmdir(self.path(name))
                        os.path.lexists(self.path(name)) and os.remove(self.path(name))

    def test_an_include_that_is_no_regular_file_is_refused_with_its_name(self):
        for kind in ("fifo", "device", "folder"):
            with self.subTest(kind=kind):
                self.special(kind, "inc_" + kind)
                self.write("s.klscene", '#include "inc_%s"\n%s%s' % (kind, triangle_scene(), NODE))
                for program, args in ((None, ["s.klscene", "-klsceneList"]),
                                      (None, ["s.klscene", "-klsceneNodeName", "n"]), (DUMP, ["tree", "s.klscene"])):
                    rc, out, _ = self.run_tool(args, program=program)
                    self.assertNotEqual(rc, 0, out)
                    self.assertIn('Cannot open file \\"%s\\": %s' % (self.path("inc_" + kind), self.REASONS[kind])
                                  if program else 'Cannot open file "%s": %s' % (self.path("inc_" + kind),
                                                                                 self.REASONS[kind]), out)
                    self.assertNotIn("No file", out)
                    self.assertNotIn("not found", out)
                self.assertFalse(os.path.exists(self.path("s.klmesh")))

    def test_a_material_file_that_is_no_regular_file_or_one_endless_line(self):
        obj = good_inputs()["obj"] + b"usemtl red\n"
        self.write("m.obj", obj)
        self.write("p_a.obj", obj)
        self.write("p_b.obj", obj)
        # A sparse file of one line without end, as an unpacked archive can hold.
        with open(self.path("sparse.mtl"), "wb") as f:
            f.truncate(3 << 30)
        cases = (("fifo", "not a regular file"), ("device", "not a regular file"), ("sparse", "is longer than"))
        for kind, reason in cases:
            for args, mtl in ((["m.obj", "out.klmesh"], "m.mtl"), (["p_*.obj", "out.klmesh", "-mergeFiles"], "p_a.mtl")):
                with self.subTest(kind=kind, args=args):
                    if kind == "sparse":
                        os.link(self.path("sparse.mtl"), self.path(mtl))
                    else:
                        self.special(kind, mtl)
                    rc, out, peak = self.run_tool(args, limit_mb=300)
                    os.remove(self.path(mtl))
                    self.assertIn('%s"' % mtl, out)
                    self.assertIn(reason, out)
                    # The material file is a side file: the mesh converts without its names.
                    self.assertEqual(rc, 0, out)
                    self.assertLess(peak, 300)

    def test_a_pattern_passes_over_names_that_are_no_regular_file(self):
        os.mkdir(self.path("frames"))
        for i in (1, 2, 4):
            self.write(os.path.join("frames", "f%02d.ply" % i), good_inputs()["ply"])
        os.mkfifo(self.path("frames", "f03.ply"))
        os.mkdir(self.path("frames", "f05.ply"))
        os.symlink("/dev/zero", self.path("frames", "f06.ply"))
        for args in (["frames/*.ply", "anim.klmesh"], ["frames/*.ply", "merged.klmesh", "-mergeFiles"]):
            with self.subTest(args=args):
                rc, out, _ = self.run_tool(args)
                self.assertEqual(rc, 0, out)
                self.assertIn('"frames/f03.ply" is passed over: it is not a regular file', out)
                self.assertIn('"frames/f05.ply" is passed over: it is a folder', out)
                self.assertIn('"frames/f06.ply" is passed over: it is not a regular file', out)
        self.assertEqual(len(pf.read_klmesh(self.path("anim.klmesh"))["frames"]), 3)

    def test_a_run_again_over_its_own_output(self):
        os.mkdir(self.path("parts"))
        self.write(os.path.join("parts", "a.ply"), good_inputs()["ply"])
        self.write(os.path.join("parts", "b.obj"), good_inputs()["obj"])
        for run in range(2):
            rc, out, _ = self.run_tool(["parts/*", "parts/all.klmesh"])
            self.assertEqual(rc, 0, out)
            self.assertEqual(len(pf.read_klmesh(self.path("parts", "all.klmesh"))["frames"]), 2)
        self.assertIn('"parts/all.klmesh" is passed over: it is the output', out)
        # Without an output name each input is written beside itself; a run again over the
        # folder, also after a run of one frame, once took a.klmesh as an input to be written
        # over itself and failed the whole batch (254) with nothing converted.
        os.remove(self.path("parts", "all.klmesh"))
        for run, options in enumerate(([], [], ["-frame", "0"], [])):
            rc, out, _ = self.run_tool(["parts/*", *options])
            self.assertEqual(rc, 0, out)
            self.assertIn('Converting file "parts/a.ply"', out)
            self.assertIn('Converting file "parts/b.obj"', out)
            if run:
                self.assertIn('"parts/a.klmesh" is passed over: it is the output of "parts/a.ply"', out)
        self.assertRegex(out, r'"parts/a\.0000\.klmesh" is passed over: it is the output of "parts/a\.(ply|klmesh)"')
        self.assertEqual(sorted(os.listdir(self.path("parts"))),
                         ["a.0000.klmesh", "a.klmesh", "a.ply", "b.0000.klmesh", "b.klmesh", "b.obj"])
        # A .klmesh file that a pattern alone names would be written over itself.
        rc, out, _ = self.run_tool(["parts/a.*mesh"])
        self.assertEqual(rc, 256 - 10, out)
        self.assertIn('"parts/a.klmesh" is passed over: its output would be written over it', out)
        # Listing a scene's nodes writes nothing: what lies where its output would go is not looked at.
        self.write("s.klscene", good_inputs()["klscene"])
        os.mkfifo(self.path("s.klmesh"))
        rc, out, _ = self.run_tool(["s.klscene", "-klsceneList"])
        self.assertEqual(rc, 0, out)
        self.assertIn("  n", out)

    def test_a_folder_named_as_a_ply_input_is_named_with_its_reason(self):
        os.mkdir(self.path("d.ply"))
        rc, out, _ = self.run_tool(["d.ply", "out.klmesh"])
        self.assertEqual(rc, 254, out)
        self.assertIn('Cannot open file "d.ply": Is a directory', out)

    def test_included_files_give_their_descriptor_back(self):
        # Each include holds encoded lists that are read only when the mesh is evaluated.
        main = ""
        for i in range(300):
            self.write("i%d.klscene" % i, "GeomStaticMesh m%d {\n  vertices = %s;\n  faces = %s;\n}\n" % (
                i, sw.vector_list([(i, 0, 0), (i + 1, 0, 0), (i, 1, 0)]), sw.int_list([0, 1, 2])))
            main += '#include "i%d.klscene"\n' % i
        self.write("s.klscene", main + NODE.replace("geometry = m;", "geometry = m150;"))
        rc, out, _ = self.run_tool(["s.klscene", "-klsceneNodeName", "n"], nofile=64)
        self.assertEqual(rc, 0, out)
        chs = pf.pieces(pf.read_klmesh(self.path("s.klmesh")))[0][1]
        self.assertEqual(sorted(pf.triples(pf.floats(chs[0]))), [(150, 0, 0), (150, 1, 0), (151, 0, 0)])

    def test_map_channels_that_refer_to_one_buffer_hold_it_once(self):
        uv = [(0.0, 0.0, 0.0)] * (1 << 20)  # 12 MiB of coordinates in a few kilobytes of text
        triangles = 1 << 18

        def scene(references):
            channels = ", ".join("List(%d, buf.uv, buf.f)" % (k + 1) for k in range(references))
            return ("Buffers buf {\n  uv = %s;\n  f = %s;\n}\nGeomStaticMesh m {\n  vertices = %s;\n  faces = %s;\n"
                    "  map_channels = List(%s);\n}\n%s" % (
                        sw.vector_list(uv), sw.int_list([0] * (3 * triangles)), sw.vector_list(SQUARE[:3]),
                        sw.int_list([0, 1, 2] * triangles), channels, NODE))

        peaks = {}
        for references in (1, 20):
            self.write("r%d.klscene" % references, scene(references))
            # The bound is on the resident peak; the address space is left wide, since every
            # compressing thread's malloc arena reserves 64 MiB of it.
            rc, out, peaks[references] = self.run_tool(["r%d.klscene" % references, "-klsceneNodeName", "n"],
                                                       limit_mb=8000)
            self.assertEqual(rc, 0, out)
        chs = pf.pieces(pf.read_klmesh(self.path("r20.klmesh")))[0][1]
        self.assertEqual(sorted(c for c in chs if 1000 <= c < 1100), list(range(1001, 1021)))
        # A copy per channel would add 19 x 12 MiB. (The address sanitizer keeps freed memory in
        # quarantine, so its peaks say nothing about copies.)
        if not sanitized(pf.PLY2KLMESH):
            self.assertLess(peaks[20], peaks[1] + 100, peaks)

    def test_out_of_memory_is_a_failure_with_its_reason(self):
        if sanitized(pf.PLY2KLMESH):
            self.skipTest("the address sanitizer runs without an address-space limit")
        n = 300
        vertices = [(x / n, y / n, ((x * 7 + y * 13) % 17) / 17.0) for y in range(n + 1) for x in range(n + 1)]
        quads = [[y * (n + 1) + x, y * (n + 1) + x + 1, (y + 1) * (n + 1) + x + 1, (y + 1) * (n + 1) + x]
                 for y in range(n) for x in range(n)]
        self.write("big.ply", pf.ply_bytes("binary_little_endian", pf.mesh_elements(vertices, quads)))
        self.write("big.obj", "".join("v %r %r %r\n" % v for v in vertices) +
                   "".join("f %d %d %d %d\n" % tuple(i + 1 for i in q) for q in quads))
        triangles = [t for q in quads for t in ((q[0], q[1], q[2]), (q[0], q[2], q[3]))]
        self.write("big.bin", bf.mesh_bin(vertices, triangles))
        self.write("big.geo", gf.geo_text(gf.Geo(vertices, quads)))
        outcomes = set()
        for name in ("big.ply", "big.obj", "big.bin", "big.geo"):
            # Whether a middle limit suffices depends on how many threads got a malloc arena; the
            # smallest never does and the largest always does, and every one fails with its reason.
            for limit in (20, 30, 40, 60, 80, 100, 140, 200, 400, 8000):
                with self.subTest(name=name, limit=limit):
                    rc, out, _ = self.run_tool([name, "out.klmesh", "-facesPerVoxel", "5000"], limit_mb=limit)
                    self.assertNotIn("terminate called", out)
                    if rc != 0:
                        # The documented code and the input's name (the .bin and .geo readers
                        # once gave 2, and a voxel they could not build went unnamed).
                        self.assertEqual(rc, 252, out)
                        self.assertRegex(out, 'Out of memory [^\n]*"%s"' % name)
                        self.assertFalse(os.path.exists(self.path("out.klmesh")))
                    outcomes.add(rc == 0)
                    os.path.exists(self.path("out.klmesh")) and os.remove(self.path("out.klmesh"))
        self.assertEqual(outcomes, {True, False}, "the limits must cover both a failure and a success")

    def test_failures_of_a_scene_listing_are_failures(self):
        self.write("text.klscene", b"\x00\x01binary, no scene\xff")
        self.write("missing.klscene", '#include "nowhere.klscene"\n' + triangle_scene() + NODE)
        for name, reason in (("text.klscene", "error: "), ("missing.klscene", "nowhere.klscene")):
            with self.subTest(name=name):
                rc, out, _ = self.run_tool([name, "-klsceneList"])
                self.assertNotEqual(rc, 0, out)
                self.assertIn(reason, out)

    def test_a_full_disk_at_the_first_write_names_the_file_and_the_reason(self):
        self.write("m.ply", good_inputs()["ply"])
        self.write("s.klscene", good_inputs()["klscene"])
        for args, output in ((["m.ply", "out.klmesh"], "out.klmesh"),
                             (["s.klscene", "out.klmesh", "-klsceneNodeName", "n"], "out.klmesh")):
            with self.subTest(args=args):
                # No byte may be written: the output goes to pipes, which the limit spares.
                p = subprocess.run([pf.PLY2KLMESH, *args], cwd=self.dir, capture_output=True, timeout=120,
                                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0)))
                rc, out = p.returncode, (p.stdout + p.stderr).decode(errors="replace")
                self.assertEqual(rc, 254, out)
                self.assertIn('Write failed for file "%s": File too large' % output, out)
                self.assertEqual(os.listdir(self.dir).count(output), 0)

    def test_documents_of_another_kind_are_refused(self):
        cases = [
            ("number.bgeo", ga.binary(5), "The document is not a list of keys and values"),
            ("object.bgeo", ga.binary({"pointcount": 3}), "The document is not a list of keys and values"),
            ("empty.geo", b"[]", "holds none of the keys of geometry"),
            ("object.geo", b" [\"info\", {}]", "holds none of the keys of geometry"),
            ("nomesh.bin", bf.bin_bytes(bf.velocity_chunk([])), "The file has no mesh chunk"),
        ]
        for name, data, reason in cases:
            with self.subTest(name=name):
                self.write(name, data)
                rc, out, _ = self.run_tool([name, "out.klmesh"])
                self.assertEqual(rc, 2, out)
                self.assertIn(reason, out)
                self.assertFalse(os.path.exists(self.path("out.klmesh")))

    def test_numbers_wider_than_their_field_are_refused(self):
        p = [ga.attribute("P", SQUARE)]
        wide = [
            ("pointref.bgeo", ga.binary(ga.document(SQUARE, [[0, 1, 2, 3]], point_attrs=p,
                                                    pointref=[ga.Int64((1 << 32) + 2), 1, 2, 3])),
             "Vertex 0 names the point 4294967298 of 4"),
            ("member.bgeo", ga.binary(ga.document(SQUARE, [[0, 1, 2, 3]], point_attrs=p,
                                                  prim_groups=[("g", ("ordered", [ga.Int64((1 << 32) + 1)]))])),
             "Group g names the element 4294967297 of 1"),
            ("points.geo", gf.geo_text(gf.Geo(SQUARE, [[0, 1, 2, 3]])).replace("NPoints 4", "NPoints 4294967300"),
             "NPoints count 4294967300 is outside"),
            ("prims.geo", gf.geo_text(gf.Geo(SQUARE, [[0, 1, 2, 3]])).replace("NPrims 1", "NPrims 4294967298"),
             "NPrims count 4294967298 is outside"),
        ]
        for name, data, reason in wide:
            with self.subTest(name=name):
                self.write(name, data)
                rc, out, _ = self.run_tool([name, "out.klmesh", "-materialIDs"])
                self.assertEqual(rc, 2, out)
                self.assertIn(reason, out)
                self.assertFalse(os.path.exists(self.path("out.klmesh")))
        self.write("m.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nf 1/1 2/2 3/3\n")
        for value in ("100", "64535", "65535", "2147483647", "4294967297", "-1"):
            with self.subTest(mapChannel=value):
                rc, out, _ = self.run_tool(["m.obj", "out.klmesh", "-mapChannel", value])
                self.assertEqual(rc, 64, out)
                self.assertIn("Mapping channel index must be a number from 0 to 99.", out)
                self.assertFalse(os.path.exists(self.path("out.klmesh")))
        rc, out, _ = self.run_tool(["m.obj", "out.klmesh", "-mapChannel", "99"])
        self.assertEqual(rc, 0, out)
        self.assertIn(1099, pf.pieces(pf.read_klmesh(self.path("out.klmesh")))[0][1])
        rc, out, _ = self.run_tool(["m.obj", "out.klmesh", "-facesPerVoxel", "4294967297"])
        self.assertEqual(rc, 64, out)
        self.assertIn("Faces per voxel must be a positive number.", out)


if __name__ == "__main__":
    unittest.main()
