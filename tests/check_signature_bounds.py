#!/usr/bin/python3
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
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from release import revocation  # noqa: E402
from release import signatures  # noqa: E402
import small_signed  # noqa: E402
from asn1crypto import cms, crl  # noqa: E402
from release.signatures import MAX_CERTIFICATES, MAX_SIGNATURE  # noqa: E402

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


def limit_problems(path, signature):
    """The table of bounds: (what, the signature, the problem expected,
    whether it is parsed at all)."""
    cases = [
        (f"{MAX_CERTIFICATES} certificates", small_signed.with_certificates(signature, MAX_CERTIFICATES),
         None, True),
        (f"{MAX_CERTIFICATES + 1} certificates",
         small_signed.with_certificates(signature, MAX_CERTIFICATES + 1), TOO_MANY, True),
        (f"{MAX_SIGNATURE} bytes", padded(signature, MAX_SIGNATURE), None, True),
        (f"{MAX_SIGNATURE + 1} bytes", padded(signature, MAX_SIGNATURE + 1), TOO_LARGE, False),
    ]
    problems = []
    for what, data, expected, loaded in cases:
        with counted((cms.ContentInfo, "load"), (cms.CertificateSet, "_parse_children")) as calls:
            problem = signatures.signature_problem(path, data)[0]
        # A signature that passes has its certificates read: that shows
        # that the count of those refused means what it says.
        converted = calls["_parse_children"] > 0
        if problem != expected:
            problems.append(f"a signature of {what}: {problem or 'passes'}; expected "
                            f"{expected or 'a pass'}")
        elif converted != (expected is None) or (calls["load"] > 0) != loaded:
            problems.append(f"a signature of {what}: parsed {calls['load']} times, its certificates "
                            f"{'' if converted else 'not '}read")
        else:
            print(f"ok: a signature of {what}: {problem or 'passes'}"
                  + ("" if expected is None else ", its certificates unread"))
    return problems


def parsed_once(path, signature):
    data = signature + b"\0"  # not parsed before, under this name
    with counted((cms.ContentInfo, "load")) as calls:
        signatures.signature_problem(path, data)
        signatures.executable_timestamp(data, None)
        signatures.nested_signatures(data)
        signatures.stamp_of_signature(data)
    if calls["load"] != 1:
        return [f"one signature's facts read: it was parsed {calls['load']} times, not once"]
    print("ok: one signature's code digest, timestamp and nested signatures: parsed once")
    return []


def certificate(folder, name):
    with open(os.path.join(folder, f"{name}.crt"), "rb") as f:
        from asn1crypto import pem
        return signatures.Certificate(pem.unarmor(f.read())[2])


def made_crl(folder):
    """The CA's CRL, revoking serials 4096 and 2**63 + 1 (openssl ca
    -revoke) and 50 more; the certificates of the table, by name."""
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


def crl_problems(folder):
    path, certificates = made_crl(folder)
    problems = []
    with counted((crl.RevokedCertificates, "_parse_children")) as calls:
        loaded = revocation.load(path)
        for name, is_revoked in (("revoked", True), ("high", True), ("above", False),
                                 ("below", False), ("other_ca_same_serial", False)):
            refusal, _ = revocation.judged(certificates[name], None, [loaded], "the signature")
            claim = f"CN={name}, serial {certificates[name].parsed.serial_number}"
            if bool(refusal) != is_revoked or (refusal and not refusal.startswith(
                    f"the certificate of CN={name} was revoked on ")):
                problems.append(f"{claim}: {refusal or 'not revoked'}; expected it "
                                f"{'revoked' if is_revoked else 'not revoked'}")
            else:
                print(f"ok: {claim}: {'revoked' if is_revoked else 'not revoked'} by the CA's CRL")
    if calls["_parse_children"]:
        problems.append("the CRL's entries were converted, all of them")
    else:
        print("ok: the CRL's entries are searched by serial, none converted whole")
    return problems


def main():
    with tempfile.TemporaryDirectory() as folder:
        small_signed.make_ca(folder, "ca")
        small_signed.make_ca(folder, "other")
        small_signed.make_signer(folder, "signer", "ca", "codeSigning")
        path = small_signed.signed_pe(folder, "small.exe", "signer")
        signature = small_signed.signature_of(path)
        problems = limit_problems(path, signature) + parsed_once(path, signature)
        problems += crl_problems(folder)
    for problem in problems:
        print(f"FAIL: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
