"""`cmake --install BUILD --prefix P` of this build: the programs run from P/bin with nothing of
the build tree (a triangle converts, --version answers); the bridge library lies in P/lib/kelo
with the side files it reads beside itself; a C program (the header compiled as C, strict
prototypes) and a CMake project find the library through pkg-config and find_package and call
it, and the renderer library's stand-in is installed only when asked for."""

import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("KELO_BUILD_DIR", "build")

TRIANGLE = (b"ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
            b"element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n")

# The bridge's C interface from C: texts, and the plugin descriptions it reads from beside itself.
C_PROGRAM = r"""
#include <kelocef_api.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  KeloCefString text = KeloCef_stringNew("from C");
  KeloCefString plugins = KeloCef_stringNew("");
  const bool described = KeloCef_utilsGetPluginsJSON(plugins);
  printf("%s|%s|%d|%d\n", KeloCef_stringCStr(text), KeloCef_buildNumber(), described ? 1 : 0,
         (int)(strlen(KeloCef_stringCStr(plugins)) > 1000));
  KeloCef_stringDelete(plugins);
  KeloCef_stringDelete(text);
  return 0;
}
"""

CMAKE_PROJECT = """cmake_minimum_required(VERSION 3.16)
project(uses_kelocefapi C)
find_package(KeloCefApi 1 REQUIRED)
add_executable(uses uses.c)
target_link_libraries(uses PRIVATE KeloCefApi::kelocefapi)
"""


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)


def sanitized(path):
    """Whether a program or library was built with the address sanitizer."""
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


def sanitizer_env(library):
    """The environment of a program of ours that loads an instrumented library: the sanitizer's
    runtime has to come first in it (the build's own tests preload it the same way)."""
    if not sanitized(library):
        return None
    runtime = run(["cc", "-print-file-name=libasan.so"]).stdout.strip()
    return dict(os.environ, LD_PRELOAD=runtime, ASAN_OPTIONS="detect_leaks=0")


@unittest.skipUnless(shutil.which("pkg-config") and shutil.which("cc"), "needs pkg-config and a C compiler")
class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kelo_install_")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        p = run(["cmake", "--install", BUILD, "--prefix", cls.prefix])
        assert p.returncode == 0, p.stdout + p.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.prefix, *names)

    def test_the_layout(self):
        self.assertEqual(sorted(os.listdir(self.path("bin"))),
                         ["kdenoise", "kelodr_check", "klimg2exr", "lenscal", "ply2klmesh"])
        for name in ("libkelocefapi.so", "libkelowindowsystem.so", "KeloPlugins.json", "KfS2017.so",
                     "kelozoui-linux-x64/kelozoui", "scenes/preview_swatches/generic/main.klscene",
                     "scenes/ies/ies_wall.klscene"):
            self.assertTrue(os.path.isfile(self.path("lib", "kelo", name)), name)
        self.assertTrue(os.path.isfile(self.path("include", "kelocefapi", "kelocef_api.h")))
        # The renderer is another product: its stand-in comes only when asked for.
        self.assertFalse(os.path.exists(self.path("lib", "kelo", "kelolumkit")))

    def test_programs_run_from_the_prefix_alone(self):
        build = os.path.realpath(BUILD)
        for program in os.listdir(self.path("bin")):
            with self.subTest(program=program):
                elf = run(["readelf", "-d", self.path("bin", program)]).stdout
                self.assertNotIn(build, elf)
                p = run([self.path("bin", program), "--version"], env={"PATH": "/usr/bin:/bin"})
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                self.assertTrue(p.stdout.startswith(program + " "), p.stdout)
        work = os.path.join(self.tmp, "work")
        os.makedirs(work, exist_ok=True)
        with open(os.path.join(work, "tri.ply"), "wb") as f:
            f.write(TRIANGLE)
        p = run([self.path("bin", "ply2klmesh"), "tri.ply", "tri.klmesh"], cwd=work)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        p = run([self.path("bin", "ply2klmesh"), "tri.klmesh", "-info"], cwd=work)
        self.assertIn("Total number of triangles: 1", p.stdout)
        self.assertNotIn(os.path.realpath(BUILD), run(["readelf", "-d", self.path("lib", "kelo", "libkelocefapi.so")])
                         .stdout)

    def check_c_program(self, exe):
        p = run([exe], env=sanitizer_env(self.path("lib", "kelo", "libkelocefapi.so")))
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        fields = p.stdout.strip().split("|")
        self.assertEqual(fields[0], "from C")
        self.assertTrue(fields[1], p.stdout)
        self.assertEqual(fields[2:], ["1", "1"], p.stdout)

    def test_a_c_program_through_pkg_config(self):
        src = os.path.join(self.tmp, "uses.c")
        with open(src, "w") as f:
            f.write(C_PROGRAM)
        env = dict(os.environ, PKG_CONFIG_PATH=self.path("lib", "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "kelocefapi"], env=env)
        self.assertEqual(flags.returncode, 0, flags.stderr)
        self.assertEqual(run(["pkg-config", "--modversion", "kelocefapi"], env=env).stdout.strip(), "1.0.0")
        exe = os.path.join(self.tmp, "uses-pkg-config")
        # The header as C, with the strictest prototypes.
        p = run(["sh", "-c", 'cc -std=c11 -Wall -Wextra -Wstrict-prototypes -Werror -o "$0" "$1" $(pkg-config --cflags '
                 '--libs kelocefapi)', exe, src], env=env)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.check_c_program(exe)

    def test_a_cmake_project_through_find_package(self):
        project = os.path.join(self.tmp, "project")
        os.makedirs(project, exist_ok=True)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write(CMAKE_PROJECT)
        with open(os.path.join(project, "uses.c"), "w") as f:
            f.write(C_PROGRAM)
        out = os.path.join(self.tmp, "project-build")
        p = run(["cmake", "-S", project, "-B", out, "-DCMAKE_PREFIX_PATH=" + self.prefix])
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        p = run(["cmake", "--build", out])
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.check_c_program(os.path.join(out, "uses"))

    def test_the_renderer_stand_in_on_request(self):
        prefix = os.path.join(self.tmp, "with-sdk")
        p = run(["cmake", "--install", BUILD, "--prefix", prefix, "--component", "sdk-standin"])
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(os.listdir(os.path.join(prefix, "lib", "kelo", "kelolumkit", "bin")), ["libKeloSDKLibrary.so"])


if __name__ == "__main__":
    unittest.main()
