"""ply2klmesh -mergeVoxels on classic geometry split by primitive groups
(-materialIDs_splitGroups): the three group voxels of one file, ASCII and binary, become one
mesh piece, read back with the independent .klmesh reader."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import geo2klmesh_test as gt  # noqa: E402
import geo_fixtures as gf  # noqa: E402
import ply_fixtures as pf  # noqa: E402

kf = pf.kf


class MergeGeo(pf.ConverterTest):
    prefix = "merge_geo_"

    def test_split_groups_merged_into_one_voxel(self):
        geo = gt.full_mesh()
        geo.prim_groups = [("zeta", {0, 1}, None), ("alpha", {2}, None)]
        p = [tuple(gf.f32(x) for x in pt) for pt in gt.POINTS]
        by_group = ([tuple(p[i] for i in t) for t in gf.fan(gt.POLYGONS[0]) + gf.fan(gt.POLYGONS[1])] +
                    [tuple(p[i] for i in t) for t in gf.fan(gt.POLYGONS[2])] +
                    [tuple(p[i] for i in t) for t in gf.fan(gt.POLYGONS[3])])
        for name, data in (("m.geo", gf.geo_text(geo)), ("b.bgeo", gf.bgeo_bytes(geo))):
            with self.subTest(name=name):
                self.write(name, data)
                self.convert(name, "-facesPerVoxel", "1000000", "-materialIDs_splitGroups")
                out = os.path.splitext(name)[0] + ".klmesh"
                split = pf.read_klmesh(self.path(out))
                self.assertEqual(len(pf.pieces(split, 1)), 3)
                self.convert(name, "-facesPerVoxel", "1000000", "-materialIDs_splitGroups", "-mergeVoxels")
                summary = pf.read_klmesh(self.path(out))
                (chs,) = [c for _b, c in pf.pieces(summary, 1)]
                # The groups' triangles one after the other, each group's vertices appended.
                self.assertEqual(pf.corner_values(chs, 0), by_group)
                split_vertices = sum(c[0].count for _b, c in pf.pieces(split, 1))
                self.assertEqual(chs[0].count, split_vertices)
                self.assertEqual([r[2] for r in pf.triples(pf.ints(chs[6]))], [0, 0, 0, 1, 1, 2])
                ids = [c.id for c in summary["voxels"][[i for i, v in enumerate(summary["voxels"])
                                                        if v[1] == 1][0]][3]]
                self.assertEqual(ids, sorted(ids))
                # Every per-vertex channel keeps one value per vertex of its face channel.
                for c in chs.values():
                    if c.id >= 1000 and c.id < 2000 and c.dep in chs:
                        face = chs[c.dep]
                        self.assertTrue(all(i < c.count for i in pf.ints(face)), c.id)
                (preview,) = [c for _b, c in pf.pieces(summary, 2)]
                _header, objects = kf.read_object_list(preview[12].data)
                self.assertEqual([o[1] for o in objects], [b"merged_objects"])
                self.assertEqual(objects[0][2][4:6], (0, 1))


if __name__ == "__main__":
    unittest.main()
