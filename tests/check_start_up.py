#!/usr/bin/env python3
"""Checks the start-up layer through start_up_driver: what it hands main
(the arguments, the environment), how a Windows command line is split,
and printf's counts and buffering.

    check_start_up.py CASE --bin DIR --drivers DIR [--suffix .exe]
                      [--windows] [--emulator CMD ...]

On the host the start-up is the C library's, and the cases show the
splitting of a Windows command line and that the expectations here agree
with glibc's or musl's printf; under Wine they check the project's own
runtime.
"""

import os
import re
import signal
import string
import subprocess
import sys

from check_programs import run_on_terminal, run_to_file, run_to_pipe, runner_of_command_line
from harness import RUN_GUARD, Failure, check, once_more_if_wine_fails_to_start, verdict

INT_MIN, INT_MAX = -2**31, 2**31 - 1
DRIVER = "start_up_driver"


def strings_shown(out, runner):
    """The strings that the driver showed: one line each, of byte codes."""
    text = out.replace(b"\r\n", b"\n") if runner.windows else out
    check(text.endswith(b"\n") or text == b"", f"the driver's output is cut short: {out[-80:]!r}")
    return [bytes(int(code) for code in line.split()) for line in text.decode("ascii").splitlines()]


def run_driver(runner, arguments, env=None):
    command = runner.command(DRIVER, arguments, folder=runner.drivers)
    code, out, err = run_to_pipe(command, env=env)
    check(code == 0 and err == b"", f"{DRIVER} {arguments[0]}: exit status {code}, stderr {err!r}")
    return out


# --- the command line ------------------------------------------------------

# (command line, the arguments that it holds), as the Microsoft C runtime
# documents the rules, and their edges.
COMMAND_LINES = [
    ('"a b c" d e', ["a b c", "d", "e"]),
    ('"ab\\"c" "\\\\" d', ['ab"c', "\\", "d"]),
    ('a\\\\\\b d"e f"g h', ["a\\\\\\b", "de fg", "h"]),
    ('a\\\\\\"b c d', ['a\\"b', "c", "d"]),
    ('a\\\\\\\\"b c" d e', ["a\\\\b c", "d", "e"]),
    ('a"b"" c d', ['ab" c d']),
    ('"" "" x', ["", "", "x"]),
    ('  \t lead and\ttabs  \t', ["lead", "and", "tabs"]),
    ('trailing\\ \\\\ \\\\\\', ["trailing\\", "\\\\", "\\\\\\"]),
    ('"unterminated quote', ["unterminated quote"]),
    ('"ends in a backslash\\"', ['ends in a backslash"']),
    ('a""b """" x"""y', ["ab", '"', 'x"y']),
    ('', []),
]
# argv[0] is a path: quotes only group, backslashes are only backslashes.
PROGRAM_NAMES = [
    ('"C:\\Program Files\\a.exe" x', ["C:\\Program Files\\a.exe", "x"]),
    ('C:\\dir\\"quoted part"\\a.exe', ["C:\\dir\\quoted part\\a.exe"]),
    ('a\\"b c', ["a\\b c"]),
    ('', [""]),
    ('  x', ["", "x"]),
]


def case_command_line(runner):
    for line, expected in COMMAND_LINES:
        shown = strings_shown(run_driver(runner, ["split", "program " + line]), runner)
        expected = [b"program"] + [a.encode() for a in expected]
        check(shown == expected, f"{line!r} is split into {shown}, expected {expected}")
    for line, expected in PROGRAM_NAMES:
        shown = strings_shown(run_driver(runner, ["split", line]), runner)
        expected = [a.encode() for a in expected]
        check(shown == expected, f"{line!r} is split into {shown}, expected {expected}")


# Argument lists that the command line must carry to main unchanged, as
# Wine writes them into one (quoting and escaping as the rules need).
ARGUMENT_LISTS = [
    ["", " ", "\t", '"', '""', "\\", "\\\\", '\\"', 'a\\\\"b', "a b\\", "end\\\\", "%d%n%s"],
    [f"argument{i}" for i in range(2000)],
    ["x" * 30000],
    [string.printable.replace("\r", "").replace("\n", "").replace("\x0b", "").replace("\x0c", "")],
]


