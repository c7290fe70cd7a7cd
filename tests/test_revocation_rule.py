"""The stamped-time rule of release/revocation.py, on a CRL made here with
openssl ca, in a temporary folder, in a few seconds.

A CA revokes three certificates: one with no invalidity date, one with an
invalidity date an hour before its revocation, one with an invalidity date
an hour after it.  One table of cases judges a signature by each, stamped
a second before, at, or a second after the date that decides, and holds
the line that it gets, word for word; then the notes of signatures that
hold are one line for each certificate, with the signatures counted.
The CA also issues CRLs that are not complete (RFC 5280): a delta CRL,
CRLs whose issuing distribution point covers only end entities, only
CAs, only attribute certificates, only some reasons, or other CAs'
certificates (indirect), or only those that name its distribution
point, and one with a critical extension of no known kind.  A table says,
word for word, why each leaves an end entity, a CA, or a certificate that
names a distribution point not checked, or that it is checked; each
still refuses a certificate that it lists as revoked.  CRLs made with
python3-cryptography hold what openssl ca does not write: a serial listed
twice, removeFromCRL in a complete CRL, an entry's unknown critical
extension.
"""

import collections
import datetime
import os
import subprocess
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization

from release import revocation
from release import signatures
import small_signed
from small_signed import utc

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


def stamped_id(case):
    name, stamped = case[0], case[1]
    if stamped is None:
        return f"{name}, with no timestamp"
    return f"{name}, stamped {WHEN[stamped[1]]} {stamped[0]}"


# The certificates that the CA issues unrevoked, by name: their
# extensions.  `named` names a CRL distribution point; `sub` is a CA.
UNREVOKED = {"leaf": "", "named": "crlDistributionPoints=URI:http://ca/one.crl\n",
             "sub": "basicConstraints=critical,CA:TRUE\n"}
# The CRLs that the CA issues beside its complete one, by name: the
# extension section of each.
PARTIAL = {
    "delta": "2.5.29.27 = critical,DER:02:01:01",
    "users": "issuingDistributionPoint = critical,@user_only\n[user_only]\nonlyuser = TRUE",
    "cas": "issuingDistributionPoint = critical,@ca_only\n[ca_only]\nonlyCA = TRUE",
    "attributes": "issuingDistributionPoint = critical,@aa_only\n[aa_only]\nonlyAA = TRUE",
    "reasons": ("issuingDistributionPoint = critical,@some_reasons\n[some_reasons]\n"
                "onlysomereasons = keyCompromise,CACompromise"),
    "indirect": "issuingDistributionPoint = critical,@indirect_only\n[indirect_only]\nindirectCRL = TRUE",
    "one": "issuingDistributionPoint = critical,@point_one\n[point_one]\nfullname = URI:http://ca/one.crl",
    "two": "issuingDistributionPoint = critical,@point_two\n[point_two]\nfullname = URI:http://ca/two.crl",
    "unknown": "1.2.3.4 = critical,ASN1:UTF8String:x",
    "known": "1.2.3.4 = ASN1:UTF8String:x",
}
ALL_CRLS = ["complete", *PARTIAL]
DELTA = "is a delta CRL, which lists only what changed since a complete one"
ONLY_CA = "covers only CA certificates, and this is an end entity's"
ONLY_USER = "covers only end-entity certificates, and this is a CA's"
ONLY_ATTRIBUTES = "covers only attribute certificates"
SOME_REASONS = "lists only some reasons for revocation (ca compromise, key compromise)"
INDIRECT = "is an indirect CRL, which may list other CAs' certificates"
OTHER_POINT = "covers only the certificates that name its distribution point"
UNKNOWN = "has a critical extension that is not handled here (1.2.3.4)"
# the CRLs given, the certificate, why no CRL given is complete for it
# (None: one is)
COVERED = [
    (["delta"], "leaf", [DELTA]), (["delta"], "sub", [DELTA]),
    (["users"], "leaf", None), (["users"], "sub", [ONLY_USER]),
    (["cas"], "leaf", [ONLY_CA]), (["cas"], "sub", None),
    (["attributes"], "leaf", [ONLY_ATTRIBUTES]), (["reasons"], "leaf", [SOME_REASONS]),
    (["indirect"], "leaf", [INDIRECT]),
    (["one"], "named", None), (["one"], "leaf", [OTHER_POINT]), (["two"], "named", [OTHER_POINT]),
    (["unknown"], "leaf", [UNKNOWN]), (["known"], "leaf", None),
    (["delta", "cas"], "leaf", [DELTA, ONLY_CA]),
    (["delta", "complete"], "leaf", None), (["complete", "unknown"], "sub", None),
]


