#!/usr/bin/env python3
"""Runs the built programs and checks what reaches a file, a pipe and a
terminal, and how each program ends.

    check_programs.py CASE --bin DIR --drivers DIR [--suffix .exe]
                      [--windows] [--emulator CMD ...]

CASE is PROGRAM.redirected or PROGRAM.terminal, or one of the names in
main()'s table.
With --windows the programs are Windows executables, run through the
emulator (Wine): redirected line feeds then arrive as CR LF.
"""

import argparse
import os
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time

# On a Windows host only the cases that need no terminal and no signals
# run (tests/CMakeLists.txt); the others need these.
if os.name == "posix":
    import fcntl
    import resource
    import termios

from harness import (EMULATOR, RUN_GUARD, Failure, check, note_start_failure,
                     once_more_if_wine_fails_to_start, start_failed, verdict)

INT_MIN, INT_MAX = -2**31, 2**31 - 1

ARITH_TABLE = b"""\
1+3 = 4
1-3 = -2
1*3 = 3
1/3 = 0
1+1 = 2
1* (1+3) = 4
1*  1+3  = 4
5+2 = 7
5-2 = 3
5*2 = 10
5/2 = 2
5+1 = 6
5* (5+2) = 35
5*  5+2  = 27
"""

EQUALITY_REPORT = b"""\
2 est different de 1
1 est different de 2
1 est egal a 1
"""

# Program: (standard output, exit status).
FINISHING_PROGRAMS = {
    "arith_table": (ARITH_TABLE, 14),
    "equality_report": (EQUALITY_REPORT, 15),
    "print_hundred": (b"100", 3),
    "exit_sum": (b"", 15),
    "exit_difference": (b"", 3),
}

ARGUMENT_LISTS = [
    [],
    [f"argument{i}" for i in range(200)],
    ["", " ", "-", "--help", "/?", "%d%n%s%s", "a b\tc", "caf\u00e9", "*", "-1"],
]

ENVIRONMENTS = {
    "odd variables": {"LC_ALL": "fr_FR.UTF-8", "LANG": "fr_FR.UTF-8", "TZ": "Pacific/Kiritimati",
                      "POSIXLY_CORRECT": "1", "PRINTF_FORMAT": "%x%n", "COLUMNS": "3"},
    "nearly empty": None,  # only what the emulator needs
}

# The stops that the cases send, set back to their defaults for the
# program under test: started under nohup or as a background job, the
# suite inherits SIGHUP or SIGINT ignored, and an ignored signal stays
# ignored across exec.
STOPS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))


def stops_at_default():
    for stop in STOPS:
        signal.signal(stop, signal.SIG_DFL)


# Wine's own variables are the only ones an emptied environment keeps,
# and natively on Windows the one its system's libraries need.
EMULATOR_VARIABLES = ("PATH", "HOME", "WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "SYSTEMROOT")


class Runner:
    def __init__(self, args):
        self.bin = args.bin
        self.drivers = args.drivers
        self.suffix = args.suffix
        self.windows = args.windows
        self.emulator = args.emulator or []

    def command(self, name, arguments=(), folder=None):
        path = os.path.join(folder or self.bin, name + self.suffix)
        return self.emulator + [path] + list(arguments)

    def redirected(self, text):
        """What a text written through printf looks like in a file or pipe."""
        return text.replace(b"\n", b"\r\n") if self.windows else text

    def environment(self, extra):
        if extra is None:
            return {k: v for k, v in os.environ.items() if k in EMULATOR_VARIABLES}
        return dict(os.environ, **extra)


def run_with_stdout(command, stdout, env=None, preexec_fn=None):
    """(exit status, stderr).  stderr goes to a file: under Wine, helper
    processes that a run may start inherit it and would hold a pipe open."""
    with tempfile.TemporaryFile() as err:
        proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=stdout, stderr=err,
                              env=env, preexec_fn=preexec_fn, timeout=RUN_GUARD)
        err.seek(0)
        return proc.returncode, err.read()


@once_more_if_wine_fails_to_start
def run_to_file(command, env=None, preexec_fn=None):
    with tempfile.TemporaryFile() as out:
        code, err = run_with_stdout(command, out, env, preexec_fn)
        out.seek(0)
        return code, out.read(), err


