"""lensprobe's lensfun subcommands on a file of Debian's lensfun database: the
list rows, an import by row number and by name, and an export that xmllint
accepts and that imports again to the same lens."""

import os
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

LENSPROBE = os.path.join(os.environ.get("KELO_BIN_DIR", "build/bin"), "lensprobe")
DATABASE = "/usr/share/lensfun/version_1/slr-canon.xml"


def first_lens_focals():
    """The 35 mm equivalents of the first lens's distortion focal lengths, read
    with Python's own XML parser: lensfun's focal length times the lens's crop factor."""
    lens = ElementTree.parse(DATABASE).getroot().find("lens")
    crop = float(lens.find("cropfactor").text)
    return [float(d.get("focal")) * crop for d in lens.find("calibration").findall("distortion")]


def probe(*args):
    """The exit status, and the result (standard output) or the failure (standard error)."""
    r = subprocess.run([LENSPROBE, *args], capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout if r.returncode == 0 else r.stderr + r.stdout


class LensfunProbe(unittest.TestCase):
    def test_list_import_export(self):
        code, out = probe("lensfun-list", DATABASE)
        self.assertEqual(code, 0)
        rows = out.splitlines()
        self.assertEqual(rows[0], "Canon - Canon EF-S 10-22mm f/3.5-4.5 USM")
        self.assertEqual(len(rows), len(set(rows)))
        with tempfile.TemporaryDirectory() as tmp:
            profile = os.path.join(tmp, "a.kllens")
            code, by_number = probe("lensfun-import", DATABASE, "1", profile)
            self.assertEqual(code, 0)
            code, by_name = probe("lensfun-import", DATABASE, rows[0], profile)
            self.assertEqual(by_name, by_number)
            entries = [line.split() for line in by_number.splitlines()]
            focals = first_lens_focals()
            self.assertEqual(len(focals), 4)
            for e, focal in zip(entries, focals):
                self.assertAlmostEqual(float(e[0]), focal, places=4)
            for e in entries:
                self.assertEqual(e[7:], ["1", "<N/A>"])
            self.assertTrue(os.path.exists(profile))
            self.assertEqual(probe("lensfun-import", DATABASE, "0", profile)[0], 1)
            # The model alone, as lensfun's tools and the file call the lens, names it too; a name
            # of no lens says how lenses are named.
            code, by_model = probe("lensfun-import", DATABASE, rows[0].split(" - ", 1)[1], profile)
            self.assertEqual((code, by_model), (0, by_number))
            code, refused = probe("lensfun-import", DATABASE, "no such lens", profile)
            self.assertEqual(code, 1)
            self.assertIn('no lens "no such lens" in %s (name a lens as lensfun-list prints it, "Maker - Model", '
                          'by its model, or by its number from 1 to %d)' % (DATABASE, len(rows)), refused)

            # A lens of the database with vignetting and no distortion calibration (the
            # Tokina 500 mm mirror lens) has nothing to import: refused, no file written.
            nothing = os.path.join(tmp, "nothing.kllens")
            code, out = probe("lensfun-import", "/usr/share/lensfun/version_1/slr-tokina.xml",
                              "Tokina - Tokina 500mm f/8 RMC Mirror Lens", nothing)
            self.assertEqual(code, 1, out)
            self.assertIn("has no distortion calibration", out)
            self.assertFalse(os.path.exists(nothing))

            xml = os.path.join(tmp, "out.xml")
            code, out = probe("lensfun-export", profile, xml, "Canon & Co", "EF-S 10-22", "10", "22", "1.6")
            self.assertEqual(code, 0, out)
            self.assertEqual(subprocess.run(["xmllint", "--noout", xml]).returncode, 0)
            code, out = probe("lensfun-list", xml)
            self.assertEqual(out, "Canon & Co - EF-S 10-22\n")
            code, again = probe("lensfun-import", xml, "1", os.path.join(tmp, "b.kllens"))
            again = [line.split() for line in again.splitlines()]
            # The export wrote the lens's own focal lengths with the crop factor typed; the
            # import gives the entries' 35 mm equivalents back exactly.
            self.assertEqual([e[0] for e in again], [e[0] for e in entries])
            written = [float(d.get("focal")) for d in ElementTree.parse(xml).getroot().iter("distortion")]
            for w, focal in zip(written, focals):
                self.assertAlmostEqual(w, focal / 1.6, places=3)
            for a, b in zip(entries, again):
                # k1 of the round trip near the original once k0 is divided out
                self.assertAlmostEqual(float(b[2]) / float(b[1]), float(a[2]) / float(a[1]), delta=0.01)
            self.assertEqual(probe("lensfun-export", profile, os.path.join(tmp, "no", "x.xml"),
                                   "a", "b", "1", "2", "1")[0], 1)
            # What lensfun would refuse or misread is refused with the reason.
            refused = os.path.join(tmp, "refused.xml")
            for fields, reason in [(("a", "b", "10", "22", "0"), "The camera crop factor must be a number above 0 and at most 100"),
                                   (("", "b", "10", "22", "1.6"), "The lens maker must not be empty"),
                                   (("a", "b", "10", "", "1.6"), "Focal min and focal max must be numbers above 0")]:
                code, out = probe("lensfun-export", profile, refused, *fields)
                self.assertEqual((code, out), (1, "error 2 " + reason + "\n"))
                self.assertFalse(os.path.exists(refused))

            # A photo without a focal length is left out, and named; lensfun reads the one left.
            mixed = os.path.join(tmp, "mixed.kllens")
            with open(mixed, "w") as f:
                f.write("version 0.2\n")
                for n, (photo, focal) in enumerate([("/p/a.jpg", "24.0"), ("/p/no exif.jpg", "0.0")]):
                    f.write("# Calibration photo #%d begin\ncalibrationPhotoFile=%s\nfocalLength=%s\nk0=1.0\n"
                            "k1=-0.05\nk2=0.0\nsqueeze=1.0\nlambda_x=0.0\nlambda_y=0.0\nflags=1\n"
                            "# Calibration photo #%d end\n\n" % (n, photo, focal, n))
            code, out = probe("lensfun-export", mixed, xml, "a", "b", "10", "22", "1.5")
            self.assertEqual((code, out), (0, "left out /p/no exif.jpg: no focal length\n"))
            written = [d.get("focal") for d in ElementTree.parse(xml).getroot().iter("distortion")]
            self.assertEqual(written, ["16.000"])


if __name__ == "__main__":
    unittest.main()