def run(*command, cwd):
    subprocess.run(command, cwd=cwd, check=True, capture_output=True)


def openssl_time(epoch):
    return time.strftime("%Y%m%d%H%M%SZ", time.gmtime(epoch))


def made_certificate(folder, name, serial, extensions=""):
    """The Certificate `name`, issued by the CA, also as NAME.crt."""
    with open(os.path.join(folder, f"{name}.ext"), "w") as f:
        f.write(extensions)
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-subj", f"/CN={name}", "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=folder)
    run("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
        "-set_serial", str(serial), "-days", "30", "-extfile", f"{name}.ext", "-outform", "DER",
        "-out", f"{name}.der", cwd=folder)
    run("openssl", "x509", "-inform", "DER", "-in", f"{name}.der", "-out", f"{name}.crt", cwd=folder)
    with open(os.path.join(folder, f"{name}.der"), "rb") as f:
        return signatures.Certificate(f.read())


def made_crl(folder):
    """The CA's CRLs, by name (`complete`, and each of PARTIAL), with
    `plain`, `early` and `late` revoked, and the certificates, by name."""
    with open(os.path.join(folder, "ca.cnf"), "w") as f:
        f.write(f"[ca]\ndefault_ca = this\n[this]\ndatabase = {folder}/index.txt\n"
                f"crlnumber = {folder}/crlnumber\ncertificate = {folder}/ca.crt\n"
                f"private_key = {folder}/ca.key\ndefault_md = sha256\ndefault_crl_days = 30\n")
        f.write("".join(f"[{name}]\n{section}\n" for name, section in PARTIAL.items()))
    open(os.path.join(folder, "index.txt"), "w").close()
    with open(os.path.join(folder, "crlnumber"), "w") as f:
        f.write("01\n")
    # P-256 keys, made at once, where RSA takes a tenth of a second each.
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-days", "30", "-subj", "/CN=ca",
        "-keyout", "ca.key", "-out", "ca.crt", cwd=folder)
    now = int(time.time())
    revoke = {"plain": ["-crl_reason", "keyCompromise"],
              "early": ["-crl_compromise", openssl_time(now - 3600)],
              "late": ["-crl_compromise", openssl_time(now + 3600)]}
    certificates = {}
    for serial, (name, how) in enumerate(revoke.items(), 1):
        certificates[name] = made_certificate(folder, name, serial)
        run("openssl", "ca", "-batch", "-config", "ca.cnf", "-revoke", f"{name}.crt", *how, cwd=folder)
    for serial, (name, extensions) in enumerate(UNREVOKED.items(), len(revoke) + 1):
        certificates[name] = made_certificate(folder, name, serial, extensions)
    crls = {}
    for name in ALL_CRLS:
        section = [] if name == "complete" else ["-crlexts", name]
        run("openssl", "ca", "-batch", "-config", "ca.cnf", "-gencrl", *section, "-out",
            f"{name}.crl", cwd=folder)
        crls[name] = revocation.load(os.path.join(folder, f"{name}.crl"))
    return crls, certificates


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """(the CRLs by name, the certificates by name), made once."""
    return made_crl(str(tmp_path_factory.mktemp("revocation_rule")))


@pytest.fixture(scope="module")
def crls(made):
    return made[0]


@pytest.fixture(scope="module")
def certificates(made):
    return made[1]


