"""A program run as a child under an address-space limit, with its own peak resident memory.

Tests of hostile inputs use it to show that a reader allocates for what a file holds, not for
what its header claims: outside the address sanitizer (which reserves terabytes of address
space) the child runs under RLIMIT_AS, so an allocation made from a count alone fails even
where it would be left untouched, and wait4 gives this child's own peak, where
RUSAGE_CHILDREN would give the largest of all children so far."""

import functools
import os
import resource
import subprocess
import tempfile
import threading

MB = 1 << 20


@functools.lru_cache(maxsize=None)
def sanitized(binary):
    """Whether the program was built with the address sanitizer (read once per program)."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


class Limited:
    """What a limited run gave: exit code (negative: the signal), output texts, peak MB."""

    def __init__(self, returncode, stdout, stderr, peak_mb):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.peak_mb = peak_mb

    def __repr__(self):
        return "exit %d, peak %.1f MB\n%s%s" % (self.returncode, self.peak_mb, self.stdout, self.stderr)


def run_limited(args, limit_mb, cwd=None, env=None, stdin=None, timeout=300):
    """Runs args (the program first) under limit_mb of address space; a run that outlasts
    timeout seconds is killed and shows as exit code -9."""
    use_limit = not sanitized(args[0])

    def limit():
        if use_limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit_mb * MB, limit_mb * MB))

    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen([str(a) for a in args], stdout=out, stderr=err, stdin=stdin or subprocess.DEVNULL,
                                cwd=cwd, env=env, preexec_fn=limit)
        # The child is reaped here, by wait4; a timer kills it first when it runs too long.
        reaped = threading.Lock()
        done = False

        def kill():
            with reaped:
                if not done:
                    proc.kill()

        timer = threading.Timer(timeout, kill)
        timer.start()
        _, status, usage = os.wait4(proc.pid, 0)
        with reaped:
            done = True
        timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return Limited(proc.returncode, out.read().decode(errors="replace"),
                       err.read().decode(errors="replace"), usage.ru_maxrss / 1024)
