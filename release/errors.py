"""The errors of the release tools, and the one table that gives each its
exit status, for scripts/release (make_release.py), signing.py and
third_party.py alike.

An error that a tool foresees is one line on standard error: bad input
(2), a refusal or a failure (1), another run that holds what this one
needs (75, EX_TEMPFAIL: run it again once that one ends), a stop by a
signal (128 plus its number).  Any other is the tool's own fault, not its input's: one line
that says so, with exit status 70 (EX_SOFTWARE, as BSD's sysexits.h
names it), and its traceback above the line with RELEASE_DEBUG=1.
"""

import os
import subprocess
import sys
import traceback

UNEXPECTED = 70
BUSY = 75


class BadInput(Exception):
    """The input is not what it should be: one line, exit status 2.
    `where`, in a subclass, is the option that the line begins with
    ("--sign"), when the tool's own does not say it."""
    where = ""


class Failure(Exception):
    """The work cannot be done, or what it checks is refused: one line,
    exit status 1.  `where` as for BadInput; None where the text is the
    whole line."""
    where = ""


class Busy(Exception):
    """Another run holds what this one needs (a release in the same tree):
    one line, exit status 75; this run did nothing."""


class Stopped(BaseException):
    """A signal that stops the run (its number): not an Exception, so that
    no handler meant for unreadable input takes it for bad input."""


# (error, exit status), the first that the error is an instance of.
STATUSES = [
    (Stopped, None),  # 128 plus the signal's number
    (KeyboardInterrupt, 130),
    (BadInput, 2),
    (Busy, BUSY),
    (Failure, 1),
    (subprocess.CalledProcessError, 1),
    (OSError, 1),
    (ModuleNotFoundError, 1),
    (Exception, UNEXPECTED),
]


def status(error):
    """The exit status that `error` ends a tool with."""
    found = next(found for kind, found in STATUSES if isinstance(error, kind))
    return 128 + error.args[0] if found is None else found


def text(error):
    """What a foreseen error says: a command that failed with its error
    output, a file with why it cannot be used, or the error's own text."""
    if isinstance(error, subprocess.CalledProcessError):
        detail = (error.stderr or b"").strip()
        detail = detail.decode(errors="replace") if isinstance(detail, bytes) else detail
        return f"{' '.join(map(str, error.cmd))} failed" + (f": {detail}" if detail else "")
    if isinstance(error, ModuleNotFoundError):
        return (f"the Python module {error.name} is missing from {sys.executable}: scripts/release "
                "installs what the tool needs and runs it with Debian's /usr/bin/python3")
    if isinstance(error, OSError):
        return f"{error.filename}: {error.strerror}" if error.filename else str(error)
    return str(error)


def unexpected(error, prefix, tool, blameless=""):
    """The line of an error that no table entry foresees, after `prefix`
    ("release --verify"): the fault of `tool`, not of what `blameless`
    names.  With RELEASE_DEBUG=1 its traceback goes to standard error
    first."""
    if os.environ.get("RELEASE_DEBUG") == "1":
        traceback.print_exception(error)
    return (f"{prefix}: an error in {tool} itself{f' (not in {blameless})' if blameless else ''}: "
            f"{type(error).__name__}: {error}; RELEASE_DEBUG=1 shows its traceback")
