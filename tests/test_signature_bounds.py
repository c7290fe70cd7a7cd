"""What a signature or a CRL may cost is bounded before it is read, on
inputs made here with openssl and osslsigncode (tests/small_signed.py),
in a temporary folder, in seconds.

One table holds a small executable's signature at and one past each
bound of release/signatures.py (its certificates, its size): at the
bound it is read, one past it is refused in its one line, and before its
certificates (or, past the size, anything) are parsed.  A signature is
parsed once, however many of its facts are asked for.  Then a CRL made
with openssl ca is searched by serial: the revoked found, their
neighbours not, another CA's certificate of the same serial not judged
by it, and none of its entries converted.
"""

import contextlib
import os

import pytest
from asn1crypto import cms, crl, pem

from release import revocation
from release import signatures
from release.signatures import MAX_CERTIFICATES, MAX_SIGNATURE
import small_signed

TOO_MANY = (f"its signature holds more than {MAX_CERTIFICATES} certificates, the most that a "
            "signature may carry")
TOO_LARGE = (f"its signature is {MAX_SIGNATURE + 1} bytes, more than the {MAX_SIGNATURE} that a "
             "signature may be")


@contextlib.contextmanager
def counted(*methods):
    """{name: calls} of each (owner, name) while the block runs."""
    calls = {name: 0 for _, name in methods}
    originals = [(owner, name, getattr(owner, name)) for owner, name in methods]
    for owner, name, original in originals:
        def counting(*arguments, name=name, original=original, **options):
            calls[name] += 1
            return original(*arguments, **options)
        setattr(owner, name, counting)
    try:
        yield calls
    finally:
        for owner, name, original in originals:
            setattr(owner, name, original)


def padded(signature, size):
    return signature + bytes(size - len(signature))


@pytest.fixture(scope="module")
def signed(cas_copy):
    """(small.exe, signed by the signer; its signature)."""
    path = small_signed.signed_pe(cas_copy, "small.exe", "signer")
    return path, small_signed.signature_of(path)


# (what, the signature made of the executable's, the problem expected,
# whether it is parsed at all)
LIMIT_CASES = [
    (f"{MAX_CERTIFICATES} certificates",
     lambda signature: small_signed.with_certificates(signature, MAX_CERTIFICATES), None, True),
    (f"{MAX_CERTIFICATES + 1} certificates",
     lambda signature: small_signed.with_certificates(signature, MAX_CERTIFICATES + 1), TOO_MANY, True),
    (f"{MAX_SIGNATURE} bytes", lambda signature: padded(signature, MAX_SIGNATURE), None, True),
    (f"{MAX_SIGNATURE + 1} bytes", lambda signature: padded(signature, MAX_SIGNATURE + 1), TOO_LARGE, False),
]


@pytest.mark.parametrize("made, expected, loaded", [case[1:] for case in LIMIT_CASES],
                         ids=[case[0] for case in LIMIT_CASES])
def test_signature_bounds(made, expected, loaded, signed):
    path, signature = signed
    data = made(signature)
    with counted((cms.ContentInfo, "load"), (cms.CertificateSet, "_parse_children")) as calls:
        problem = signatures.signature_problem(path, data)[0]
    # A signature that passes has its certificates read: that shows
    # that the count of those refused means what it says.
    converted = calls["_parse_children"] > 0
    assert (problem, converted, calls["load"] > 0) == (expected, expected is None, loaded)


def test_signature_parsed_once(signed):
    """One signature's code digest, timestamp and nested signatures."""
    path, signature = signed
    data = signature + b"\0"  # not parsed before, under this name
    with counted((cms.ContentInfo, "load")) as calls:
        signatures.signature_problem(path, data)
        signatures.executable_timestamp(data, None)
        signatures.nested_signatures(data)
        signatures.stamp_of_signature(data)
    assert calls["load"] == 1


def certificate(folder, name):
    with open(os.path.join(folder, f"{name}.crt"), "rb") as f:
        return signatures.Certificate(pem.unarmor(f.read())[2])


@pytest.fixture(scope="module")
def made_crl(cas_copy):
    """The CA's CRL, revoking serials 4096 and 2**63 + 1 (openssl ca
    -revoke) and 50 more; the certificates of the table, by name."""
    folder = cas_copy
    for name, serial in (("revoked", 4096), ("high", 2**63 + 1), ("above", 4097), ("below", 4095)):
        small_signed.make_signer(folder, name, "ca", "codeSigning", serial)
    small_signed.make_signer(folder, "other_ca_same_serial", "other", "codeSigning", 4096)
    with open(os.path.join(folder, "index.txt"), "w") as f:
        f.writelines(f"R\t300101000000Z\t260101000000Z\t{n:04X}\tunknown\t/CN=n{n}\n"
                     for n in range(8192, 8242))
    with open(os.path.join(folder, "crlnumber"), "w") as f:
        f.write("01\n")
    with open(os.path.join(folder, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca = this\n[this]\ndatabase = index.txt\ncrlnumber = crlnumber\n"
                "certificate = ca.crt\nprivate_key = ca.key\ndefault_md = sha256\n"
                "default_crl_days = 30\n")
    for name in ("revoked", "high"):
        small_signed.run("openssl", "ca", "-batch", "-config", "ca.cnf", "-revoke", f"{name}.crt",
                         "-crl_reason", "keyCompromise", cwd=folder)
    small_signed.run("openssl", "ca", "-batch", "-config", "ca.cnf", "-gencrl", "-out", "ca.crl",
                     cwd=folder)
    names = ("revoked", "high", "above", "below", "other_ca_same_serial")
    return os.path.join(folder, "ca.crl"), {name: certificate(folder, name) for name in names}


# (the certificate's name, whether the CA's CRL revokes it)
CRL_CASES = [("revoked", True), ("high", True), ("above", False), ("below", False),
             ("other_ca_same_serial", False)]


@pytest.mark.parametrize("name, is_revoked", CRL_CASES,
                         ids=[f"CN={name} {'revoked' if revoked else 'not revoked'}"
                              for name, revoked in CRL_CASES])
def test_crl_searched_by_serial(name, is_revoked, made_crl):
    path, certificates = made_crl
    refusal, _ = revocation.judged(certificates[name], None, [revocation.load(path)], "the signature")
    if is_revoked:
        start = f"the certificate of CN={name} was revoked on "
        assert refusal[:len(start)] == start
    else:
        assert refusal is None


def test_crl_entries_not_converted(made_crl):
    """The CRL's entries are searched by serial, none converted whole."""
    path, certificates = made_crl
    with counted((crl.RevokedCertificates, "_parse_children")) as calls:
        loaded = revocation.load(path)
        for name, _ in CRL_CASES:
            revocation.judged(certificates[name], None, [loaded], "the signature")
    assert calls["_parse_children"] == 0