def case_arguments(runner):
    for arguments in ARGUMENT_LISTS:
        shown = strings_shown(run_driver(runner, ["arguments"] + arguments), runner)
        name = re.split(r"[\\/]", shown[0].decode(errors="replace"))[-1] if shown else ""
        check(name == DRIVER + runner.suffix, f"argv[0] is {shown[:1]}")
        expected = [b"arguments"] + [a.encode() for a in arguments]
        if shown[1:] != expected:
            first = next(i for i, e in enumerate(expected) if shown[1 + i:2 + i] != [e])
            raise Failure(f"of {len(expected)} arguments, main has {len(shown) - 1}; argument {first} "
                          f"is {shown[1 + first:2 + first]}, expected {expected[first]!r}")


ODD_VARIABLES = {"START_UP_BLANKS": "a = b  c", "START_UP_QUOTES": '"\\"', "START_UP_EQUALS": "=x="}


def case_environment(runner):
    shown = strings_shown(run_driver(runner, ["environment"], env=dict(os.environ, **ODD_VARIABLES)),
                          runner)
    for name, value in ODD_VARIABLES.items():
        check(f"{name}={value}".encode() in shown, f"{name}={value} is not in envp: {shown}")
    check(not any(s.startswith(b"=") for s in shown), f"envp has a per-drive directory: {shown}")
    check(len(shown) == len(set(shown)), "envp repeats a string")
    if runner.windows:
        # Wine's blocks hold no per-drive directories: the driver starts
        # itself with a block that does ("=C:=C:\\dir", "=D:=D:\\").
        env = dict(os.environ, **ODD_VARIABLES)
        shown = strings_shown(run_driver(runner, ["drive-directories"], env=env), runner)
        check(f"START_UP_BLANKS={ODD_VARIABLES['START_UP_BLANKS']}".encode() in shown,
              f"the child's envp lacks its variables: {shown}")
        check(not any(s.startswith(b"=") for s in shown),
              f"envp keeps the block's per-drive directories: {[s for s in shown if s[:1] == b'=']}")


# --- printf ----------------------------------------------------------------

# The formats of the programs, and a percent sign, each on these values:
# as start_up_driver.cpp has them.
PROGRAM_FORMATS = ["%d+%d = %d\n", "%d-%d = %d\n", "%d*%d = %d\n", "%d/%d = %d\n",
                   "%d* (%d+%d) = %d\n", "%d*  %d+%d  = %d\n", "%d est different de %d\n",
                   "%d est egal a %d\n", "%d", "Toto", "100%%\n"]
UNSUPPORTED_FORMATS = 7
VALUES = [INT_MIN, -1, 0, INT_MAX]


def counts_output(texts, counts):
    """The driver's output: the texts, then the counts that printf returned."""
    return ("".join(texts) + "counts:" + "".join(f" {c}" for c in counts) + "\n").encode("ascii")


def case_printf_counts(runner):
    texts = [f % ((v,) * f.count("%d")) for f in PROGRAM_FORMATS for v in VALUES]
    expected = runner.redirected(counts_output(texts, [len(t) for t in texts]))
    out = run_driver(runner, ["counts"])
    check(out == expected, f"printf wrote {out!r}, expected {expected!r}")


def case_unsupported_conversions(runner):
    """Each conversion that printf does not know writes nothing and
    returns -1."""
    expected = runner.redirected(counts_output([], [-1] * UNSUPPORTED_FORMATS * len(VALUES)))
    out = run_driver(runner, ["unsupported"])
    check(out == expected, f"printf wrote {out!r}, expected {expected!r}")


# --- delivery ----------------------------------------------------------------

BUFFER = 4096


def filled(n):
    """What start_up_driver fill N passes to printf: N characters, every
    eighth a line feed."""
    return "".join("\n" if i % 8 == 7 else "x" for i in range(n)).encode()


