"""A few hundred valid PLY, OBJ, classic and JSON .geo/.bgeo, particle-fluid .bin, PRT particles, .klscene scene files and Alembic files (meshes, subdivision
surfaces, curves, points; arbitrary parameters of every type, objects with nothing to draw;
animated archives frame by frame) drawn from fixed seeds (valid_files_generator.py):
every corner the converter writes is the one put in, -info of each archive agrees with -info of
its conversion, and assimp reads the points the converter does where it reads the form.
`make check-peers` runs thousands."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import valid_files_generator as gen  # noqa: E402


class GeneratedValidFiles(unittest.TestCase):
    def check(self, form, count, seed):
        results = gen.run_cases([form], count, seed, with_assimp=True, info_every=4)
        _count, bad = results[form]
        self.assertEqual(bad, [], "\n" + gen.table(results))

    def test_ply(self):
        self.check("ply", 80, 1)

    def test_obj(self):
        self.check("obj", 80, 1)
        self.check("obj-mixed", 60, 1)
        # Faces among points, lines, free-form curves and surfaces and grouping statements:
        # each kind left out named in a warning.
        self.check("obj-elements", 30, 1)

    def test_ply_lists_of_every_count_type(self):
        self.check("ply-lists", 30, 1)

    def test_classic_geometry(self):
        self.check("geo", 60, 1)

    def test_json_geometry(self):
        self.check("ga", 60, 1)

    def test_scene_files(self):
        self.check("klscene", 40, 1)
        self.check("klscene-lists", 40, 1)

    def test_prt_particles(self):
        self.check("prt", 40, 1)

    def test_particle_fluid_bin(self):
        self.check("bin", 40, 1)

    @unittest.skipUnless(os.access(gen.ABC_GENERATE, os.X_OK), "the reference Alembic library's writer is not built")
    def test_alembic(self):
        self.check("abc", 90, 1)
        self.check("abc-points", 50, 1)

    @unittest.skipUnless(os.access(gen.ABC_GENERATE, os.X_OK), "the reference Alembic library's writer is not built")
    def test_alembic_parameter_types_empty_objects_and_curves(self):
        # Each converted with one worker and with four; what is left out named in a warning.
        self.check("abc-types", 60, 1)
        self.check("abc-empty", 30, 1)
        self.check("abc-curves", 50, 1)

    @unittest.skipUnless(os.access(gen.ABC_GENERATE, os.X_OK), "the reference Alembic library's writer is not built")
    def test_animated_alembic(self):
        # Every frame against the reference library's reading: time samplings, changing
        # topology, transforms and visibility.
        self.check("abc-time", 40, 1)
        self.check("abc-topology", 25, 1)
        self.check("abc-xforms", 35, 1)
        # Rotation, scale and shear blended between samples; parameters of cyclic and acyclic
        # samplings of their own.
        self.check("abc-xform-blend", 12, 1)
        # A turning transform whose box the archive's listing once summed in other roundings
        # than the written pieces' boxes: -info showed -5.022 for the archive, -5.023 for the file.
        self.check("abc-xform-blend", 1, 1107)
        self.check("abc-param-times", 15, 1)


if __name__ == "__main__":
    unittest.main()
