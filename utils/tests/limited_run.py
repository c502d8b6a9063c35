"""Runs a program of the tree in a child under an address-space limit and reads the child's own peak
resident memory, for the tests of hostile inputs: a reader that allocates for what a header claims,
rather than for what the file holds, fails such a test even where the pages would stay untouched.

Under the address sanitizer (which reserves terabytes of address space) the child runs without the
limit; the peak is still measured."""

import os
import resource
import signal
import subprocess
import tempfile
import threading

MB = 1 << 20


def sanitized(binary):
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def run_limited(args, limit_mb, cwd=None, env=None, timeout=None):
    """(exit code, standard output, standard error, peak resident MB) of args[0] run under limit_mb of
    address space. A child still running after `timeout` seconds is killed (exit code -9): a reader
    that works for what a header claims ends the test instead of hanging it."""
    use_limit = not sanitized(args[0])

    def limit():
        if use_limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit_mb * MB, limit_mb * MB))

    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(args, stdout=out, stderr=err, cwd=cwd, env=env, preexec_fn=limit)
        killer = threading.Timer(timeout, os.kill, (proc.pid, signal.SIGKILL)) if timeout else None
        if killer:
            killer.start()
        # The child is waited for without being reaped, so that the timer can only ever signal it
        # (or its zombie), never a process that took over its number.
        os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
        if killer:
            killer.cancel()
            killer.join()
        # wait4 gives this child's own peak, where RUSAGE_CHILDREN would give the largest of all so far.
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return (proc.returncode, out.read().decode(errors="replace"), err.read().decode(errors="replace"),
                usage.ru_maxrss / 1024)
