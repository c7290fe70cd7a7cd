"""Who signed, and when that counted, on inputs made here with openssl
and osslsigncode (tests/small_signed.py), in five parametrized tables:

- the signer's certificate is found by its issuer and serial number
  (signatures.signer_certificate): a signature that also carries another
  CA's certificate of the signer's serial, before or after the signer's,
  still names the signer, and one that carries only that certificate
  names none;
- a nested signature is judged on its own (verify.nested_problem), over
  the code that the first signs: by the signer with SHA-256 it holds;
  with SHA-1, by another signer, or over other code it is refused;
- a certificate vouches for a signature stamped within its validity
  alone (signatures.invalid_when_signed): a second before its start or
  after its end is refused, its dates in ISO 8601, UTC;
- a stamped time later than the clock, past the skew allowed
  (signatures.stamped_ahead), is refused, naming both times;
- trust files (signatures.load_trust_file): PEM and DER are read, a PEM
  header over garbage, and a file of neither, each refused in one line.

Seconds, no build.
"""

import base64
import hashlib
import os
import subprocess
import time

import pytest

from release import der
from release import signatures
from release import verify
import small_signed
from small_signed import run, utc

SERIAL = 4096


def der_of(folder, name):
    done = subprocess.run(["openssl", "x509", "-in", f"{name}.crt", "-outform", "DER"], cwd=folder,
                          check=True, capture_output=True)
    return done.stdout


def fingerprint(folder, name):
    return hashlib.sha256(der_of(folder, name)).hexdigest().upper()


def with_certificates(signature, ders):
    """The CMS signature (DER) carrying the certificates `ders`, in this
    order (DER's sorting of a SET OF would undo it, so it is written here)."""
    _, _, info, info_end = next(der.elements(signature))
    oid, (_, _, inner, inner_end) = list(der.elements(signature, info, info_end))
    _, _, body, body_end = next(der.elements(signature, inner, inner_end))
    parts = [small_signed.tlv(0xA0, b"".join(ders)) if tag == 0xA0 else signature[begin:end]
             for tag, begin, start, end in der.elements(signature, body, body_end)]
    return small_signed.tlv(0x30, signature[oid[1]:oid[3]]
                            + small_signed.tlv(0xA0, small_signed.tlv(0x30, b"".join(parts))))


@pytest.fixture(scope="module")
def folder(cas_copy):
    """The CAs, the signer (of SERIAL, under ca) and an impostor of the
    same serial under other, and a second signer under ca."""
    small_signed.make_signer(cas_copy, "signer", "ca", "codeSigning", SERIAL)
    small_signed.make_signer(cas_copy, "impostor", "other", "codeSigning", SERIAL)
    small_signed.make_signer(cas_copy, "second", "ca", "codeSigning")
    return cas_copy


@pytest.fixture(scope="module")
def file_signature(folder):
    """The signer's CMS signature (DER) of a small file."""
    with open(os.path.join(folder, "file"), "w") as f:
        f.write("Format: 1.0\n")
    run("openssl", "cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256", "-signer", "signer.crt",
        "-inkey", "signer.key", "-in", "file", "-out", "file.p7s", cwd=folder)
    with open(os.path.join(folder, "file.p7s"), "rb") as f:
        return f.read()


@pytest.mark.parametrize("carried, expected", [
    (["signer"], "signer"),
    (["impostor", "signer"], "signer"),
    (["signer", "impostor"], "signer"),
    (["impostor"], None),
], ids=["the signer's certificate", "another CA's of its serial, then the signer's",
        "the signer's, then another CA's of its serial", "only another CA's of its serial"])
def test_signer_found(carried, expected, folder, file_signature):
    """A signature carrying the certificates `carried` names as its signer
    the certificate `expected`, or none."""
    ders = [der_of(folder, name) for name in carried]
    data = signatures.signed_data(with_certificates(file_signature, ders))
    found = signatures.signer_certificate(data)
    assert (found and found.identity.fingerprint) == (expected and fingerprint(folder, expected))


def nested_pe(folder, name, inner, first, digest, change=False):
    """`name`: a small PE signed by `first`, its code changed first when
    `change`, with a signature by `inner` nested in it with `digest`."""
    path = small_signed.signed_pe(folder, name + ".first", first)
    if change:
        with open(path, "r+b") as f:
            f.seek(0x201)
            f.write(b"\x90")
        os.rename(path, path + ".changed")
        run("osslsigncode", "remove-signature", "-in", name + ".first.changed", "-out", name + ".bare",
            cwd=folder)
        run("osslsigncode", "sign", "-pkcs12", f"{first}.p12", "-readpass", "password", "-h", "sha256",
            "-in", name + ".bare", "-out", name + ".first", cwd=folder)
    run("osslsigncode", "sign", "-nest", "-pkcs12", f"{inner}.p12", "-readpass", "password", "-h", digest,
        "-in", name + ".first", "-out", name, cwd=folder)
    return os.path.join(folder, name)


@pytest.fixture(scope="module")
def code(folder):
    """code.exe, signed by the signer: the code that the nested signatures are judged over."""
    return small_signed.signed_pe(folder, "code.exe", "signer")