Dates = collections.namedtuple("Dates", "time invalid")


def revoked_entry(crl, certificate):
    """The dates of the certificate's entry in the CRL, as another reader
    of CRLs (python3-cryptography) finds them."""
    serial = certificate.parsed["tbs_certificate"]["serial_number"].native
    return Dates(*small_signed.revocation_dates(crl.path, serial))


def judged_line(certificate, stamped, crl):
    stamp = None if stamped is None else signatures.Timestamp(stamped, "CN=tsa", None)
    refusal, held = revocation.judged(certificate, stamp, [crl], "the signature")
    return refusal or "".join(revocation.held_lines([held] if held else []))


def test_the_invalidity_date_is_read(crls, certificates):
    early = revoked_entry(crls["complete"], certificates["early"])
    assert early.invalid
    assert early.time - early.invalid >= 3600


@pytest.mark.parametrize("name, stamped, template, invalid_named", CASES,
                         ids=[stamped_id(case) for case in CASES])
def test_stamped_time(crls, certificates, name, stamped, template, invalid_named):
    crl = crls["complete"]
    revoked = revoked_entry(crl, certificates[name])
    dates = {"R": revoked.time, "I": revoked.invalid}
    moment = None if stamped is None else dates[stamped[0]] + stamped[1]
    expected = template.format(name=name, R=utc(revoked.time),
                               S=utc(moment) if moment is not None else "",
                               invalid=f", invalid since {utc(revoked.invalid)}"
                               if invalid_named else "")
    assert judged_line(certificates[name], moment, crl) == expected


@pytest.mark.parametrize("given, name, reasons", COVERED,
                         ids=[f"{case[1]} with the CRLs {', '.join(case[0])}" for case in COVERED])
def test_complete_crl(crls, certificates, given, name, reasons):
    """Why no CRL given is complete for the certificate, word for word, or
    nothing when one is."""
    chosen = [crls[one] for one in given]
    expected = [] if reasons is None else [
        f"revocation of CN={name} was not checked: no complete --crl from its issuer ("
        + "; ".join(f"the CRL {crl.name} {reason}" for crl, reason in zip(chosen, reasons))
        + ")"]
    assert revocation.unchecked([certificates[name]], chosen, True) == expected


@pytest.mark.parametrize("crl_name", ALL_CRLS, ids=[f"plain, revoked in the CRL {name}"
                                                    for name in ALL_CRLS])
def test_each_crl_refuses_what_it_lists(crls, certificates, crl_name):
    refusal, _ = revocation.judged(certificates["plain"], None, [crls[crl_name]], "the signature")
    assert (refusal or "").startswith("the certificate of CN=plain was revoked on ")


def test_held_signatures_are_counted(crls, certificates):
    """Seven signatures held by one certificate and two timestamps by
    another: one line each, counted."""
    crl = crls["complete"]
    plain, late = certificates["plain"], certificates["late"]
    # Both revoked for key compromise (openssl ca -crl_reason, -crl_compromise).
    revoked = revocation.Revocation(revoked_entry(crl, plain).time, "key compromise", None)
    held = [revocation.Held(plain, revoked, f"the signature of {n}", "signature", revoked.time - n)
            for n in range(1, 8)]
    late_revoked = revocation.Revocation(revoked_entry(crl, late).time, "key compromise",
                                         revoked_entry(crl, late).invalid)
    held += [revocation.Held(late, late_revoked, f"the timestamp of {n}", "timestamp",
                             late_revoked.time - n) for n in (5, 6)]
    expected = [f"the certificate of CN=plain was revoked on {utc(revoked.time)} (key "
                f"compromise); it still holds 7 signatures, each stamped before that, the latest on "
                f"{utc(revoked.time - 1)}",
                f"the certificate of CN=late was revoked on {utc(late_revoked.time)} (key "
                f"compromise); it still holds 2 timestamps, each stamped before that, the latest on "
                f"{utc(late_revoked.time - 5)}"]
    assert revocation.held_lines(held) == expected


