"""A child in a session of its own, so that a stop ends all that it
started (a build runs compilers, ninja, cpack; mmdebstrap runs apt and
dpkg), not only the child itself."""

import os
import signal
import subprocess
import time


def start(command, log, **options):
    """The command started in a new session, its output into the open
    file `log`, with nothing on its standard input."""
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT, start_new_session=True, **options)


def group_gone(pid, patience=60.0):
    """Waits until no process is left in the group `pid`; whether none is.
    What was killed goes as soon as it is next scheduled, which a loaded
    machine may put off for a second or more, and a killed process in the
    middle of a system call ends it first: `patience` seconds is only a
    guard against one that never ends."""
    deadline = time.monotonic() + patience
    while True:
        try:
            os.killpg(pid, 0)
        except ProcessLookupError:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def end(processes):
    """Kills what is left of each process's session group, the process
    itself too if it still runs (a stop), and waits for them."""
    for process in processes:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for process in processes:
        process.wait()
        group_gone(process.pid)


def run_logged(command, log_path, tick=None, every=10, **options):
    """Runs the command in a session of its own, its lines in log_path;
    its exit status.  With `tick`, calls it every `every` seconds while
    the command runs."""
    with open(log_path, "w") as log:
        process = start(command, log, **options)
        try:
            while tick:
                try:
                    process.wait(timeout=every)
                    break
                except subprocess.TimeoutExpired:
                    tick()
            process.wait()
        finally:
            end([process])
    return process.returncode