@once_more_if_wine_fails_to_start
def run_to_pipe(command, env=None, stdin=subprocess.DEVNULL):
    proc = subprocess.run(command, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, timeout=RUN_GUARD)
    return proc.returncode, proc.stdout, proc.stderr


def expect_run(what, result, stdout, status):
    code, out, err = result
    check(out == stdout, f"{what}: stdout is {out!r}, expected {stdout!r}")
    check(code == status, f"{what}: exit status {code}, expected {status}")
    check(err == b"", f"{what}: stderr is {err!r}, expected nothing")


def case_redirected(runner, program):
    text, status = FINISHING_PROGRAMS[program]
    stdout = runner.redirected(text)
    for arguments in ARGUMENT_LISTS:
        command = runner.command(program, arguments)
        label = f"{program} with {len(arguments)} arguments"
        expect_run(f"{label}, to a file", run_to_file(command), stdout, status)
        expect_run(f"{label}, to a pipe", run_to_pipe(command), stdout, status)
    for name, extra in ENVIRONMENTS.items():
        env = runner.environment(extra)
        expect_run(f"{program} with {name} environment",
                   run_to_pipe(runner.command(program), env=env), stdout, status)
    # A standard input that never ends: the write end stays open, so a
    # program that read it would wait for ever.
    read_end, write_end = os.pipe()
    try:
        expect_run(f"{program} with an endless standard input",
                   run_to_pipe(runner.command(program), stdin=read_end), stdout, status)
    finally:
        os.close(read_end)
        os.close(write_end)


# --- standard outputs that cannot take the text ----------------------------
#
# Each function runs a command with its standard output broken in one way
# and returns (exit status, what arrived, stderr).

@once_more_if_wine_fails_to_start
def to_pipe_without_reader(command, text, preexec_fn=None):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        code, err = run_with_stdout(command, write_end, preexec_fn=preexec_fn)
    finally:
        os.close(write_end)
    return code, b"", err


def to_pipe_without_reader_sigpipe_ignored(command, text):
    # Python ignores SIGPIPE, and subprocess puts it back to its default in
    # the child; many parents leave it ignored.
    return to_pipe_without_reader(command, text,
                                  lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))


def to_limited_file(command, text, sigxfsz=signal.SIG_IGN):
    """A file that may not grow past half of the program's output."""
    limit = len(text) // 2

    def limit_file_size():
        signal.signal(signal.SIGXFSZ, sigxfsz)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return run_to_file(command, preexec_fn=limit_file_size)


def to_limited_file_sigxfsz(command, text):
    # As a shell's ulimit -f leaves it: the signal ends the writer.
    return to_limited_file(command, text, signal.SIG_DFL)


@once_more_if_wine_fails_to_start
def to_closed(command, text):
    # Descriptor 1 is closed in the child, once subprocess has set it up.
    code, err = run_with_stdout(command, None, preexec_fn=lambda: os.close(1))
    return code, b"", err


@once_more_if_wine_fails_to_start
def to_full_device(command, text):
    """/dev/full: a character device, so each printf call writes at once,
    fails and returns -1."""
    with open("/dev/full", "wb") as full:
        code, err = run_with_stdout(command, full)
    return code, b"", err


# Case name: (function, how a program that writes ends on the host, and
# under Wine).  Windows has no SIGPIPE, so Wine's write fails with -1, seen
# as 255; SIGXFSZ ends the Wine process as it ends a host program.
FAILED_STATUS = -1 & 0xFF
BROKEN_OUTPUTS = {
    "output_fails.pipe_reader_gone":
        (to_pipe_without_reader_sigpipe_ignored, FAILED_STATUS, FAILED_STATUS),
    "output_fails.pipe_reader_gone_sigpipe": (to_pipe_without_reader, -signal.SIGPIPE, FAILED_STATUS),
    "output_fails.file_size_limit": (to_limited_file, FAILED_STATUS, FAILED_STATUS),
    "output_fails.file_size_limit_sigxfsz": (to_limited_file_sigxfsz, -signal.SIGXFSZ, -signal.SIGXFSZ),
    "output_fails.closed": (to_closed, FAILED_STATUS, FAILED_STATUS),
    "output_fails.full_device": (to_full_device, FAILED_STATUS, FAILED_STATUS),
} if os.name == "posix" else {}


