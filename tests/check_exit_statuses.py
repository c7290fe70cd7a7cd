#!/usr/bin/python3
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
import os
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from release import attestations  # noqa: E402
from release import buildinfo  # noqa: E402
from release import chroot  # noqa: E402
from release import errors  # noqa: E402
from release import make_release  # noqa: E402
from release import signing  # noqa: E402
from release import third_party  # noqa: E402
from release import verify  # noqa: E402

FAULT = "release --verify: an error in release itself (not in the copy): KeyError: 'x'; " \
        "RELEASE_DEBUG=1 shows its traceback"
LAST = "; the last release is as it was"


def release_cases(folder):
    """(what, the command line, the error that its step raises or None,
    RELEASE_DEBUG, the exit status, the last line of standard error,
    whether a traceback comes before it)."""
    verifying, making = ["--verify", folder], []
    return [
        ("bad input", verifying, errors.BadInput("b"), "", 2, "release --verify: b", False),
        ("a tree that cannot be released", making, make_release.Refused("r"), "", 2, "release: r", False),
        ("a bad key", making, signing.BadKey("k"), "", 2, "release --sign: k", False),
        ("a failed build", making, make_release.BuildFailed("the build failed", ["log, lines 1 to 1 of 1:"]),
         "", 1, f"release: the build failed{LAST}", False),
        ("another release in the tree", making, errors.Busy("another release is being made"), "", 75,
         "release: another release is being made", False),
        ("the last release not put back", making, make_release.NotPutBack("release: not put back"), "",
         1, "release: not put back", False),
        ("a failed signature", making, signing.SigningFailed("s"), "", 1, f"release --sign: s{LAST}", False),
        ("no timestamp", making, signing.TimestampFailed("t"), "", 1, f"release --sign: t{LAST}", False),
        ("a record that cannot be made", making, buildinfo.NotFound("f"), "", 1, f"release: f{LAST}", False),
        ("an unexplained link", making, third_party.Unexplained("u"), "", 1, f"release: u{LAST}", False),
        ("no chroot", verifying, chroot.Unavailable("c"), "", 1, "release --verify --chroot: c", False),
        ("no in-toto", verifying, attestations.Unavailable("i"), "", 1, "release --verify: i", False),
        ("a command that failed", verifying, subprocess.CalledProcessError(1, ["git", "x"], stderr=b"no\n"),
         "", 1, "release --verify: git x failed: no", False),
        ("a file that cannot be used", verifying, OSError(13, "Permission denied", "/f"), "", 1,
         "release --verify: /f: Permission denied", False),
        ("SIGTERM while verifying", verifying, errors.Stopped(signal.SIGTERM), "", 143,
         "release --verify: stopped by SIGTERM", False),
        ("SIGHUP while making", making, errors.Stopped(signal.SIGHUP), "", 129,
         f"release: stopped by SIGHUP{LAST}", False),
        ("an unexpected error", verifying, KeyError("x"), "", 70, FAULT, False),
        ("an unexpected error, RELEASE_DEBUG=1", verifying, KeyError("x"), "1", 70, FAULT, True),
        ("an unexpected error while making", making, ZeroDivisionError("z"), "", 70,
         "release: an error in release itself: ZeroDivisionError: z; RELEASE_DEBUG=1 shows its "
         "traceback", False),
        ("a --crl that holds no CRL", verifying + ["--crl", __file__], None, "", 2,
         f"release --verify: argument --crl: the CRL file {__file__} holds no CRL in PEM or DER form",
         False),
        ("a --threshold without --attestations", verifying + ["--threshold", "1"], None, "", 2,
         "release --verify: --rebuilder and --threshold go with --attestations or --layout", False),
        ("no .buildinfo", verifying, None, "", 2, f"release --verify: no .buildinfo in {folder}", False),
    ]


@contextlib.contextmanager
def raising(error, *places):
    """Each (module, function name) in `places` raises `error`, if any."""
    originals = [(module, name, getattr(module, name)) for module, name in places]

    def raise_it(*arguments):
        raise error
    try:
        if error is not None:
            for module, name, _ in originals:
                setattr(module, name, raise_it)
        yield
    finally:
        for module, name, original in originals:
            setattr(module, name, original)


def ended(main, debug, *arguments):
    """(exit status, the last line of standard error, whether a traceback
    came before it) of main(*arguments)."""
    err = io.StringIO()
    os.environ["RELEASE_DEBUG"] = debug
    try:
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            status = main(*arguments)
    finally:
        del os.environ["RELEASE_DEBUG"]
        for number in make_release.STOPS:
            signal.signal(number, signal.SIG_DFL)
    lines = err.getvalue().splitlines()
    return status, lines[-1] if lines else "", "Traceback (most recent call last):" in lines[:-1]


def tool_cases():
    """(what, the main, its arguments, the function that raises, the
    error, the exit status, the line) of signing.py's and third_party.py's
    mains."""
    sign = ["signing.py", "sign", "key.p12", "bin"]
    sbom = ["third_party.py", "sbom", "release"]
    fault = "an error in {} itself: KeyError: 'x'; RELEASE_DEBUG=1 shows its traceback"
    return [
        ("signing.py: a bad key", signing, sign, "Signer", signing.BadKey("k"), 2, "release --sign: k"),
        ("signing.py: no timestamp", signing, sign, "Signer", signing.TimestampFailed("t"), 1,
         "release --sign: t"),
        ("signing.py: interrupted", signing, sign, "Signer", KeyboardInterrupt(), 130,
         "release --sign: interrupted"),
        ("signing.py: an unexpected error", signing, sign, "Signer", KeyError("x"), 70,
         "release --sign: " + fault.format("signing.py")),
        ("third_party.py: an unexplained link", third_party, sbom, "sbom", third_party.Unexplained("u"), 1,
         "third-party notices: u"),
        ("third_party.py: an unexpected error", third_party, sbom, "sbom", KeyError("x"), 70,
         "third-party notices: " + fault.format("third_party.py")),
    ]


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        for what, arguments, error, debug, status, line, traceback in release_cases(folder):
            with raising(error, (verify, "run"), (make_release, "make")):
                got = ended(make_release.main, debug, arguments)
            if got != (status, line, traceback):
                print(f"FAIL: {what}: {got}; expected {(status, line, traceback)}")
                failed = 1
            else:
                print(f"ok: {what}: exit {status}, {line!r}{', its traceback' if traceback else ''}")
    argv = sys.argv
    os.environ["SOURCE_DATE_EPOCH"] = "1700000000"  # as scripts/release passes it to both
    for what, module, arguments, name, error, status, line in tool_cases():
        sys.argv = arguments
        try:
            with raising(error, (module, name)):
                got = ended(module.main, "")
        finally:
            sys.argv = argv
        if got != (status, line, False):
            print(f"FAIL: {what}: {got}; expected {(status, line, False)}")
            failed = 1
        else:
            print(f"ok: {what}: exit {status}, {line!r}")
    return failed


if __name__ == "__main__":
    sys.exit(main())
