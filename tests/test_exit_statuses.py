"""Each error of the release tools ends with its exit status and its one
line, through scripts/release's own main (make_release.main) and the
mains of signing.py and third_party.py, in this process: bad input 2, a
refusal or a failure 1, a stop 128 plus the signal's number, and any
other error 70, naming the tool as at fault, its traceback shown only with
RELEASE_DEBUG=1.  Each case makes the step that the command runs raise
the error; a few run the command line as it is.  Seconds, no build.
"""

import contextlib
import io
import signal
import subprocess
import sys

import pytest

from release import attestations
from release import buildinfo
from release import chroot
from release import errors
from release import make_release
from release import signing
from release import third_party
from release import verify

pytestmark = pytest.mark.usefixtures("stops_at_default")

FAULT = "release --verify: an error in release itself (not in the copy): KeyError: 'x'; " \
        "RELEASE_DEBUG=1 shows its traceback"
LAST = "; the last release is as it was"
# The copy's folder, a fresh one for each case.
COPY = "COPY"
VERIFYING, MAKING = ["--verify", COPY], []

# (what, the command line, the error that its step raises or None,
# RELEASE_DEBUG, the exit status, the last line of standard error, whether
# a traceback comes before it)
RELEASE_CASES = [
    ("bad input", VERIFYING, errors.BadInput("b"), "", 2, "release --verify: b", False),
    ("a tree that cannot be released", MAKING, make_release.Refused("r"), "", 2, "release: r", False),
    ("a bad key", MAKING, signing.BadKey("k"), "", 2, "release --sign: k", False),
    ("a failed build", MAKING, make_release.BuildFailed("the build failed", ["log, lines 1 to 1 of 1:"]),
     "", 1, f"release: the build failed{LAST}", False),
    ("another release in the tree", MAKING, errors.Busy("another release is being made"), "", 75,
     "release: another release is being made", False),
    ("the last release not put back", MAKING, make_release.NotPutBack("release: not put back"), "",
     1, "release: not put back", False),
    ("a failed signature", MAKING, signing.SigningFailed("s"), "", 1, f"release --sign: s{LAST}", False),
    ("no timestamp", MAKING, signing.TimestampFailed("t"), "", 1, f"release --sign: t{LAST}", False),
    ("a record that cannot be made", MAKING, buildinfo.NotFound("f"), "", 1, f"release: f{LAST}", False),
    ("an unexplained link", MAKING, third_party.Unexplained("u"), "", 1, f"release: u{LAST}", False),
    ("no chroot", VERIFYING, chroot.Unavailable("c"), "", 1, "release --verify --chroot: c", False),
    ("no in-toto", VERIFYING, attestations.Unavailable("i"), "", 1, "release --verify: i", False),
    ("a command that failed", VERIFYING, subprocess.CalledProcessError(1, ["git", "x"], stderr=b"no\n"),
     "", 1, "release --verify: git x failed: no", False),
    ("a file that cannot be used", VERIFYING, OSError(13, "Permission denied", "/f"), "", 1,
     "release --verify: /f: Permission denied", False),
    ("a module missing from this Python", VERIFYING, ModuleNotFoundError("no pefile", name="pefile"),
     "", 1, f"release --verify: the Python module pefile is missing from {sys.executable}: "
     "scripts/release installs what the tool needs and runs it with Debian's /usr/bin/python3", False),
    ("SIGTERM while verifying", VERIFYING, errors.Stopped(signal.SIGTERM), "", 143,
     "release --verify: stopped by SIGTERM", False),
    ("SIGHUP while making", MAKING, errors.Stopped(signal.SIGHUP), "", 129,
     f"release: stopped by SIGHUP{LAST}", False),
    ("an unexpected error", VERIFYING, KeyError("x"), "", 70, FAULT, False),
    ("an unexpected error, RELEASE_DEBUG=1", VERIFYING, KeyError("x"), "1", 70, FAULT, True),
    ("an unexpected error while making", MAKING, ZeroDivisionError("z"), "", 70,
     "release: an error in release itself: ZeroDivisionError: z; RELEASE_DEBUG=1 shows its "
     "traceback", False),
    ("a --crl that holds no CRL", VERIFYING + ["--crl", __file__], None, "", 2,
     f"release --verify: argument --crl: the CRL file {__file__} holds no CRL in PEM or DER form",
     False),
    ("a --threshold without --attestations", VERIFYING + ["--threshold", "1"], None, "", 2,
     "release --verify: --rebuilder and --threshold go with --attestations or --layout", False),
    ("no .buildinfo", VERIFYING, None, "", 2, f"release --verify: no .buildinfo in {COPY}", False),
]

SIGN = ["signing.py", "sign", "key.p12", "bin"]
SBOM = ["third_party.py", "sbom", "release"]
TOOL_FAULT = "an error in {} itself: KeyError: 'x'; RELEASE_DEBUG=1 shows its traceback"
# (what, the main, its arguments, the function that raises, the error, the
# exit status, the line) of signing.py's and third_party.py's mains
TOOL_CASES = [
    ("signing.py: a bad key", signing, SIGN, "Signer", signing.BadKey("k"), 2, "release --sign: k"),
    ("signing.py: no timestamp", signing, SIGN, "Signer", signing.TimestampFailed("t"), 1,
     "release --sign: t"),
    ("signing.py: interrupted", signing, SIGN, "Signer", KeyboardInterrupt(), 130,
     "release --sign: interrupted"),
    ("signing.py: an unexpected error", signing, SIGN, "Signer", KeyError("x"), 70,
     "release --sign: " + TOOL_FAULT.format("signing.py")),
    ("third_party.py: an unexplained link", third_party, SBOM, "sbom", third_party.Unexplained("u"), 1,
     "third-party notices: u"),
    ("third_party.py: an unexpected error", third_party, SBOM, "sbom", KeyError("x"), 70,
     "third-party notices: " + TOOL_FAULT.format("third_party.py")),
]


def raise_in(monkeypatch, error, *places):
    """Each (module, function name) in `places` raises `error`, if any."""
    def raise_it(*arguments):
        raise error
    if error is not None:
        for module, name in places:
            monkeypatch.setattr(module, name, raise_it)


def ended(monkeypatch, main, debug, *arguments):
    """(exit status, the last line of standard error, whether a traceback
    came before it) of main(*arguments)."""
    err = io.StringIO()
    monkeypatch.setenv("RELEASE_DEBUG", debug)
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
        status = main(*arguments)
    lines = err.getvalue().splitlines()
    return status, lines[-1] if lines else "", "Traceback (most recent call last):" in lines[:-1]


@pytest.mark.parametrize("what, arguments, error, debug, status, line, traceback", RELEASE_CASES,
                         ids=[case[0] for case in RELEASE_CASES])
def test_release(monkeypatch, tmp_path, what, arguments, error, debug, status, line, traceback):
    arguments = [str(tmp_path) if word == COPY else word for word in arguments]
    raise_in(monkeypatch, error, (verify, "run"), (make_release, "make"))
    got = ended(monkeypatch, make_release.main, debug, arguments)
    assert got == (status, line.replace(COPY, str(tmp_path)), traceback)


@pytest.mark.parametrize("what, module, arguments, name, error, status, line", TOOL_CASES,
                         ids=[case[0] for case in TOOL_CASES])
def test_tool(monkeypatch, what, module, arguments, name, error, status, line):
    monkeypatch.setattr(sys, "argv", arguments)
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")  # as scripts/release passes it to both
    raise_in(monkeypatch, error, (module, name))
    assert ended(monkeypatch, module.main, "") == (status, line, False)