def case_broken_output(runner, case):
    """Every program into one kind of broken standard output: a program
    that writes ends as a failing printf would, or by the signal that the
    output raises, with at most a prefix of its text delivered; the silent
    ones keep their status."""
    run, host_status, wine_status = BROKEN_OUTPUTS[case]
    for program, (text, status) in FINISHING_PROGRAMS.items():
        expected = runner.redirected(text)
        code, out, err = run(runner.command(program), expected)
        if text:
            status = wine_status if runner.windows else host_status
            check(out == expected[:len(out)] and len(out) < len(expected),
                  f"{program}: {out!r} arrived, expected a part of {expected!r}")
        else:
            check(out == b"", f"{program}: {out!r} arrived, expected nothing")
        check(code == status, f"{program}: exit status {code}, expected {status}")
        check(err == b"", f"{program}: stderr is {err!r}, expected nothing")


# --- one delivery -----------------------------------------------------------

WRITE_CALLS = "write,writev,pwrite64,pwritev,pwritev2"
SINKS = {"a file": run_to_file, "a pipe": run_to_pipe}


def case_single_write(runner):
    """Into a file or a pipe, the text collects in stdout's buffer and
    leaves at the exit in one write system call, so that runs sharing a
    pipe or a log cannot interleave their lines.  Host only: strace
    watches the program itself."""
    # LeakSanitizer cannot run under ptrace; the sanitize build's other
    # checks still do.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    for program in ("arith_table", "equality_report"):
        text, status = FINISHING_PROGRAMS[program]
        for sink, run in SINKS.items():
            with tempfile.NamedTemporaryFile() as trace:
                command = ["strace", "-qq", "-e", "signal=none", "-e", f"trace={WRITE_CALLS}",
                           "-o", trace.name] + runner.command(program)
                expect_run(f"{program} to {sink}, under strace", run(command, env), text, status)
                calls = re.findall(rb"^\w+\(1, .*= (-?\d+)$", trace.read(), re.M)
            check(calls == [str(len(text)).encode()],
                  f"{program} to {sink}: writes to stdout returned {[int(c) for c in calls]}, "
                  f"expected one write of all {len(text)} bytes")


# --- terminals -------------------------------------------------------------

CSI = re.compile(rb"\x1b\[([0-9;?]*)([@-~])")
OSC = re.compile(rb"\x1b\][^\x07\x1b]*(\x07|\x1b\\)")


def screen_text(raw):
    """The text a terminal shows for raw output: carriage returns, colours,
    cursor hiding and titles dropped, cursor-forward moves (which Wine's
    console may draw blanks as) turned back into blanks."""
    def csi(match):
        if match.group(2) == b"C":
            return b" " * int(match.group(1) or b"1")
        return b""
    return CSI.sub(csi, OSC.sub(b"", raw)).replace(b"\r", b"")


class Terminal:
    """A program started on a pseudo-terminal that is its controlling
    terminal, with standard error kept apart in a pipe, and standard
    output there too unless `stdout` says otherwise."""

    def __init__(self, command, stdout=None):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        env = dict(os.environ, TERM=os.environ.get("TERM") or "xterm")
        def controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            stops_at_default()
        self.proc = subprocess.Popen(
            command, stdin=slave, stdout=stdout or slave, stderr=subprocess.PIPE, env=env,
            start_new_session=True, preexec_fn=controlling_terminal)
        os.close(slave)
        self.raw = b""

    def read(self, until=None, guard=RUN_GUARD):
        """Reads until the terminal closes, or until `until` shows on it."""
        deadline = time.monotonic() + guard
        while until is None or until not in screen_text(self.raw):
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"gave up waiting; the terminal shows {screen_text(self.raw)!r}")
            ready, _, _ = select.select([self.master], [], [], left)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:  # EIO: every writer has closed the terminal
                data = b""
            if not data:
                return False
            self.raw += data
        return True

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        os.close(self.master)