NESTED = "its nested signature: "


@pytest.mark.parametrize("name, inner, digest, change, expected", [
    ("sha256.exe", "signer", "sha256", False, None),
    ("sha1.exe", "signer", "sha1", False,
     NESTED + "it is signed with sha1, not SHA-256 alone, which Windows requires of code signatures"),
    ("second.exe", "second", "sha256", False,
     "it carries a nested signature by CN=second (SHA-256 {second}), not by "
     "the signer that the .buildinfo names"),
    ("changed.exe", "signer", "sha256", True,
     NESTED + "its code does not hash to the digest that its signature signs"),
], ids=["by the signer with SHA-256", "by the signer with SHA-1", "by another signer",
        "by the signer over other code"])
def test_nested_signature(name, inner, digest, change, expected, folder, code):
    """A nested signature by `inner` with `digest`, over other code when
    `change`: the line that it is refused with, or None."""
    signer = signatures.Identity(fingerprint(folder, "signer"), "CN=signer")
    path = nested_pe(folder, name, inner, "signer", digest, change)
    der = signatures.pkcs7_of(path)
    assert len(signatures.nested_signatures(der)) == 1
    problem = verify.nested_problem(code, der, signer)
    assert problem == (expected and expected.format(second=fingerprint(folder, "second")))


STAMPED = ("the certificate of CN=signer {} at the stamped time, {} (it is valid from {} "
           "to {})")


@pytest.mark.parametrize("moment, expected", [
    (lambda begin, finish: begin - 1, "was not yet valid"),
    (lambda begin, finish: begin, None),
    (lambda begin, finish: finish, None),
    (lambda begin, finish: finish + 1, "had expired"),
], ids=["a second before its start", "at its start", "at its end", "a second after its end"])
def test_stamped_within_validity(moment, expected, folder):
    """A signature stamped at `moment` of the signer's validity: what the
    line says of the certificate, or None."""
    certificate = signatures.Certificate(der_of(folder, "signer"))
    begin, finish = small_signed.validity(os.path.join(folder, "signer.crt"))
    at = moment(begin, finish)
    stamp = signatures.Timestamp(at, "CN=tsa", None)
    assert signatures.invalid_when_signed(certificate, stamp) == (
        expected and STAMPED.format(expected, utc(at), utc(begin), utc(finish)))


SKEW = 300  # how far a stamped time may be ahead of the clock, as docs/release.md gives it
AHEAD = ("its timestamp is stamped {}, later than this machine's clock, {}: the timestamp "
         "authority's clock or this machine's is wrong, and nothing is judged at a time that has not "
         "come")
CLOCK = 1798761600  # 2027-01-01 00:00:00 UTC, the machine's clock in the table


@pytest.mark.parametrize("ahead, refused", [
    (-1, False), (SKEW, False), (SKEW + 1, True), (10 * 86400, True),
], ids=["a second behind the clock", "the skew ahead", "a second more than the skew ahead",
        "10 days ahead"])
def test_stamped_ahead_of_the_clock(ahead, refused):
    """A stamped time later than the clock by more than the skew: the line
    names both times."""
    stamp = signatures.Timestamp(CLOCK + ahead, "CN=tsa", None)
    assert signatures.stamped_ahead(stamp, CLOCK) == (
        AHEAD.format(utc(CLOCK + ahead), utc(CLOCK)) if refused else None)


HEADER = "-----BEGIN CERTIFICATE-----\n{}\n-----END CERTIFICATE-----\n"
UNREAD = ": its PEM block 1 holds no certificate that can be read"
NEITHER = " holds no certificate in PEM form, nor one in DER form"


def pem_of(folder, name):
    with open(os.path.join(folder, f"{name}.crt"), "rb") as f:
        return f.read()


def long_lengths(data, depth=0):
    """The DER of a certificate again, each element 3 levels deep or more
    with its length in three bytes: BER, which asn1crypto reads and, for a
    certificate of an RSA key (openssl decodes its key as DER), openssl
    refuses."""
    out = b""
    for tag, _, start, end in der.elements(data):
        inner = long_lengths(data[start:end], depth + 1) if tag & 0x20 else data[start:end]
        length = len(inner)
        encoded = (b"\x82" + length.to_bytes(2, "big") if depth >= 3 or length > 255 else
                   b"\x81" + bytes([length]) if length > 127 else bytes([length]))
        out += bytes([tag]) + encoded + inner
    return out


def pem_text(der):
    return HEADER.format(base64.encodebytes(der).decode().strip()).encode()


@pytest.mark.parametrize("made, expected", [
    (lambda folder: pem_of(folder, "ca"), None),
    (lambda folder: der_of(folder, "ca"), None),
    (lambda folder: HEADER.format("not a certificate!").encode(), UNREAD),
    (lambda folder: HEADER.format("Z2FyYmFnZQ==").encode(), UNREAD),
    (lambda folder: HEADER.format("MIIBCgKCAQEA").encode(), UNREAD),
    (lambda folder: b"\x30\x82garbage", NEITHER),
    (lambda folder: b"", NEITHER),
    (lambda folder: pem_text(long_lengths(der_of(folder, "signer"))),
     " holds no certificate in PEM form that openssl can read"),
    (lambda folder: long_lengths(der_of(folder, "signer")),
     " holds no certificate in DER form that openssl can read"),
], ids=["PEM", "DER", "a PEM header over text", "a PEM header over base64 of garbage",
        "a PEM header over a DER header of garbage", "garbage", "nothing",
        "PEM of a certificate that only asn1crypto reads", "DER of a certificate that only asn1crypto reads"])
