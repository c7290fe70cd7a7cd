#!/usr/bin/python3
"""Who signed, and when that counted, on inputs made here with openssl
and osslsigncode (tests/small_signed.py), in four tables:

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
- trust files (signatures.load_trust_file): PEM and DER are read, a PEM
  header over garbage, and a file of neither, each refused in one line.

Seconds, no build.
"""

import calendar
import hashlib
import os
import subprocess
import sys
import tempfile

from cryptography import x509

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from release import der  # noqa: E402
from release import signatures  # noqa: E402
import small_signed  # noqa: E402
from release import verify  # noqa: E402
from small_signed import run, utc  # noqa: E402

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


def signer_problems(folder):
    small_signed.make_signer(folder, "signer", "ca", "codeSigning", SERIAL)
    small_signed.make_signer(folder, "impostor", "other", "codeSigning", SERIAL)
    path = os.path.join(folder, "file")
    with open(path, "w") as f:
        f.write("Format: 1.0\n")
    run("openssl", "cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256", "-signer", "signer.crt",
        "-inkey", "signer.key", "-in", "file", "-out", "file.p7s", cwd=folder)
    with open(path + ".p7s", "rb") as f:
        signature = f.read()
    signer, impostor = der_of(folder, "signer"), der_of(folder, "impostor")
    cases = [  # (what it carries, the fingerprint of the one found, or None)
        ("the signer's certificate", [signer], fingerprint(folder, "signer")),
        ("another CA's of its serial, then the signer's", [impostor, signer], fingerprint(folder, "signer")),
        ("the signer's, then another CA's of its serial", [signer, impostor], fingerprint(folder, "signer")),
        ("only another CA's of its serial", [impostor], None),
    ]
    problems = []
    for what, ders, expected in cases:
        data = signatures.signed_data(with_certificates(signature, ders))
        found = signatures.signer_certificate(data)
        found = found and found.identity.fingerprint
        if found != expected:
            problems.append(f"a signature carrying {what}: its signer found is {found}; expected {expected}")
        else:
            print(f"ok: a signature carrying {what}: its signer {'is the signer' if found else 'is none'}")
    return problems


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


def nested_problems(folder):
    small_signed.make_signer(folder, "second", "ca", "codeSigning")
    signer = signatures.Identity(fingerprint(folder, "signer"), "CN=signer")
    code = small_signed.signed_pe(folder, "code.exe", "signer")
    nested = "its nested signature: "
    cases = [  # (what, the nested signature's signer, its digest, over other code, the line)
        ("by the signer with SHA-256", "signer", "sha256", False, None),
        ("by the signer with SHA-1", "signer", "sha1", False,
         nested + "it is signed with sha1, not SHA-256 alone, which Windows requires of code signatures"),
        ("by another signer", "second", "sha256", False,
         f"it carries a nested signature by CN=second (SHA-256 {fingerprint(folder, 'second')}), not by "
         "the signer that the .buildinfo names"),
        ("by the signer over other code", "signer", "sha256", True,
         nested + "its code does not hash to the digest that its signature signs"),
    ]
    problems = []
    for number, (what, inner, digest, change, expected) in enumerate(cases):
        path = nested_pe(folder, f"nested{number}.exe", inner, "signer", digest, change)
        der = signatures.pkcs7_of(path)
        count = len(signatures.nested_signatures(der))
        problem = verify.nested_problem(code, der, signer) if count == 1 else f"{count} nested"
        if problem != expected:
            problems.append(f"a nested signature {what}: {problem or 'holds'}; expected {expected or 'it holds'}")
        else:
            print(f"ok: a nested signature {what}: {problem or 'holds'}")
    return problems


def validity(folder, name):
    """The certificate's first and last second, as epochs."""
    certificate = x509.load_der_x509_certificate(der_of(folder, name))
    return (calendar.timegm(certificate.not_valid_before.utctimetuple()),
            calendar.timegm(certificate.not_valid_after.utctimetuple()))


def stamp_problems(folder):
    certificate = signatures.Certificate(der_of(folder, "signer"))
    begin, finish = validity(folder, "signer")
    line = (f"the certificate of CN=signer {{}} at the stamped time, {{}} (it is valid from {utc(begin)} "
            f"to {utc(finish)})")
    cases = [  # (what, the stamped time, the line expected)
        ("a second before its start", begin - 1,
         line.format("was not yet valid", utc(begin - 1))),
        ("at its start", begin, None),
        ("at its end", finish, None),
        ("a second after its end", finish + 1, line.format("had expired", utc(finish + 1))),
    ]
    problems = []
    for what, moment, expected in cases:
        stamp = signatures.Timestamp(moment, "CN=tsa", None)
        problem = signatures.invalid_when_signed(certificate, stamp)
        if problem != expected:
            problems.append(f"a signature stamped {what}: {problem or 'holds'}; expected {expected or 'it holds'}")
        else:
            print(f"ok: a signature stamped {what}: {problem or 'holds'}")
    return problems


def trust_problems(folder):
    header = "-----BEGIN CERTIFICATE-----\n{}\n-----END CERTIFICATE-----\n"
    cases = [  # (what, the file's bytes, the line's end expected, or None: read)
        ("PEM", open(os.path.join(folder, "ca.crt"), "rb").read(), None),
        ("DER", der_of(folder, "ca"), None),
        ("a PEM header over text", header.format("not a certificate!").encode(),
         ": its PEM block 1 holds no certificate that can be read"),
        ("a PEM header over base64 of garbage", header.format("Z2FyYmFnZQ==").encode(),
         ": its PEM block 1 holds no certificate that can be read"),
        ("a PEM header over a DER header of garbage", header.format("MIIBCgKCAQEA").encode(),
         ": its PEM block 1 holds no certificate that can be read"),
        ("garbage", b"\x30\x82garbage", " holds no certificate in PEM form, nor one in DER form"),
        ("nothing", b"", " holds no certificate in PEM form, nor one in DER form"),
    ]
    problems = []
    path = os.path.join(folder, "given.crt")
    for what, data, expected in cases:
        with open(path, "wb") as f:
            f.write(data)
        try:
            trust = signatures.load_trust_file(path, "CA file")
            certificate = trust.certificate or signatures.certificate_from_pem(open(trust.path).read())
            problem = None if certificate.der == der_of(folder, "ca") else "another certificate read"
        except ValueError as error:
            problem = str(error)
        expected = expected and f"the CA file {path}{expected}"
        if problem != expected:
            problems.append(f"a CA file of {what}: {problem or 'read'}; expected {expected or 'it read'}")
        else:
            print(f"ok: a CA file of {what}: {problem or 'read'}")
    return problems


def main():
    with tempfile.TemporaryDirectory() as folder:
        small_signed.make_ca(folder, "ca")
        small_signed.make_ca(folder, "other")
        problems = (signer_problems(folder) + nested_problems(folder) + stamp_problems(folder)
                    + trust_problems(folder))
    for problem in problems:
        print(f"FAIL: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