@once_more_if_wine_fails_to_start
def run_on_terminal(command):
    """(exit status, what the terminal shows, stderr)."""
    term = Terminal(command)
    try:
        term.read()
        code = term.proc.wait(timeout=RUN_GUARD)
        err = term.proc.stderr.read()
    finally:
        term.close()
    return code, screen_text(term.raw), err


def case_terminal(runner, program):
    text, status = FINISHING_PROGRAMS[program]
    code, shown, err = run_on_terminal(runner.command(program, ["on", "a", "terminal"]))
    check(shown == text, f"{program}: the terminal shows {shown!r}, expected {text!r}")
    check(code == status, f"{program}: exit status {code}, expected {status}")
    check(err == b"", f"{program}: stderr is {err!r}")


# --- the two-integer routines ------------------------------------------------

def wrap(value):
    return (value - INT_MIN) % 2**32 + INT_MIN


def truncating_quotient(a, b):
    quotient = abs(a) // abs(b)
    return quotient if (a < 0) == (b < 0) else -quotient


def operations_lines(a, b):
    return [
        f"{a}+{b} = {wrap(a + b)}",
        f"{a}-{b} = {wrap(a - b)}",
        f"{a}*{b} = {wrap(a * b)}",
        f"{a}/{b} = {truncating_quotient(a, b)}",
        f"{a}+1 = {wrap(a + 1)}",
        f"{a}* ({a}+{b}) = {wrap(a * (a + b))}",
        f"{a}*  {a}+{b}  = {wrap(a * a + b)}",
    ]


# (a, b, lines that must be among the seven): pairs whose sums, differences
# and products wrap, and quotients that truncate toward zero.
OPERATIONS_CASES = [
    (1, 3, ["1* (1+3) = 4", "1*  1+3  = 4"]),
    (5, 2, ["5* (5+2) = 35", "5*  5+2  = 27"]),
    (INT_MAX, 1, ["2147483647+1 = -2147483648", "2147483647*  2147483647+1  = 2"]),
    (INT_MIN, 1, ["-2147483648-1 = 2147483647", "-2147483648+1 = -2147483647"]),
    (INT_MIN, -2, ["-2147483648/-2 = 1073741824", "-2147483648--2 = -2147483646",
                   "-2147483648*-2 = 0"]),
    (INT_MIN, INT_MAX, ["-2147483648+2147483647 = -1", "-2147483648-2147483647 = 1",
                        "-2147483648*2147483647 = -2147483648"]),
    (INT_MAX, INT_MAX, ["2147483647+2147483647 = -2", "2147483647*2147483647 = 1"]),
    (INT_MAX, INT_MIN, ["2147483647--2147483648 = -1", "2147483647/-2147483648 = 0"]),
    (-1, -1, ["-1+-1 = -2", "-1--1 = 0", "-1*-1 = 1", "-1/-1 = 1"]),
    (0, -1, ["0/-1 = 0", "0* (0+-1) = 0"]),
    (65536, 65536, ["65536*65536 = 0"]),
    (46341, 46341, ["46341*46341 = -2147479015"]),
    (-7, 2, ["-7/2 = -3"]),
    (7, -2, ["7/-2 = -3"]),
    (INT_MIN, 2, ["-2147483648/2 = -1073741824", "-2147483648*2 = 0"]),
]

# (a, b, the sentence): a difference that overflows while a != b must not
# read as equal, and the first number always comes first.
COMPARISON_CASES = [
    (2, 1, "2 est different de 1"),
    (1, 2, "1 est different de 2"),
    (1, 1, "1 est egal a 1"),
    (0, 0, "0 est egal a 0"),
    (-1, -1, "-1 est egal a -1"),
    (INT_MIN, INT_MIN, "-2147483648 est egal a -2147483648"),
    (INT_MAX, INT_MAX, "2147483647 est egal a 2147483647"),
    (INT_MIN, INT_MAX, "-2147483648 est different de 2147483647"),
    (INT_MAX, INT_MIN, "2147483647 est different de -2147483648"),
    (0, INT_MIN, "0 est different de -2147483648"),
    (INT_MIN, 0, "-2147483648 est different de 0"),
    (-1, INT_MAX, "-1 est different de 2147483647"),
    (INT_MAX, -1, "2147483647 est different de -1"),
]


