#!/usr/bin/python3
"""A stop is a stop: SIGINT, SIGTERM or SIGHUP at a step of `release`
that reads the user's or the copy's files ends the run as stopped, and
never turns into a verdict on those files.

Each case runs scripts/release's own code in this process, with its own
signal handlers, and delivers the signal from inside the parser that the
step uses (asn1crypto's load, or the certificate reader), where a handler
meant for unreadable input would take it for bad input.  Runs in seconds,
with no build.
"""

import contextlib
import os
import signal
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from release import make_release  # noqa: E402
from release import signatures  # noqa: E402
from asn1crypto import cms, crl, tsp  # noqa: E402
from in_process import release  # noqa: E402


@contextlib.contextmanager
def signalled_inside(owner, name, number):
    """owner.name sends `number` to this process before doing its work."""
    original = getattr(owner, name)

    def stopping(*arguments, **options):
        os.kill(os.getpid(), number)
        return original(*arguments, **options)
    setattr(owner, name, stopping)
    try:
        yield
    finally:
        setattr(owner, name, original)


def function_stops(call):
    """Whether a stop inside `call` comes out of it as a stop."""
    for number in make_release.STOPS:
        signal.signal(number, make_release.stopped)
    try:
        call()
    except make_release.Stopped:
        return True
    except BaseException as other:  # what a handler made of the stop
        print(f"    it became {type(other).__name__}: {other}")
        return False
    finally:
        for number in make_release.STOPS:
            signal.signal(number, signal.SIG_DFL)
    return False


def main():
    # Started as a background job or under nohup, this process inherits
    # SIGINT or SIGHUP ignored, and release keeps an ignored signal so.
    for number in make_release.STOPS:
        signal.signal(number, signal.SIG_DFL)
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        junk = os.path.join(folder, "file")
        with open(junk, "wb") as f:
            f.write(b"\x30\x03\x02\x01\x01")
        # (what, the parser that the signal comes from, the command line)
        commands = [
            ("a CRL being read", (crl.CertificateList, "load"), ["--verify", folder, "--crl", junk]),
            ("a DER CA file being read", (signatures, "Certificate"), ["--verify", folder, "--ca", junk]),
            ("a DER TSA CA file being read", (signatures, "Certificate"),
             ["--verify", folder, "--tsa-ca", junk]),
        ]
        for what, (owner, name), arguments in commands:
            for number, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
                with signalled_inside(owner, name, number):
                    code, err = release(arguments)
                line = f"release --verify: stopped by {signal.Signals(number).name}\n"
                if (code, err) != (status, line):
                    print(f"FAIL: {signal.Signals(number).name} during {what}: exit status {code}, "
                          f"{err!r}; expected {status}, {line!r}")
                    failed = 1
                else:
                    print(f"ok: {signal.Signals(number).name} during {what}: {line.strip()}, {status}")
        # The readers of a copy's signatures, each with its parser.
        with open(junk, "rb") as f:
            data = f.read()
        readers = [
            ("a PKCS#7 signature", (cms.ContentInfo, "load"), lambda: signatures.signed_data(data)),
            ("an executable's signature", (cms.ContentInfo, "load"), lambda: signatures.authenticode(data)),
            ("a timestamp token", (cms.ContentInfo, "load"), lambda: signatures.stamp_of_token(data)),
            ("a timestamp reply", (tsp.TimeStampResp, "load"), lambda: signatures.token_of_reply(junk)),
        ]
        for what, (owner, name), call in readers:
            with signalled_inside(owner, name, signal.SIGINT):
                stops = function_stops(call)
            print(f"{'ok' if stops else 'FAIL'}: SIGINT while {what} is read "
                  f"{'stops' if stops else 'does not stop'} the run")
            failed |= not stops
    return failed


if __name__ == "__main__":
    sys.exit(main())
