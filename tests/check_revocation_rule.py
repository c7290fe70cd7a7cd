#!/usr/bin/python3
"""The stamped-time rule of release/revocation.py, on a CRL made here with
openssl ca, in a temporary folder, in a few seconds.

A CA revokes three certificates: one with no invalidity date, one with an
invalidity date an hour before its revocation, one with an invalidity date
an hour after it.  One table of cases judges a signature by each, stamped
a second before, at, or a second after the date that decides, and holds
the line that it gets, word for word; then the notes of signatures that
hold are one line for each certificate, with the signatures counted.

    check_revocation_rule.py
"""

import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from release import revocation  # noqa: E402
from release import signatures  # noqa: E402
from small_signed import utc  # noqa: E402

REFUSED = ("the certificate of CN={name} was revoked on {R} (key compromise){invalid}, on or "
                 "before the stamped time of the signature, {S}")
HELD = ("the certificate of CN={name} was revoked on {R} (key compromise){invalid}, after the "
        "stamped time of the signature, {S}, which it still holds by")
NO_STAMP = ("the certificate of CN={name} was revoked on {R} (key compromise){invalid}, and the "
            "signature carries no timestamp, so nothing shows that it was made before that")

# name, stamped (None: no timestamp; else the date that decides, R or I,
# and an offset in seconds), the line expected, whether the invalidity
# date is named.
CASES = [
    ("plain", None, NO_STAMP, False),
    ("plain", ("R", 1), REFUSED, False),
    ("plain", ("R", 0), REFUSED, False),
    ("plain", ("R", -1), HELD, False),
    ("early", ("I", 1), REFUSED, True),
    ("early", ("I", 0), REFUSED, True),
    ("early", ("I", -1), HELD, True),
    ("early", ("R", -1), REFUSED, True),
    ("late", ("R", 0), REFUSED, False),
    ("late", ("R", -1), HELD, False),
]
WHEN = {1: "a second after", 0: "at", -1: "a second before"}


def run(*command, cwd):
    subprocess.run(command, cwd=cwd, check=True, capture_output=True)


def openssl_time(epoch):
    return time.strftime("%Y%m%d%H%M%SZ", time.gmtime(epoch))


def made_crl(folder):
    """The CA's CRL, with `plain`, `early` and `late` revoked, and the
    three certificates, by name."""
    with open(os.path.join(folder, "ca.cnf"), "w") as f:
        f.write(f"[ca]\ndefault_ca = this\n[this]\ndatabase = {folder}/index.txt\n"
                f"crlnumber = {folder}/crlnumber\ncertificate = {folder}/ca.crt\n"
                f"private_key = {folder}/ca.key\ndefault_md = sha256\ndefault_crl_days = 30\n")
    open(os.path.join(folder, "index.txt"), "w").close()
    with open(os.path.join(folder, "crlnumber"), "w") as f:
        f.write("01\n")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=ca",
        "-keyout", "ca.key", "-out", "ca.crt", cwd=folder)
    now = int(time.time())
    revoke = {"plain": ["-crl_reason", "keyCompromise"],
              "early": ["-crl_compromise", openssl_time(now - 3600)],
              "late": ["-crl_compromise", openssl_time(now + 3600)]}
    certificates = {}
    for serial, (name, how) in enumerate(revoke.items(), 1):
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=folder)
        run("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-set_serial", str(serial), "-days", "30", "-outform", "DER", "-out", f"{name}.der",
            cwd=folder)
        with open(os.path.join(folder, f"{name}.der"), "rb") as f:
            certificates[name] = signatures.Certificate(f.read())
        run("openssl", "x509", "-inform", "DER", "-in", f"{name}.der", "-out", f"{name}.crt",
            cwd=folder)
        run("openssl", "ca", "-batch", "-config", "ca.cnf", "-revoke", f"{name}.crt", *how, cwd=folder)
    run("openssl", "ca", "-batch", "-config", "ca.cnf", "-gencrl", "-out", "ca.crl", cwd=folder)
    return revocation.load(os.path.join(folder, "ca.crl")), certificates


def judged_line(certificate, stamped, crl):
    stamp = None if stamped is None else signatures.Timestamp(stamped, "CN=tsa", None)
    refusal, held = revocation.judged(certificate, stamp, [crl], "the signature")
    return refusal or "".join(revocation.held_lines([held] if held else []))


def rule_problems(crl, certificates):
    """What the table of cases finds wrong, and the lines of those that hold."""
    problems, passed = [], []
    for name, stamped, template, invalid_named in CASES:
        certificate = certificates[name]
        revoked = crl.revoked[certificate.parsed["tbs_certificate"]["serial_number"].native]
        dates = {"R": revoked.time, "I": revoked.invalid}
        moment = None if stamped is None else dates[stamped[0]] + stamped[1]
        expected = template.format(name=name, R=utc(revoked.time),
                                   S=utc(moment) if moment is not None else "",
                                   invalid=f", invalid since {utc(revoked.invalid)}"
                                   if invalid_named else "")
        got = judged_line(certificate, moment, crl)
        claim = f"{name}, with no timestamp" if stamped is None else \
            f"{name}, stamped {WHEN[stamped[1]]} {stamped[0]}"
        if got != expected:
            problems.append(f"{claim}: expected {expected!r}, got {got!r}")
        else:
            passed.append(f"{claim}: {got}")
    return problems, passed


def grouping_problems(crl, certificates):
    """Seven signatures held by one certificate and two timestamps by
    another: one line each, counted."""
    plain, late = certificates["plain"], certificates["late"]
    serial = plain.parsed["tbs_certificate"]["serial_number"].native
    revoked = crl.revoked[serial]
    held = [revocation.Held(plain, revoked, f"the signature of {n}", "signature", revoked.time - n)
            for n in range(1, 8)]
    late_revoked = crl.revoked[late.parsed["tbs_certificate"]["serial_number"].native]
    held += [revocation.Held(late, late_revoked, f"the timestamp of {n}", "timestamp",
                             late_revoked.time - n) for n in (5, 6)]
    expected = [f"the certificate of CN=plain was revoked on {utc(revoked.time)} (key "
                f"compromise); it still holds 7 signatures, each stamped before that, the latest on "
                f"{utc(revoked.time - 1)}",
                f"the certificate of CN=late was revoked on {utc(late_revoked.time)} (key "
                f"compromise); it still holds 2 timestamps, each stamped before that, the latest on "
                f"{utc(late_revoked.time - 5)}"]
    got = revocation.held_lines(held)
    return [] if got == expected else [f"the notes of 9 held: expected {expected}, got {got}"]


def main():
    with tempfile.TemporaryDirectory() as folder:
        crl, certificates = made_crl(folder)
    early = crl.revoked[certificates["early"].parsed["tbs_certificate"]["serial_number"].native]
    if not early.invalid or early.time - early.invalid < 3600:
        print(f"FAIL: the CRL's invalidity date was not read: {early}")
        return 1
    problems, passed = rule_problems(crl, certificates)
    problems += grouping_problems(crl, certificates)
    for problem in problems:
        print(f"FAIL: {problem}")
    if problems:
        return 1
    for line in passed:
        print(f"ok: {line}")
    print("ok: seven signatures held by one revoked certificate give one line, counted, and two "
          "timestamps by another one more")
    return 0


if __name__ == "__main__":
    sys.exit(main())
