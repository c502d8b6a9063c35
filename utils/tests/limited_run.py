"""A program run as a child under an address-space limit, with its own peak resident memory.

Tests of hostile inputs use it to show that a reader allocates for what a file holds, not for
what its header claims: outside the address sanitizer (which reserves terabytes of address
space) the child runs under RLIMIT_AS, so an allocation made from a count alone fails even
where its pages would stay untouched, and wait4 gives this child's own peak, where
RUSAGE_CHILDREN would give the largest of all children so far. Under the sanitizer the child
runs without the limit; the peak is still measured."""

import collections
import functools
import os
import resource
import signal
import subprocess
import tempfile
import threading

MB = 1 << 20


@functools.lru_cache(maxsize=None)
def sanitized(binary):
    """Whether the program was built with the address sanitizer (read once per program)."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


class Limited(collections.namedtuple("Limited", "returncode stdout stderr peak_mb")):
    """What a limited run gave: exit code (negative: the signal), output texts, peak MB.
    It unpacks as (exit code, standard output, standard error, peak MB)."""

    __slots__ = ()

    def __repr__(self):
        return "exit %d, peak %.1f MB\n%s%s" % (self.returncode, self.peak_mb, self.stdout, self.stderr)


def run_limited(args, limit_mb, cwd=None, env=None, stdin=None, timeout=300, preexec=None):
    """Runs args (the program first) under limit_mb of address space. A child still running after
    `timeout` seconds is killed (exit code -9): a reader that works for what a header claims ends
    the test instead of hanging it. preexec, when given, runs in the child before the program (other
    limits: descriptors, file size)."""
    args = [str(a) for a in args]
    use_limit = not sanitized(args[0])

    def limit():
        if preexec:
            preexec()
        if use_limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit_mb * MB, limit_mb * MB))

    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(args, stdout=out, stderr=err, stdin=stdin or subprocess.DEVNULL,
                                cwd=cwd, env=env, preexec_fn=limit)
        killer = threading.Timer(timeout, os.kill, (proc.pid, signal.SIGKILL)) if timeout else None
        if killer:
            killer.start()
        # The child is waited for without being reaped, so that the timer can only ever signal it
        # (or its zombie), never a process that took over its number.
        os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
        if killer:
            killer.cancel()
            killer.join()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return Limited(proc.returncode, out.read().decode(errors="replace"),
                       err.read().decode(errors="replace"), usage.ru_maxrss / 1024)