def test_an_unreadable_entry_of_the_serial(crls, certificates):
    """A CRL that lists the certificate's serial in an entry that cannot be
    read (its revocation date a BOOLEAN): refused, as it may be revoked,
    in one line; the other serials are still read."""
    crl = crls["complete"]
    plain = certificates["plain"]
    serial = plain.parsed["tbs_certificate"]["serial_number"].native
    entry = small_signed.tlv(0x30, small_signed.tlv(0x02, serial.to_bytes(1, "big")) + b"\x01\x00")
    spoiled = crl._replace(revoked=revocation.Entries(entry + crl.revoked.body))
    expected = (f"the CRL {crl.name} lists the certificate of CN=plain, but its entry for the serial "
                f"{serial} cannot be read, so it may be revoked")
    assert judged_line(plain, None, spoiled) == expected
    assert judged_line(certificates["leaf"], None, spoiled) == ""


def hand_made_crl(folder, path, entries):
    """The CRL at `path`, complete, signed by the CA of `folder`, of `entries`:
    (serial, the reason or None, extensions: (OID, critical)), each revoked
    at REVOKED; made with python3-cryptography, as openssl ca writes a
    serial once and no entry extension of its own."""
    with open(os.path.join(folder, "ca.key"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    with open(os.path.join(folder, "ca.crt"), "rb") as f:
        ca = x509.load_pem_x509_certificate(f.read())
    at = datetime.datetime.utcfromtimestamp(REVOKED)
    builder = (x509.CertificateRevocationListBuilder().issuer_name(ca.subject).last_update(at)
               .next_update(at + datetime.timedelta(days=30)))
    for serial, reason, extensions in entries:
        entry = x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(at)
        if reason:
            entry = entry.add_extension(x509.CRLReason(x509.ReasonFlags[reason]), critical=False)
        for oid, critical in extensions:
            entry = entry.add_extension(
                x509.UnrecognizedExtension(x509.ObjectIdentifier(oid), b"\x05\x00"), critical=critical)
        builder = builder.add_revoked_certificate(entry.build())
    with open(path, "wb") as f:
        f.write(builder.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
    return revocation.load(path)


REVOKED = int(time.time()) - 60
PLAIN, OTHER = 1, 99  # plain's serial, and one that no certificate here has
# (what, the CRL's entries, plain's line with no timestamp, why the CRL
# leaves leaf, which it does not list, not checked)
ENTRIES = [
    ("plain listed twice, removeFromCRL and then keyCompromise",
     [(PLAIN, "remove_from_crl", []), (PLAIN, "key_compromise", [])],
     "the certificate of CN=plain was revoked on {R} (key compromise), and the signature carries "
     "no timestamp, so nothing shows that it was made before that", None),
    ("plain listed with removeFromCRL, which only a delta CRL may give",
     [(PLAIN, "remove_from_crl", [])],
     "the CRL {crl} lists the certificate of CN=plain with the reason removeFromCRL, which only a "
     "delta CRL may give, so it may be revoked", None),
    ("another serial's entry with an unknown critical extension", [(OTHER, None, [("1.2.3.4", True)])],
     "", "the CRL {crl} has a critical extension that is not handled here (1.2.3.4 of an entry)"),
    ("another serial's entry with an unknown extension not critical", [(OTHER, None, [("1.2.3.4", False)])],
     "", None),
]


@pytest.mark.parametrize("what, entries, line, incomplete", ENTRIES, ids=[case[0] for case in ENTRIES])
def test_entries(crls, certificates, tmp_path, what, entries, line, incomplete):
    """A CRL's entries beyond what openssl ca writes: a serial listed
    twice, removeFromCRL in a complete CRL, an entry's extensions."""
    crl = hand_made_crl(os.path.dirname(crls["complete"].path), str(tmp_path / "entries.crl"), entries)
    assert judged_line(certificates["plain"], None, crl) == line.format(R=utc(REVOKED), crl=crl.name)
    assert revocation.not_complete(crl, certificates["leaf"]) == (incomplete and incomplete.format(crl=crl.name))
