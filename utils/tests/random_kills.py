"""Every program that writes a file, killed outright (SIGKILL) at a moment drawn from a seed
over many runs: no name a run writes may then hold anything but its old content (or nothing,
when it had none) or the whole content a run that was not killed writes; the next run that is
not killed writes every output whole and leaves nothing beside them.

    python3 random_kills.py [--runs N] [--seed S] [--writer NAME] [--keep DIR]

prints the seed, one line per writer (runs, killed before the end, outputs seen old, new or
absent, faults) and the first faults, and exits 1 when any. A run is drawn from (seed, writer,
index) alone: a fault is reproduced by its seed, writer and index."""

import argparse
import collections
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("KELO_BIN_DIR") or os.path.join(os.environ.get("KELO_BUILD_DIR", ""), "bin")
JUNK = b"THE OLD CONTENT OF THIS NAME"

LENSFUN_XML = b"""<lensdatabase><lens><maker>Maker</maker><model>Lens 35-70</model><mount>Generic</mount>
<cropfactor>1</cropfactor><calibration><distortion model="poly5" focal="35" k1="0.01" k2="0.001"/>
<distortion model="poly5" focal="70" k1="0.03" k2="0.003"/></calibration></lens></lensdatabase>
"""


def b(tool):
    return os.path.join(BIN, tool)


def grid_ply(n, binary):
    """A grid of n x n quads as a PLY, big enough that its conversion takes a while."""
    verts = [(x / n, y / n, ((x * 7 + y * 3) % 11) / 50.0) for y in range(n + 1) for x in range(n + 1)]
    faces = [(y * (n + 1) + x, y * (n + 1) + x + 1, (y + 1) * (n + 1) + x + 1, (y + 1) * (n + 1) + x)
             for y in range(n) for x in range(n)]
    head = ("ply\nformat %s 1.0\nelement vertex %d\nproperty float x\nproperty float y\nproperty float z\n"
            "element face %d\nproperty list uchar int vertex_indices\nend_header\n" %
            ("binary_little_endian" if binary else "ascii", len(verts), len(faces))).encode()
    if binary:
        body = b"".join(struct.pack("<fff", *v) for v in verts) + b"".join(struct.pack("<B4i", 4, *f) for f in faces)
    else:
        body = ("".join("%g %g %g\n" % v for v in verts) + "".join("4 %d %d %d %d\n" % f for f in faces)).encode()
    return head + body