def run_driver(runner, driver, a, b):
    command = runner.command(driver, [str(a), str(b)], folder=runner.drivers)
    code, out, err = run_to_pipe(command)
    check(code == 0, f"{driver} {a} {b}: exit status {code}, stderr {err!r}")
    text = out.replace(b"\r\n", b"\n") if runner.windows else out
    check(b"\r" not in text, f"{driver} {a} {b}: stray carriage return in {out!r}")
    return text.decode("ascii"), int(err)


def case_operations(runner):
    for a, b, known in OPERATIONS_CASES:
        lines = operations_lines(a, b)
        for line in known:
            check(line in lines, f"test table: {line!r} disagrees with {lines}")
        text, count = run_driver(runner, "operations_driver", a, b)
        expected = "".join(line + "\n" for line in lines)
        check(text == expected, f"show_operations({a}, {b}) wrote {text!r}, expected {expected!r}")
        last = len(lines[-1]) + 1
        check(count == last, f"show_operations({a}, {b}) returned {count}, expected {last}")


def case_comparison(runner):
    for a, b, sentence in COMPARISON_CASES:
        text, count = run_driver(runner, "comparison_driver", a, b)
        expected = sentence + "\n"
        check(text == expected, f"show_comparison({a}, {b}) wrote {text!r}, expected {expected!r}")
        check(count == len(expected), f"show_comparison({a}, {b}) returned {count}")


# --- print_then_spin -------------------------------------------------------

TICKS = os.sysconf("SC_CLK_TCK") if hasattr(os, "sysconf") else None


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failure(f"no VmRSS for process {pid}")


def used_cpu(proc, seconds):
    """Waits until the process has used `seconds` of processor time: past
    its start-up, it is then in its loop.  False if it ends first."""
    deadline = time.monotonic() + RUN_GUARD
    while cpu_seconds(proc.pid) < seconds:
        if proc.poll() is not None:
            return False
        check(time.monotonic() < deadline, "print_then_spin is not using the processor")
        time.sleep(0.05)
    return True


def wait_for_cpu(proc, seconds):
    check(used_cpu(proc, seconds), f"print_then_spin ended by itself with status {proc.returncode}")


class Spin:
    """print_then_spin, started by `start(spin)`, which sets spin.proc and
    returns a function that gives what has arrived on its outputs so far."""

    def __init__(self, command, start, in_loop=lambda spin: used_cpu(spin.proc, 1.0)):
        self.command, self.start, self.in_loop = command, start, in_loop

    def __enter__(self):
        """Returns once `in_loop(spin)` says that the program is in its
        loop, or fails if it says that the program ended first; a run that
        Wine failed to start gets one more start."""
        for attempt in (1, 2):
            self.arrived = arrived = self.start(self)
            try:
                if self.in_loop(self):
                    return self
                self.proc.wait(timeout=RUN_GUARD)
            except BaseException:
                self.__exit__()
                raise
            result = (self.proc.returncode, arrived())
            self.__exit__()
            if attempt == 2 or not start_failed(*result):
                raise Failure(f"print_then_spin ended by itself with status {result[0]}, "
                              f"having written {result[1]!r}")
            note_start_failure(self.command)

    def __exit__(self, *exception):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for close in getattr(self, "closing", []):
            close()


def on_terminal(spin):
    spin.term = Terminal(spin.command)
    spin.proc = spin.term.proc
    spin.closing = [spin.term.close]

    def arrived():
        spin.term.read()
        return screen_text(spin.term.raw) + spin.proc.stderr.read()
    return arrived


def on_terminal_into_file(spin):
    """On a terminal, where a ^C can be typed, with standard output to a file."""
    out = tempfile.TemporaryFile()
    spin.term = Terminal(spin.command, stdout=out)
    spin.proc = spin.term.proc
    spin.closing = [spin.term.close, out.close]

    def arrived():
        spin.term.read()
        out.seek(0)
        return screen_text(spin.term.raw) + out.read() + spin.proc.stderr.read()
    return arrived


