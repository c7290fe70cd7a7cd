"""What the checker scripts share: the six programs, how a check fails,
the verdict line of a case, and one more run after Wine's own start
failure.

About one run in 10,000, Wine fails to start a program, any program: the
run ends with status 1 and writes nothing to standard output, standard
error or the terminal.  No program here ends with 1, so that result, and
only that, is run once more, with a line to say so; anything else counts
at once, a second start failure too.
"""

import functools
import os
import subprocess

PROGRAMS = ["arith_table", "equality_report", "print_hundred", "print_then_spin",
            "exit_sum", "exit_difference"]

# Guards against a program that hangs; no test measures speed with them.
RUN_GUARD = 120

# The command that runs the programs (Wine), set by the checker; empty on
# the host.
EMULATOR = []


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def start_failed(code, *outputs):
    return bool(EMULATOR) and code == 1 and not any(outputs)


def note_start_failure(command):
    print(f"note: Wine failed to start {os.path.basename(command[len(EMULATOR)])} "
          "(status 1, no output); running it once more", flush=True)


def once_more_if_wine_fails_to_start(run):
    """Wraps a function that runs a command and returns (exit status, what
    the program wrote, ...)."""
    @functools.wraps(run)
    def run_again_on_start_failure(command, *args, **kwargs):
        result = run(command, *args, **kwargs)
        if start_failed(*result):
            note_start_failure(command)
            result = run(command, *args, **kwargs)
        return result
    return run_again_on_start_failure


def verdict(case, run):
    """Runs a case and prints its verdict; the exit status."""
    try:
        run()
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"FAIL {case}: {failure}")
        return 1
    print(f"ok {case}")
    return 0