def test_trust_file(made, expected, folder, tmp_path):
    """A CA file of the bytes `made`: the end of the line that refuses it,
    or None where the CA's certificate is read."""
    path = str(tmp_path / "given.crt")
    with open(path, "wb") as f:
        f.write(made(folder))
    try:
        trust = signatures.load_trust_file(path, "CA file")
        certificate = trust.certificate or signatures.certificate_from_pem(open(trust.path).read())
        problem = None if certificate.der == der_of(folder, "ca") else "another certificate read"
    except ValueError as error:
        problem = str(error)
    assert problem == (expected and f"the CA file {path}{expected}")


TSA_CONFIG = """[tsa]
default_tsa = this
[this]
serial = {folder}/tsa.serial
signer_cert = {folder}/tsa.crt
certs = {folder}/tsa_ca.crt
signer_key = {folder}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4
digests = sha256
ess_cert_id_alg = sha256
"""


@pytest.fixture(scope="module")
def authority(folder):
    """A timestamp authority, tsa, under a CA of its own, tsa_ca, for
    openssl ts (tsa.cnf)."""
    small_signed.make_ca(folder, "tsa_ca")
    small_signed.make_signer(folder, "tsa", "tsa_ca", "critical,timeStamping")
    with open(os.path.join(folder, "tsa.serial"), "w") as f:
        f.write("01\n")
    with open(os.path.join(folder, "tsa.cnf"), "w") as f:
        f.write(TSA_CONFIG.format(folder=folder))
    return folder


def clock_start(days):
    """faketime's clock `days` ahead of this one: an absolute start, as
    this process may run under faketime itself."""
    return time.strftime("@%Y-%m-%d %H:%M:%S", time.gmtime(time.time() + days * 86400))


def at_clock(days):
    return ["env", "TZ=UTC", "faketime", "-f", clock_start(days)]


def stamped_executable(folder, days):
    """An executable signed by the signer, its timestamp made by a clock
    `days` ahead: (problem, Timestamp) as --verify judges it."""
    path = small_signed.timestamped_pe(folder, f"ahead{days}.exe", "signer", "tsa", "tsa_ca",
                                       clock_start(days))
    der = signatures.pkcs7_of(path)
    trusts = [signatures.load_trust_file(os.path.join(folder, f"{ca}.crt"), "CA file")
              for ca in ("ca", "tsa_ca")]
    return signatures.check_executable(path, der, *trusts)[0], signatures.stamp_of_signature(der)


def stamped_buildinfo(folder, days):
    """A .buildinfo signed by the signer, its .tsr made by a clock `days`
    ahead: (problem, Timestamp) as --verify judges it."""
    name = os.path.join(folder, f"ahead{days}.buildinfo")
    with open(name, "w") as f:
        f.write("Format: 1.0\n")
    run("openssl", "cms", "-sign", "-binary", "-noattr", "-md", "sha256", "-signer", "signer.crt",
        "-inkey", "signer.key", "-in", name, "-outform", "DER", "-out", name + ".p7s", cwd=folder)
    run("openssl", "ts", "-query", "-data", name + ".p7s", "-sha256", "-cert", "-out", name + ".tsq",
        cwd=folder)
    run(*at_clock(days), "openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile",
        name + ".tsq", "-out", name + ".p7s.tsr", cwd=folder)
    trusts = [signatures.load_trust_file(os.path.join(folder, f"{ca}.crt"), "CA file")
              for ca in ("ca", "tsa_ca")]
    problem, _, stamp = signatures.buildinfo_signature(name, name + ".p7s", name + ".p7s.tsr",
                                                       *trusts)
    return problem, stamp


@pytest.mark.parametrize("made, days", [
    (stamped_executable, 10), (stamped_executable, 60),
    (stamped_buildinfo, 10), (stamped_buildinfo, 60),
], ids=["an executable stamped 10 days ahead, its certificates valid then",
        "an executable stamped 60 days ahead, after its certificates end",
        "a .tsr stamped 10 days ahead, its certificates valid then",
        "a .tsr stamped 60 days ahead, after its certificates end"])
def test_a_stamp_ahead_is_named_before_the_chain(made, days, authority):
    """A stamped time past the clock is refused for that, naming both
    times, even where the certificates have ended by then (whose expiry
    the chain's check would blame)."""
    problem, stamp = made(authority, days)
    start = f"its timestamp is stamped {utc(stamp.time)}, later than this machine's clock, "
    end = AHEAD.split(": ", 1)[1]
    assert (problem or "")[:len(start)] == start
    assert problem[len(problem) - len(end) - 2:] == ": " + end