def into(stdout_kind):
    """A start of print_then_spin with standard output to a file or a
    pipe, and standard error to a file."""
    def start(spin):
        err = tempfile.TemporaryFile()
        spin.closing = [err.close]
        if stdout_kind == "pipe":
            read_end, write_end = os.pipe()
            spin.proc = subprocess.Popen(spin.command, stdin=subprocess.DEVNULL, stdout=write_end,
                                         stderr=err, preexec_fn=stops_at_default)
            os.close(write_end)
            os.set_blocking(read_end, False)
            spin.closing.append(lambda: os.close(read_end))

            # Under Wine the server may still hold the write end, so look
            # only at what has arrived, without waiting for the end of the pipe.
            def stdout():
                try:
                    return os.read(read_end, 4096)
                except BlockingIOError:
                    return b""
        else:
            out = tempfile.TemporaryFile()
            spin.closing.append(out.close)
            spin.proc = subprocess.Popen(spin.command, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, preexec_fn=stops_at_default)

            def stdout():
                out.seek(0)
                return out.read()

        def arrived():
            err.seek(0)
            return stdout() + err.read()
        return arrived
    return start


# How print_then_spin is stopped from outside, and where its output goes.
# An interrupt, sent as SIGINT or typed as ^C on the terminal, ends it as
# each platform ends an interrupted program: killed by SIGINT on the host,
# with STATUS_CONTROL_C_EXIT (0xC000013A, whose low byte 58 is what Wine
# reports) on Windows.  SIGTERM and SIGKILL end the process itself, under
# Wine too.  Nothing is flushed, so only a terminal shows the word.
SPIN_STOPS = [
    ("file", "SIGINT"), ("pipe", "SIGINT"), ("terminal", "SIGINT"), ("terminal", "^C"),
    ("file from a terminal", "^C"),
    ("file", "SIGTERM"), ("file", "SIGKILL"), ("pipe", "SIGKILL"), ("terminal", "SIGKILL"),
]
SPIN_STARTS = {"terminal": on_terminal, "file from a terminal": on_terminal_into_file}
STATUS_CONTROL_C_EXIT = 0xC000013A


def stopped_status(stop, windows):
    if stop in ("SIGINT", "^C"):
        return STATUS_CONTROL_C_EXIT & 0xFF if windows else -signal.SIGINT
    return -getattr(signal, stop)


def case_spin_stopped(runner):
    command = runner.command("print_then_spin", ["x", "y"])
    for output, stop in SPIN_STOPS:
        what = f"stopped by {stop}, with its output to a {output}"
        shows = b"Toto" if output == "terminal" else b""
        with Spin(command, SPIN_STARTS.get(output) or into(output)) as spin:
            if output == "terminal":
                check(spin.term.read(until=b"Toto"), f"{what}: the terminal closed before showing Toto")
            wait_for_cpu(spin.proc, cpu_seconds(spin.proc.pid) + 0.5)
            if output == "terminal":
                shown = screen_text(spin.term.raw)
                check(shown == shows, f"{what}: the terminal shows {shown!r} while the loop runs")
            if stop == "^C":
                os.write(spin.term.master, b"\x03")
            else:
                spin.proc.send_signal(getattr(signal, stop))
            code = spin.proc.wait(timeout=RUN_GUARD)
            data = spin.arrived()
        # The terminal itself may echo the ^C typed on it.
        echo = b"^C" if stop == "^C" else b""
        check(data in (shows, shows + echo), f"{what}: {data!r} arrived, expected {shows!r}")
        status = stopped_status(stop, runner.windows)
        check(code == status, f"{what}: exit status {code}, expected {status}")


def thread_states(pid):
    """Thread id: (state, voluntary context switches, major page faults)
    for each thread of the process."""
    states = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                major_faults = int(f.read().rsplit(")", 1)[1].split()[9])
        except FileNotFoundError:  # the thread has just ended
            continue
        states[tid] = (fields["State"].split()[0], int(fields["voluntary_ctxt_switches"]), major_faults)
    return states