def case_buffer_edges(runner):
    """To a file or a pipe, text waits in a buffer of 4096 characters (line
    feeds counted once), written out when a character finds it full: a
    process that ends without the normal exit has delivered only the
    buffers filled before.  To a terminal each call is delivered before it
    returns, so all of it shows."""
    for n in (0, 1, BUFFER - 1, BUFFER, BUFFER + 1, 2 * BUFFER, 2 * BUFFER + 1):
        command = runner.command(DRIVER, ["fill", str(n)], folder=runner.drivers)
        delivered = runner.redirected(filled((n - 1) // BUFFER * BUFFER if n else 0))
        for sink, run in (("a file", run_to_file), ("a pipe", run_to_pipe)):
            code, out, err = run(command)
            check((code, err) == (0, b""), f"fill {n} to {sink}: exit status {code}, stderr {err!r}")
            check(out == delivered, f"fill {n} to {sink}: {len(out)} bytes arrived, expected "
                                    f"{len(delivered)} ({out[-40:]!r})")
    for n in (1, BUFFER + 1):
        code, shown, err = run_on_terminal(runner.command(DRIVER, ["fill", str(n)], folder=runner.drivers))
        check(shown == filled(n), f"fill {n} on a terminal: it shows {len(shown)} bytes of {n}")


@once_more_if_wine_fails_to_start
def counts_to_pipe_without_reader(command):
    """(exit status, stderr) of the driver writing to a pipe whose reader
    has gone, SIGPIPE ignored."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=write_end,
                              stderr=subprocess.PIPE, timeout=RUN_GUARD,
                              preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
    finally:
        os.close(write_end)
    return proc.returncode, proc.stderr


def case_failed_call(runner):
    """The call during whose text a write fails returns -1, and the next
    call, whose text only waits in the buffer, its own count (the driver
    writes the counts to stderr)."""
    code, counts = counts_to_pipe_without_reader(
        runner.command(DRIVER, ["failed-call"], folder=runner.drivers))
    check((code, counts) == (0, b" -1 2\n"),
          f"exit status {code}, counts {counts!r}; expected 0 and b' -1 2\\n'")


# N for the driver's block: its first and last slots, one past (slot 0
# again), and a value that fills more digits than the block's size.
MEMORY_VALUES = [0, 1, 255, 256, 1000000]


def case_memory(runner):
    """A block set to zero and copied twice, by the memset and memcpy that
    compilers call for it (on Windows, the start-up layer's), holds N and
    nothing else."""
    for n in MEMORY_VALUES:
        text = run_driver(runner, ["memory", str(n)])
        expected = f"{n}\r\n" if runner.windows else f"{n}\n"
        check(text == expected.encode(), f"memory {n}: {text!r}, expected {expected!r}")


# The cookie's value before the loader sets it, and the status of a
# process whose frame was overrun (its low byte under Wine).
DEFAULT_COOKIE = 0x00002B992DDFA232
STATUS_STACK_BUFFER_OVERRUN = 0xC0000409


def cookie_of(runner):
    high, low = (int(half) & 0xFFFFFFFF for half in run_driver(runner, ["cookie"]).split())
    return high << 32 | low


def case_security_cookie(runner):
    """MSVC's ABI: each run's stack cookie is set afresh by the loader,
    never its default; a frame filled to its array's end returns, and one
    overrun ends the process at once, with nothing flushed, with
    STATUS_STACK_BUFFER_OVERRUN."""
    cookies = [cookie_of(runner), cookie_of(runner)]
    check(DEFAULT_COOKIE not in cookies and cookies[0] != cookies[1],
          f"the cookies of two runs: {[hex(c) for c in cookies]}, the default {DEFAULT_COOKIE:#x}")
    newline = b"\r\n" if runner.windows else b"\n"
    overrun = STATUS_STACK_BUFFER_OVERRUN & 0xFF if runner.emulator else STATUS_STACK_BUFFER_OVERRUN
    for n, expected in [(16, (0, b"120" + newline + b"returned" + newline)), (64, (overrun, b""))]:
        code, out, err = run_to_pipe(runner.command(DRIVER, ["overrun", str(n)], folder=runner.drivers))
        check((code, out, err) == (*expected, b""),
              f"{n} bytes into 16: exit status {code}, stdout {out!r}, stderr {err!r}; expected {expected}")


def main():
    args, runner, parser = runner_of_command_line()
    cases = {
        "start_up.command_line": case_command_line,
        "start_up.arguments": case_arguments,
        "start_up.environment": case_environment,
        "start_up.printf_counts": case_printf_counts,
        "start_up.unsupported_conversions": case_unsupported_conversions,
        "start_up.buffer_edges": case_buffer_edges,
        "start_up.failed_call": case_failed_call,
        "start_up.memory": case_memory,
        "start_up.security_cookie": case_security_cookie,
    }
    if args.case not in cases:
        parser.error(f"unknown case {args.case}")
    return verdict(args.case, lambda: cases[args.case](runner))


if __name__ == "__main__":
    sys.exit(main())
