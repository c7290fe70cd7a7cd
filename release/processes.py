"""A child in a session of its own, so that a stop ends all that it
started (a build runs compilers, ninja, cpack; mmdebstrap runs apt), not
only the child itself."""

import os
import signal
import subprocess


def start(command, log, **options):
    """The command started in a new session, its output into the open
    file `log`, with nothing on its standard input."""
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT, start_new_session=True, **options)


def end(processes):
    """Waits for each process, then kills what is left of its session's
    group; on an exception (a stop) it kills them first."""
    try:
        for process in processes:
            process.wait()
    finally:
        for process in processes:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()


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
        finally:
            end([process])
    return process.returncode