def waits(pid, seconds):
    """None if one of the process's threads stayed runnable for `seconds`:
    never seen asleep, and with no voluntary context switch but those of
    its major page faults.  A loop that never waits is such a thread
    however loaded the machine is: a thread waiting for a processor is
    still runnable and is switched out involuntarily, and one whose code
    was paged out by memory pressure waits (in state D) once per page read
    back.  A loop that sleeps, even for a millisecond, gives up the
    processor by itself.  Otherwise, what each thread was seen doing."""
    first = thread_states(pid)
    seen = {tid: f"in state {state}" for tid, (state, _, _) in first.items() if state not in ("R", "D")}
    runnable = set(first) - set(seen)
    end = time.monotonic() + seconds
    while runnable and time.monotonic() < end:
        time.sleep(0.05)
        now = thread_states(pid)
        for tid in list(runnable):
            state, switches, faults = now.get(tid, ("gone",) + first[tid][1:])
            switches -= first[tid][1]
            faults -= first[tid][2]
            if state not in ("R", "D") or switches > faults:
                seen[tid] = (f"in state {state} after {switches} voluntary switches"
                             f" and {faults} major page faults")
                runnable.remove(tid)
    if runnable:
        return None
    return ", ".join(f"thread {tid} seen {what}" for tid, what in sorted(seen.items()))


def in_loop_on_terminal(spin):
    """Past its printf: the word shows on the terminal, and the process
    has used a tenth of a second of processor time since."""
    if not spin.term.read(until=b"Toto"):
        return False
    return used_cpu(spin.proc, cpu_seconds(spin.proc.pid) + 0.1)


def spin_faults(command):
    """What is wrong with a loop that should spin for ever, busy and in
    constant memory: the program runs on a terminal, as one watching it
    would start it."""
    faults = []
    with Spin(command, on_terminal, in_loop_on_terminal) as spin:
        proc = spin.proc
        start_rss = resident_kib(proc.pid)
        waited = waits(proc.pid, 3)
        end_rss = resident_kib(proc.pid)
        if proc.poll() is not None:
            faults.append(f"it ended with status {proc.returncode}")
        proc.kill()
        proc.wait()
        data = spin.arrived()
    if waited:
        faults.append(f"the loop waits: no thread stayed runnable for 3 s ({waited})")
    if end_rss - start_rss > 256:
        faults.append(f"resident memory grew from {start_rss} KiB to {end_rss} KiB while looping")
    if data != b"Toto":
        faults.append(f"{data!r} arrived, expected only 'Toto' on the terminal")
    return faults


def case_spin_busy(runner):
    faults = spin_faults(runner.command("print_then_spin"))
    check(not faults, "print_then_spin: " + "; ".join(faults))


def case_spin_faults_caught(runner):
    """A loop that sleeps a millisecond on every pass fails the busy check."""
    faults = spin_faults(runner.command("sleeping_loop", folder=runner.drivers))
    check(len(faults) == 1 and faults[0].startswith("the loop waits: "),
          f"sleeping_loop: the busy check found {faults or 'nothing wrong'}, expected that the loop waits")


def runner_of_command_line():
    """(its arguments, the Runner, the parser) of a checker's command line:
    CASE --bin DIR --drivers DIR [--suffix .exe] [--windows] [--emulator CMD ...]."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--drivers", required=True)
    parser.add_argument("--suffix", default="")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--emulator", nargs="+")
    parser.add_argument("case")
    args = parser.parse_args()
    runner = Runner(args)
    EMULATOR[:] = runner.emulator
    return args, runner, parser


def main():
    args, runner, parser = runner_of_command_line()

    subject, _, kind = args.case.partition(".")
    cases = {
        "show_operations.edge_values": case_operations,
        "show_comparison.edge_values": case_comparison,
        "print_then_spin.stopped": case_spin_stopped,
        "print_then_spin.busy_constant_memory": case_spin_busy,
        "print_then_spin.faults_caught": case_spin_faults_caught,
        "output_delivery.single_write": case_single_write,
    }
    if args.case in cases:
        return verdict(args.case, lambda: cases[args.case](runner))
    if args.case in BROKEN_OUTPUTS:
        return verdict(args.case, lambda: case_broken_output(runner, args.case))
    if subject in FINISHING_PROGRAMS and kind == "redirected":
        return verdict(args.case, lambda: case_redirected(runner, subject))
    if subject in FINISHING_PROGRAMS and kind == "terminal":
        return verdict(args.case, lambda: case_terminal(runner, subject))
    parser.error(f"unknown case {args.case}")


if __name__ == "__main__":
    sys.exit(main())
