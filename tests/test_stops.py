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

import pytest
from asn1crypto import cms, crl, tsp

from in_process import release
from release import make_release
from release import signatures

pytestmark = pytest.mark.usefixtures("stops_at_default")

JUNK = b"\x30\x03\x02\x01\x01"


@pytest.fixture(scope="module")
def junk(tmp_path_factory):
    """A folder holding one file of a few bytes of DER, and that file."""
    folder = tmp_path_factory.mktemp("stops")
    (folder / "file").write_bytes(JUNK)
    return str(folder), str(folder / "file")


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


def what_comes_out(call):
    """"stopped" if a stop inside `call` comes out of it as a stop, else
    what a handler made of it."""
    for number in make_release.STOPS:
        signal.signal(number, make_release.stopped)
    try:
        call()
    except make_release.Stopped:
        return "stopped"
    except BaseException as other:
        return f"{type(other).__name__}: {other}"
    finally:
        for number in make_release.STOPS:
            signal.signal(number, signal.SIG_DFL)
    return "nothing"


# (the parser that the signal comes from, the option that reads the file)
STEPS = {
    "a CRL being read": ((crl.CertificateList, "load"), "--crl"),
    "a DER CA file being read": ((signatures, "Certificate"), "--ca"),
    "a DER TSA CA file being read": ((signatures, "Certificate"), "--tsa-ca"),
}
SIGNALS = [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)]


@pytest.mark.parametrize("number, status", SIGNALS, ids=[number.name for number, _ in SIGNALS])
@pytest.mark.parametrize("what", STEPS)
def test_a_stop_while_a_file_is_read_ends_the_run(junk, what, number, status):
    (owner, name), option = STEPS[what]
    folder, file = junk
    with signalled_inside(owner, name, number):
        got = release(["--verify", folder, option, file])
    assert got == (status, f"release --verify: stopped by {number.name}\n")


# The readers of a copy's signatures, each with its parser.
READERS = {
    "a PKCS#7 signature": ((cms.ContentInfo, "load"), lambda file: signatures.signed_data(JUNK)),
    "an executable's signature": ((cms.ContentInfo, "load"),
                                  lambda file: signatures.authenticode(JUNK)),
    "a timestamp token": ((cms.ContentInfo, "load"), lambda file: signatures.stamp_of_token(JUNK)),
    "a timestamp reply": ((tsp.TimeStampResp, "load"), lambda file: signatures.token_of_reply(file)),
}


@pytest.mark.parametrize("what", READERS)
def test_sigint_while_a_signature_is_read_stops_the_run(junk, what):
    (owner, name), read = READERS[what]
    with signalled_inside(owner, name, signal.SIGINT):
        assert what_comes_out(lambda: read(junk[1])) == "stopped"