class Inputs:
    """The inputs every writer reads, made once in a folder of their own."""

    def __init__(self, folder):
        self.dir = folder
        p = self.path
        with open(p("grid.ply"), "wb") as f:
            f.write(grid_ply(300, True))
        with open(p("small.ply"), "wb") as f:
            f.write(grid_ply(40, False))
        subprocess.run([b("klimg_sample"), p("big.klimg"), "-size", "900", "700", "-channels", "6"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([b("klimg_sample"), p("huge.klimg"), "-size", "2500", "1600", "-channels", "4"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([b("klimg_sample"), p("small.klimg"), "-size", "200", "150"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([b("klimg2exr"), p("small.klimg"), p("small.exr")], check=True, stdout=subprocess.DEVNULL)
        shutil.copyfile(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "alembic", "tests", "data",
                                     "polymesh_anim.abc"), p("anim.abc"))
        with open(p("lenses.xml"), "wb") as f:
            f.write(LENSFUN_XML)
        subprocess.run([b("lensprobe"), "lensfun-import", p("lenses.xml"), "1", p("lens.kllens")], check=True,
                       stdout=subprocess.DEVNULL)
        import numpy as np
        from PIL import Image
        rng = np.random.default_rng(7)
        photo = Image.fromarray(rng.integers(0, 255, (600, 800, 3), dtype=np.uint8))
        for ext in ("png", "jpg", "tif", "bmp"):
            photo.save(p("photo." + ext))

    def path(self, *names):
        return os.path.join(self.dir, *names)


# A writer: its name, the command for an output folder, and the outputs it writes there
# (names in that folder; None: whatever a whole run writes). setup(inputs, folder) puts there
# what the command reads from it. A writer whose outputs are one save (whole_set) leaves them
# all old or all new. An output with a second name (linked: a hard link beside it, which the save
# keeps) always has an old content.
Writer = collections.namedtuple("Writer", "name command outputs setup whole_set linked", defaults=(False, False))


def copy_in(*names):
    def setup(inputs, folder):
        for n in names:
            shutil.copyfile(inputs.path(n), os.path.join(folder, n))
    return setup


def writers(i):
    out = lambda folder, name: os.path.join(folder, name)  # noqa: E731
    photos = [i.path("photo." + e) for e in ("png", "jpg", "tif", "bmp")]
    return [
        Writer("ply2klmesh", lambda d: [b("ply2klmesh"), i.path("grid.ply"), out(d, "grid.klmesh")],
               ["grid.klmesh"], None),
        Writer("ply2klmesh frames", lambda d: [b("ply2klmesh"), os.path.join(d, "f*.ply"), out(d, "anim.klmesh")],
               ["anim.klmesh"], lambda inputs, d: [shutil.copyfile(inputs.path("small.ply"), os.path.join(d, n))
                                                   for n in ("f1.ply", "f2.ply", "f3.ply")]),
        Writer("ply2klmesh -append", lambda d: [b("ply2klmesh"), i.path("grid.ply"), out(d, "grown.klmesh"), "-append"],
               ["grown.klmesh"], None),
        Writer("klimg2exr", lambda d: [b("klimg2exr"), i.path("big.klimg"), out(d, "big.exr")], ["big.exr"], None),
        Writer("klimg2exr -multiPart -half",
               lambda d: [b("klimg2exr"), i.path("big.klimg"), out(d, "parts.exr"), "-multiPart", "-half"],
               ["parts.exr"], None),
        # A save that keeps the file's other names writes the new content over the old one's bytes.
        Writer("klimg2exr, a hard-linked output", lambda d: [b("klimg2exr"), i.path("huge.klimg"), out(d, "linked.exr"),
                                                             "-compression", "none"], ["linked.exr"], None,
               linked=True),
        Writer("klimg2exr -separateFiles",
               lambda d: [b("klimg2exr"), i.path("big.klimg"), out(d, "o.exr"), "-separateFiles", "-threads", "4"],
               None, None, True),
        Writer("ply2klmesh -oneFramePerFile", lambda d: [b("ply2klmesh"), i.path("anim.abc"), out(d, "frame.klmesh"),
                                                         "-oneFramePerFile"], None, None),
        Writer("kdenoise sequence", lambda d: [b("kdenoise"), "-inputFile=" + out(d, "seq*.klimg"), "-display=0",
                                               "-threshold=0.05", "-verboseLevel=1"],
               ["seq_denoised1.klimg", "seq_denoised2.klimg", "seq_denoised3.klimg"],
               lambda inputs, d: [shutil.copyfile(inputs.path("small.klimg"), os.path.join(d, "seq%d.klimg" % k))
                                  for k in (1, 2, 3)]),
        Writer("klimg2exr pattern", lambda d: [b("klimg2exr"), os.path.join(d, "s*.klimg")],
               ["s1.exr", "s2.exr"], lambda inputs, d: [shutil.copyfile(inputs.path("small.klimg"), os.path.join(d, n))
                                                        for n in ("s1.klimg", "s2.klimg")]),
        Writer("kdenoise klimg", lambda d: [b("kdenoise"), "-inputFile=" + out(d, "small.klimg"), "-display=0",
                                            "-threshold=0.05", "-verboseLevel=1"],
               ["small_denoised.klimg"], copy_in("small.klimg")),
        Writer("kdenoise exr", lambda d: [b("kdenoise"), "-inputFile=" + out(d, "small.exr"), "-display=0",
                                          "-threshold=0.05", "-verboseLevel=1"],
               ["small_denoised.exr"], copy_in("small.exr")),
        Writer("lensprobe correct", lambda d: [b("lensprobe"), "correct", i.path("lens.kllens"), "50", "1", "1",
                                               i.path("photo.png"), out(d, "corrected.png")], ["corrected.png"], None),
        Writer("lensprobe distortion-map", lambda d: [b("lensprobe"), "distortion-map", i.path("lens.kllens"),
                                                      i.path("photo.png"), out(d, "map.exr")], ["map.exr"], None),
        Writer("lensprobe edges", lambda d: [b("lensprobe"), "edges", i.path("photo.png"), out(d, "edges.png")],
               ["edges.png"], None),
        Writer("lensprobe lensfun-import", lambda d: [b("lensprobe"), "lensfun-import", i.path("lenses.xml"), "1",
                                                      out(d, "lens.kllens")], ["lens.kllens"], None),
        Writer("lensprobe lensfun-export", lambda d: [b("lensprobe"), "lensfun-export", i.path("lens.kllens"),
                                                      out(d, "lens.xml"), "Maker", "Lens", "35", "70", "1"],
               ["lens.xml"], None),
        Writer("lensprobe chart", lambda d: [b("lensprobe"), "chart", "4:3", out(d, "chart.ps")], ["chart.ps"], None),
        # A batch writes new names only (an old one is kept and the image takes the next free
        # name): what it leaves must be whole, and nothing under a name it never finished.
        Writer("lensprobe batch", lambda d: [b("lensprobe"), "batch", i.path("lens.kllens"), d, "--no-exif",
                                             "focal:35", "--threads", "2"] + photos,
               ["photo_UnDistorted.png", "photo_UnDistorted.jpg", "photo_UnDistorted.tif", "photo_UnDistorted.bmp"],
               None),
        Writer("lensprobe batch exr --map", lambda d: [b("lensprobe"), "batch", i.path("lens.kllens"), d, "--no-exif",
                                                       "focal:35", "--format", "2", "--map"] + photos[:2],
               None, None),
    ]


def run_whole(command, cwd):
    p = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=600)
    return p.returncode, p.stdout.decode(errors="replace")[-300:]


def frames(klmesh):
    """The frames ply2klmesh -info reads in a .klmesh, or None when it cannot read it."""
    p = subprocess.run([b("ply2klmesh"), klmesh, "-info"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=300)
    said = p.stdout.decode(errors="replace")
    if p.returncode != 0 or "Number of frames:" not in said:
        return None
    return int(said.split("Number of frames:")[1].split()[0])


def snapshot(folder):
    return {n: open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))
            if os.path.isfile(os.path.join(folder, n))}


def fresh_folder(tmp):
    """The one folder every run writes into, made anew: the programs write their command line
    into some outputs, so a run's bytes are compared with those of a run in the same place."""
    folder = os.path.join(tmp, "work")
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)
    return folder


def reference(i, writer, tmp):
    """The outputs of a run that was not killed (name -> bytes), the names its setup makes, and
    its time."""
    folder = fresh_folder(tmp)
    if writer.setup:
        writer.setup(i, folder)
    before = set(os.listdir(folder))
    start = time.monotonic()
    rc, said = run_whole(writer.command(folder), folder)
    took = time.monotonic() - start
    if rc != 0:
        raise RuntimeError("%s: exit %d: %s" % (writer.name, rc, said))
    made = {n: v for n, v in snapshot(folder).items() if n not in before}
    again = fresh_folder(tmp)
    if writer.setup:
        writer.setup(i, again)
    run_whole(writer.command(again), again)
    stable = {n: v for n, v in snapshot(again).items() if n not in before}
    # Outputs whose bytes change from run to run (a time stamp) are compared by presence only.
    return made, {n for n in made if stable.get(n) != made[n]}, before, took


def is_temporary(name, outputs):
    """A file a killed save may leave beside its outputs: its temporary (the next save removes it)."""
    return name.endswith(".part") or any(name.startswith("." + o) or name.startswith(o + ".") for o in outputs)


def one_run(i, writer, index, seed, ref, tmp, keep):
    """Kills one run at its drawn moment; returns (killed, {output: old|new|absent}, faults)."""
    made, varying, inputs, took = ref
    r = random.Random("%d/%s/%d" % (seed, writer.name, index))
    folder = fresh_folder(tmp)
    if writer.setup:
        writer.setup(i, folder)
    appending = writer.name.endswith("-append")
    # The names it writes start with an old content of their own, or do not exist (a batch's
    # old names are passed over, not replaced).
    old = {}
    expected = writer.outputs if writer.outputs is not None else sorted(made)
    if appending or writer.linked or ("batch" not in writer.name and r.random() < 0.6):
        for n in expected:
            content = made[n] + JUNK if not appending else made[n]
            if appending:  # an append grows the file its first frame made
                run_whole(writer.command(folder), folder)
                content = open(os.path.join(folder, n), "rb").read()
            else:
                with open(os.path.join(folder, n), "wb") as f:
                    f.write(content)
                if writer.linked:
                    os.link(os.path.join(folder, n), os.path.join(folder, n + ".link"))
            old[n] = content
    grown = None
    frames_of_old = None
    if appending:
        frames_of_old = frames(os.path.join(folder, writer.outputs[0]))
        # The whole content of one more append, and the old one back.
        run_whole(writer.command(folder), folder)
        grown = {n: v for n, v in snapshot(folder).items() if n in old}
        for n, v in old.items():
            with open(os.path.join(folder, n), "wb") as f:
                f.write(v)
    # Anywhere in the run, and often about its end, where the output is put in place.
    delay = r.uniform(0, took * 1.1) if r.random() < 0.6 else r.uniform(0.8 * took, 1.05 * took)
    p = subprocess.Popen(writer.command(folder), cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    time.sleep(delay)
    p.send_signal(signal.SIGKILL)
    p.wait()
    killed = p.returncode == -signal.SIGKILL
    faults, seen = [], {}
    now = snapshot(folder)
    if keep:
        killed_state = os.path.join(tmp, "killed")
        shutil.rmtree(killed_state, ignore_errors=True)
        shutil.copytree(folder, killed_state)
    for n in expected:
        new = grown[n] if grown else made.get(n)
        if n not in now:
            seen[n] = "absent"
            if n in old:
                faults.append("%s: the old file is gone" % n)
        elif n in old and now[n] == old[n]:
            seen[n] = "old"
        elif appending and now[n].startswith(old[n]) and frames(os.path.join(folder, n)) == frames_of_old:
            # A killed append leaves what it wrote past the old end, which the header does not
            # name yet: the file reads as the old one, and the next append cuts it off.
            seen[n] = "old"
        elif now[n] == new or (n in varying and len(now[n]) == len(new)):
            seen[n] = "new"
        else:
            seen[n] = "torn"
            faults.append("%s: %d bytes, neither the old %s nor the new %d" %
                          (n, len(now[n]), len(old[n]) if n in old else "(none)", len(new)))
    states = {seen[n] for n in expected}
    if writer.whole_set and len(states) > 1:
        faults.append("the set is mixed: %s" % ", ".join("%s %s" % (n, seen[n]) for n in expected))
    for n in now:
        if n in expected or n in inputs or is_temporary(n, expected) or (writer.linked and n.endswith(".link")):
            continue
        faults.append("%s: left under a name no run writes (%d bytes)" % (n, len(now[n])))
    # The next run that is not killed writes every output whole and nothing beside them.
    rc, said = run_whole(writer.command(folder), folder)
    after = snapshot(folder)
    if rc != 0 and "batch" not in writer.name:
        faults.append("the next run failed: exit %d: %s" % (rc, said))
    for n in after:
        if n not in inputs and n not in expected and "batch" not in writer.name and not n.endswith(".link"):
            faults.append("%s left after the next run" % n)
    if faults and keep:
        dest = os.path.join(keep, "%s-%d" % (writer.name.replace(" ", "_"), index))
        shutil.copytree(os.path.join(tmp, "killed"), dest)
    return killed, seen, ["seed %d %s run %d (killed at %.3f s of %.3f s): %s" % (seed, writer.name, index, delay,
                                                                               took, f) for f in faults]


def run(runs, seed, names=None, keep=None, out=sys.stdout):
    tmp = tempfile.mkdtemp()
    table = collections.OrderedDict()
    try:
        i = Inputs(tempfile.mkdtemp(dir=tmp))
        for writer in writers(i):
            if names and writer.name not in names:
                continue
            ref = reference(i, writer, tmp)
            row = table[writer.name] = [0, 0, collections.Counter(), []]
            for k in range(runs):
                killed, seen, faults = one_run(i, writer, k, seed, ref, tmp, keep)
                row[0] += 1
                row[1] += killed
                row[2].update(seen.values())
                row[3] += faults
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return table


def print_table(seed, table, out=sys.stdout):
    print("seed %d" % seed, file=out)
    print("%-28s %5s %7s %5s %5s %7s %6s" % ("writer", "runs", "killed", "old", "new", "absent", "faults"), file=out)
    for name, (n, killed, seen, faults) in table.items():
        print("%-28s %5d %7d %5d %5d %7d %6d" % (name, n, killed, seen["old"], seen["new"], seen["absent"],
                                                 len(faults)), file=out)
    for name, row in table.items():
        for line in row[3][:5]:
            print("  " + line, file=out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--writer", action="append")
    ap.add_argument("--keep")
    a = ap.parse_args()
    table = run(a.runs, a.seed, a.writer, a.keep)
    print_table(a.seed, table)
    return 1 if any(row[3] for row in table.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
