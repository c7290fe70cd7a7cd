"""CRLs along a chain of CAs: which CRL release/revocation.py accepts, and
how the step of release/verify.py that judges revocation treats the CAs
above a signer.  Certificates and CRLs are made here with openssl, in a
temporary folder, in seconds.

A root issues an intermediate CA, which issues the signer; the root also
issues the timestamp authority.  An impostor bears the intermediate's
name, and a fake root the root's, each with a key of its own.  A rogue CA
under another root, the fake root and a leaf of the root that is no CA
each sign a CRL, and the intermediate one dated an hour before its own
certificate starts (a CA renewed with the same key has such CRLs).  A CA
with no key identifier under the other root, and a leaf of the
intermediate's name with none, are carried too.  One table says which
CRL is accepted, against which trust files, with which certificates
carried by the signatures.  A second judges signatures by
the signer against the root's CRL that revokes the intermediate, stamped
a second before, at and a second after that revocation, and holds what
stays unchecked without the root's CRL: one line for each link, for two
signatures.  A third judges the path that OpenSSL validates: 14 CAs
below the root, the topmost revoked; and a new root, cross-signed by the
root, given as --ca or reached through the cross-certificate from the
root.  A fourth judges the signer against CRLs of the intermediate's name
made with python3-cryptography (openssl ca writes no certificateIssuer),
each dated before the intermediate's certificate starts: signed by the
intermediate, by another CA of its name under the root, or by one under
the other root; indirect, with entries that name another issuer and
entries after them; and one past its next update.  A fifth judges
whose CRL of the intermediate's name counts for the signer: never one
of a root of that name, given as --tsa-ca or beside the root in --ca,
whose path is not the signer's; never one of a CA whose key usage lacks
cRLSign (bad input); one not marked indirect whose entries name other
issuers is not complete, nor one issued a day ahead of the clock, each
still refusing what it lists.
"""

import datetime
import os
import re
import subprocess
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

from release import revocation
from release import signatures
from release import verify
import small_signed
from small_signed import utc

CA = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
LEAF = "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
IDS = "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
NO_IDS = "subjectKeyIdentifier=none\nauthorityKeyIdentifier=none\n"
# name: (subject, issuer or None for a root, extensions)
CERTIFICATES = {
    "root": ("root", None, CA), "other": ("other", None, CA), "fake_root": ("root", None, CA),
    "inter": ("inter", "root", CA + IDS), "impostor": ("inter", "root", CA + IDS),
    "rogue": ("rogue", "other", CA + IDS), "bare": ("bare", "other", CA + NO_IDS),
    "leaf": ("leaf", "root", LEAF + IDS), "namesake": ("inter", "root", LEAF + NO_IDS),
    "signer": ("signer", "inter", LEAF + IDS + "extendedKeyUsage=codeSigning\n"),
    "tsa": ("tsa", "root", LEAF + IDS + "extendedKeyUsage=critical,timeStamping\n"),
    # a new root, cross-signed by the root with its own key (KEY_OF)
    "newroot": ("newroot", None, CA + IDS), "cross": ("newroot", "root", CA + IDS),
    "inter2": ("inter2", "newroot", CA + IDS),
    "signer2": ("signer2", "inter2", LEAF + IDS + "extendedKeyUsage=codeSigning\n"),
    # a CA of the intermediate's name under the other root
    "stranger": ("inter", "other", CA + IDS),
}
DEPTH = 14
# CAs d1 to d14 below the root, each issued by the one before, and a signer
CERTIFICATES.update({f"d{n}": (f"d{n}", f"d{n - 1}" if n > 1 else "root", CA + IDS)
                     for n in range(1, DEPTH + 1)})
CERTIFICATES["deep_signer"] = ("deep_signer", f"d{DEPTH}",
                               LEAF + IDS + "extendedKeyUsage=codeSigning\n")
# a root of the intermediate's name; CAs of that name whose key usage
# lacks cRLSign, under the root and as a root of their own
NO_CRL_SIGN = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
CERTIFICATES.update({"selfinter": ("inter", None, CA), "certsonly": ("inter", "root", NO_CRL_SIGN + IDS),
                     "selfcertsonly": ("inter", None, NO_CRL_SIGN)})
KEY_OF = {"cross": "newroot"}
NOT_SIGNED = ("the CRL {crl} is not signed by a CA in {trust}, nor by a CA that the copy's "
              "signatures carry")
NO_CHAIN = ("the CRL {crl} is signed by CN=rogue, a CA that the copy's signatures carry, which "
            "does not chain to {trust}")
EARLY = 3600  # seconds: how long before its CA's certificate starts inter_early is issued
# the CRL's signer, --ca, --tsa-ca, the certificates carried, the problem
ACCEPTED = [
    ("inter", "root", "root", ["signer", "inter"], None),
    ("inter", "root", "root", ["signer"], NOT_SIGNED),
    ("inter", "root", "root", ["signer", "impostor"], NOT_SIGNED),
    ("rogue", "root", "root", ["signer", "inter", "rogue"], NO_CHAIN),
    ("rogue", "root", "other", ["rogue"], None),
    ("leaf", "root", "root", ["leaf"], NOT_SIGNED),
    ("root", "root", "root", [], None),
    ("fake_root", "root", "root", ["signer", "inter"], NOT_SIGNED),
    ("inter_early", "root", "root", ["signer", "inter"], None),
]
REVOKED = ("console_programs-1.0.0-windows-x64.zip: arith_table.exe: the certificate of CN=inter "
           "was revoked on {R} (key compromise), on or before the stamped time of the signature "
           "of arith_table.exe, {S}")
HELD = ("the certificate of CN=inter was revoked on {R} (key compromise), after the stamped time "
        "of the signature of arith_table.exe, {S}, which it still holds by")
UNCHECKED = "revocation of CN={} was not checked: no --crl from its issuer"
# the CRLs given, the executables signed, the stamp's offset from the
# intermediate's revocation, the refusals and the notes
JUDGED = [
    (["inter", "root_revoking"], ["arith_table"], 1, [REVOKED], []),
    (["inter", "root_revoking"], ["arith_table"], 0, [REVOKED], []),
    (["inter", "root_revoking"], ["arith_table"], -1, [], [HELD]),
    (["inter", "root"], ["arith_table", "exit_sum"], -1, [], []),
    (["inter"], ["arith_table", "exit_sum"], -1, [], [UNCHECKED.format("inter"),
                                                      UNCHECKED.format("tsa")]),
]


def run(*command, cwd):
    subprocess.run(command, cwd=cwd, check=True, capture_output=True)


def make(folder):
    """Each certificate, NAME.crt, as a Certificate by name; and for each
    CA, NAME.cnf, the openssl ca configuration that makes its CRLs."""
    made = {}
    for serial, (name, (subject, issuer, extensions)) in enumerate(CERTIFICATES.items(), 1):
        with open(os.path.join(folder, f"{name}.ext"), "w") as f:
            f.write(extensions)
        key = KEY_OF.get(name, name)
        if key == name:
            # P-256, made in a millisecond where RSA takes a tenth of a second.
            run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-subj", f"/CN={subject}", "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=folder)
        else:
            run("openssl", "req", "-new", "-key", f"{key}.key", "-subj", f"/CN={subject}",
                "-out", f"{name}.csr", cwd=folder)
        signed_by = (["-signkey", f"{name}.key"] if issuer is None else
                     ["-CA", f"{issuer}.crt", "-CAkey", f"{issuer}.key"])
        run("openssl", "x509", "-req", "-in", f"{name}.csr", *signed_by, "-set_serial", str(serial),
            "-days", "30", "-extfile", f"{name}.ext", "-out", f"{name}.crt", cwd=folder)
        with open(os.path.join(folder, f"{name}.crt")) as f:
            made[name] = signatures.certificate_from_pem(f.read())
        open(os.path.join(folder, f"{name}.index"), "w").close()
        with open(os.path.join(folder, f"{name}.cnf"), "w") as f:
            f.write(f"[ca]\ndefault_ca = this\n[this]\ndatabase = {folder}/{name}.index\n"
                    f"certificate = {folder}/{name}.crt\nprivate_key = {folder}/{name}.key\n"
                    "default_md = sha256\ndefault_crl_days = 30\n")
    return made


def revoked_later(index, moment):
    """Dates each revocation in the openssl ca database `index` at `moment`,
    a minute after the certificates start: stamps a second before it are
    within their dates, also under faketime, where every openssl starts
    at the same second."""
    with open(index) as f:
        rows = [line.split("\t") for line in f.read().splitlines()]
    for row in rows:
        if row[0] == "R":
            row[2] = time.strftime("%y%m%d%H%M%SZ", time.gmtime(moment)) + row[2][13:]
    with open(index, "w") as f:
        f.write("".join("\t".join(row) + "\n" for row in rows))


def crls(folder, certificates):
    """The CRLs by name: each CA's, with none revoked, the intermediate's
    dated an hour before its certificate starts, and the root's once it
    has revoked the intermediate."""
    made = {}
    deep = [f"d{n}" for n in range(1, DEPTH + 1)]
    for name in ("root", "fake_root", "inter", "rogue", "leaf", "root_revoking", "inter_early",
                 "newroot", "inter2", *deep):
        dated = []
        if name == "inter_early":
            early = certificates["inter"].not_before - EARLY
            dated = ["-crl_lastupdate", time.strftime("%Y%m%d%H%M%SZ", time.gmtime(early))]
        if name == "root_revoking":
            for revoked in ("inter", "d1"):
                run("openssl", "ca", "-batch", "-config", "root.cnf", "-revoke", f"{revoked}.crt",
                    "-crl_reason", "keyCompromise", cwd=folder)
            revoked_later(os.path.join(folder, "root.index"),
                          max(one.not_before for one in certificates.values()) + 60)
        ca = name.replace("_revoking", "").replace("_early", "")
        run("openssl", "ca", "-batch", "-config", f"{ca}.cnf", "-gencrl", *dated, "-out",
            f"{name}.crl", cwd=folder)
        made[name] = revocation.load(os.path.join(folder, f"{name}.crl"))
    return made


@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    """(the folder, the certificates by name, the CRLs by name), made once."""
    folder = str(tmp_path_factory.mktemp("crl_chain"))
    made = make(folder)
    return folder, made, crls(folder, made)


def trust_file(folder, name):
    return signatures.load_trust_file(os.path.join(folder, f"{name}.crt"), "CA file")


COPY = verify.Copy(None, None, "console_programs-1.0.0.buildinfo", None, None, [], None, None,
                   "/copy/console_programs-1.0.0-windows-x64.zip")


def accepted_id(case):
    signer, ca, tsa_ca, carried, _ = case
    return (f"the CRL of {signer}, with --ca {ca} --tsa-ca {tsa_ca}, carried "
            f"{', '.join(carried) or 'nothing'}")


@pytest.mark.parametrize("signer, ca, tsa_ca, carried, template", ACCEPTED,
                         ids=[accepted_id(case) for case in ACCEPTED])
def test_which_crl_is_accepted(chain, signer, ca, tsa_ca, carried, template):
    folder, made, crl_of = chain
    trusts = [trust_file(folder, name) for name in (ca, tsa_ca)]
    crl = crl_of[signer]
    trust = " or ".join(dict.fromkeys(trust.name for trust in trusts))
    expected = template and template.format(crl=crl.name, trust=trust)
    try:
        revocation.check_crls([crl], *trusts, [made[name].parsed for name in carried])
        got = None
    except ValueError as error:
        got = str(error)
    assert got == expected


def judged_id(case):
    given, names, offset = case[:3]
    return (f"{len(names)} signature(s) stamped {offset:+d} s from the intermediate's "
            f"revocation, with the CRLs of {', '.join(given)}")


@pytest.mark.parametrize("given, names, offset, refusals, notes", JUDGED,
                         ids=[judged_id(case) for case in JUDGED])
def test_a_revoked_intermediate(chain, given, names, offset, refusals, notes):
    folder, made, crl_of = chain
    root = trust_file(folder, "root")
    revoked_at, _ = small_signed.revocation_dates(crl_of["root_revoking"].path,
                                                  made["inter"].parsed.serial_number)
    # OpenSSL takes the first carried certificate of the issuer's name
    # that its key identifiers allow, and the namesake, with none, fails
    # it as no CA: a signature that verifies carries the intermediate first.
    carried = [made[name].parsed
               for name in ("signer", "bare", "impostor", "inter", "namesake", "root")]
    stamp = signatures.Timestamp(revoked_at + offset, "CN=tsa", made["tsa"])
    signed = [(f"{name}.exe", made["signer"], stamp) for name in names]
    dates = {"R": utc(revoked_at), "S": utc(stamp.time)}
    got, found = verify.check_revocation(COPY, signed, None, [crl_of[name] for name in given],
                                         carried, (root, root))
    assert got == [line.format(**dates) for line in refusals]
    assert [finding.text for finding in found] == [line.format(**dates) for line in notes]


DEEP_REVOKED = ("console_programs-1.0.0-windows-x64.zip: arith_table.exe: the certificate of CN=d1 "
                "was revoked on {R} (key compromise), on or before the stamped time of the "
                "signature of arith_table.exe, {S}")
DEEP = ["deep_signer", *(f"d{n}" for n in range(DEPTH, 0, -1))]
CROSS = ["signer2", "inter2", "cross"]
# the signer, --ca (--tsa-ca is the root), the certificates carried, the
# CRLs given, the refusals and the notes, of a signature stamped a second
# after the root revoked d1
PATHS = [
    ("deep_signer", "root", DEEP, ["root_revoking"], [DEEP_REVOKED],
     [UNCHECKED.format(name) for name in DEEP[:-1]]),
    ("deep_signer", "root", DEEP, ["root_revoking", *DEEP[1:]], [DEEP_REVOKED], []),
    ("signer2", "newroot", CROSS, ["inter2", "newroot", "root"], [], []),
    ("signer2", "newroot", CROSS, ["inter2", "root"], [], [UNCHECKED.format("inter2")]),
    ("signer2", "root", CROSS, ["inter2", "newroot", "root"], [], []),
    ("signer2", "root", CROSS, ["inter2", "newroot"], [],
     [UNCHECKED.format("newroot"), UNCHECKED.format("tsa")]),
]


def path_id(case):
    signer, ca, _, given = case[:4]
    return f"{signer} to --ca {ca}, with the CRLs of {', '.join(given)}"


@pytest.mark.parametrize("signer, ca, carried, given, refusals, notes", PATHS,
                         ids=[path_id(case) for case in PATHS])
def test_the_path_that_openssl_validates(chain, signer, ca, carried, given, refusals, notes):
    """14 CAs deep, and through a cross-signed root."""
    folder, made, crl_of = chain
    trust = {name: trust_file(folder, name) for name in ("root", "newroot")}
    revoked_at, _ = small_signed.revocation_dates(crl_of["root_revoking"].path,
                                                  made["d1"].parsed.serial_number)
    stamp = signatures.Timestamp(revoked_at + 1, "CN=tsa", made["tsa"])
    dates = {"R": utc(revoked_at), "S": utc(stamp.time)}
    got, found = verify.check_revocation(
        COPY, [("arith_table.exe", made[signer], stamp)], None,
        [crl_of[name] for name in given], [made[name].parsed for name in carried + ["tsa"]],
        (trust[ca], trust["root"]))
    assert got == [line.format(**dates) for line in refusals]
    assert [finding.text for finding in found] == notes


def name_of(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def issued_crl(folder, path, key, entries, indirect, dates):
    """The CRL at `path`, of CN=inter, signed with KEY.key of `folder`,
    issued and to be replaced at `dates` (epochs), marked indirect or not,
    of `entries`: (serial, the common name that its certificateIssuer
    names, or None), each revoked for a key compromise a minute before
    it was issued."""
    with open(os.path.join(folder, f"{key}.key"), "rb") as f:
        private = serialization.load_pem_private_key(f.read(), None)
    issued, until = (datetime.datetime.utcfromtimestamp(epoch) for epoch in dates)
    builder = (x509.CertificateRevocationListBuilder().issuer_name(name_of("inter"))
               .last_update(issued).next_update(until))
    if indirect:
        builder = builder.add_extension(x509.IssuingDistributionPoint(
            None, None, False, False, None, True, False), critical=True)
    for serial, issuer in entries:
        entry = (x509.RevokedCertificateBuilder().serial_number(serial)
                 .revocation_date(issued - datetime.timedelta(seconds=60))
                 .add_extension(x509.CRLReason(x509.ReasonFlags.key_compromise), critical=False))
        if issuer:
            entry = entry.add_extension(x509.CertificateIssuer([x509.DirectoryName(name_of(issuer))]),
                                        critical=True)
        builder = builder.add_revoked_certificate(entry.build())
    with open(path, "wb") as f:
        f.write(builder.sign(private, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
    return revocation.load(path)


SIGNER, OTHER = "signer", 99  # SIGNER: the signer's serial
OTHER_CA = "Some Other CA"
ENTRY_REVOKED = ("console_programs-1.0.0-windows-x64.zip: arith_table.exe: the certificate of "
                 "CN=signer was revoked on {R} (key compromise), on or before the stamped time of "
                 "the signature of arith_table.exe, {S}")
INDIRECT_NOTE = ("revocation of CN=signer was not checked: no complete --crl from its issuer (the "
                 "CRL {crl} is an indirect CRL, which may list other CAs' certificates)")
NOT_COUNTED = ("revocation of CN={name} was not checked: no complete --crl from its issuer (the CRL "
               "{crl} is signed by no CA on the path that OpenSSL validates from the certificate to "
               "its trusted CA, nor by a CA whose path OpenSSL validates to the same trusted CA, when "
               "the certificate is judged)")
STALE = "the CRL {crl} was to be replaced on {N}: a newer one may revoke more"
# what, the key that signs the CRL, whether it is indirect, its entries,
# whether it is past its next update, the refusals, the notes
ISSUED_CRLS = [
    ("by the intermediate, revoking the signer", "inter", False, [(SIGNER, None)], False,
     [ENTRY_REVOKED], []),
    ("by the intermediate, revoking another serial: revocation checked", "inter", False,
     [(OTHER, None)], False, [], []),
    ("by another CA of the intermediate's name under the root, revoking the signer", "impostor",
     False, [(SIGNER, None)], False, [ENTRY_REVOKED], []),
    ("by a CA of the intermediate's name under the other root, revoking the signer", "stranger",
     False, [(SIGNER, None)], False, [], [NOT_COUNTED]),
    ("indirect, the signer's serial of CN=Some Other CA", "inter", True, [(SIGNER, OTHER_CA)], False,
     [], [INDIRECT_NOTE]),
    ("indirect, CN=Some Other CA carried to the signer's serial in the next entry", "inter", True,
     [(OTHER, OTHER_CA), (SIGNER, None)], False, [], [INDIRECT_NOTE]),
    ("indirect, the signer's serial after an entry that names CN=inter again", "inter", True,
     [(OTHER, OTHER_CA), (OTHER + 1, "inter"), (SIGNER, None)], False, [ENTRY_REVOKED],
     [INDIRECT_NOTE]),
    ("by the intermediate, past its next update", "inter", False, [(OTHER, None)], True, [],
     [STALE]),
]


@pytest.mark.parametrize("what, key, indirect, entries, stale, refusals, notes", ISSUED_CRLS,
                         ids=[case[0] for case in ISSUED_CRLS])
def test_a_crl_issued_before_its_ca_certificate(chain, tmp_path, what, key, indirect, entries, stale,
                                                refusals, notes):
    """The signer, stamped a minute after every certificate here starts,
    judged against the root's CRL and a CRL of the intermediate's name
    issued an hour before the intermediate's certificate starts (a CA
    renewed with the same key has such CRLs), which is accepted as input
    with --ca root and --tsa-ca other (under which the stranger chains)."""
    folder, made, crl_of = chain
    start, _ = small_signed.validity(os.path.join(folder, "inter.crt"))
    issued = start - EARLY
    until = start - 60 if stale else issued + 30 * 86400
    serial = made["signer"].parsed.serial_number
    crl = issued_crl(folder, str(tmp_path / "issued.crl"), key,
                     [(serial if one == SIGNER else one, issuer) for one, issuer in entries],
                     indirect, (issued, until))
    stamped = max(one.not_before for one in made.values()) + 60
    stamp = signatures.Timestamp(stamped, "CN=tsa", made["tsa"])
    carried = [made[name].parsed for name in ("signer", "inter", "impostor", "stranger", "root")]
    root = trust_file(folder, "root")
    revocation.check_crls([crl], root, trust_file(folder, "other"), carried)
    got, found = verify.check_revocation(COPY, [("arith_table.exe", made["signer"], stamp)], None,
                                         [crl, crl_of["root"]], carried, (root, root))
    dates = {"R": utc(issued - 60), "S": utc(stamped), "N": utc(until), "crl": crl.name,
             "name": "signer"}
    assert got == [line.format(**dates) for line in refusals]
    assert [finding.text for finding in found] == [line.format(**dates) for line in notes]


NOT_STAMPED = ("console_programs-1.0.0-windows-x64.zip: arith_table.exe: the certificate of CN=signer "
               "was revoked on {R} (key compromise), and the signature of arith_table.exe carries no "
               "timestamp, so nothing shows that it was made before that")
NOT_COMPLETE = ("revocation of CN=signer was not checked: no complete --crl from its issuer (the CRL "
                "{crl} {why})")
NO_CRL_SIGN_LINE = ("the CRL {crl} is signed by CN=inter, whose key usage lacks cRLSign: that key may "
                    "sign no CRL")
NOT_INDIRECT = ("is not marked indirect, yet its entries name other issuers (certificateIssuer), which "
                "only an indirect CRL may")
AHEAD_CLOCK = "is issued later than this machine's clock"
AHEAD_NOTE = ("the CRL {crl} is issued on {I}, later than this machine's clock, <clock>: the CA's clock "
              "or this machine's is wrong, and it says of no certificate that it is not revoked")
DAY = 86400
# what, the key that signs a CRL of CN=inter, --ca (a bundle of these),
# --tsa-ca, what else the signatures carry, the CRL's entries, its
# thisUpdate from now (seconds), the bad input (or None), the refusals and
# the notes of a signature by the signer with no timestamp, judged with
# that CRL and the root's
WHOSE_CRL = [
    ("by --tsa-ca's root of the intermediate's name, empty", "selfinter", ["root"], "selfinter", [],
     [], 0, None, [], [NOT_COUNTED]),
    ("by a second root of the intermediate's name in --ca, empty", "selfinter", ["root", "selfinter"],
     "root", [], [], 0, None, [], [NOT_COUNTED]),
    ("by a second root of the intermediate's name in --ca, revoking the signer", "selfinter",
     ["selfinter", "root"], "root", [], [(SIGNER, None)], 0, None, [], [NOT_COUNTED]),
    ("by the intermediate, with --ca of both roots, revoking the signer", "inter",
     ["selfinter", "root"], "selfinter", [], [(SIGNER, None)], 0, None, [NOT_STAMPED], []),
    ("by a carried CA of the intermediate's name without cRLSign", "certsonly", ["root"], "root",
     ["certsonly"], [], 0, NO_CRL_SIGN_LINE, [], []),
    ("by --tsa-ca's root of the intermediate's name without cRLSign", "selfcertsonly", ["root"],
     "selfcertsonly", [], [], 0, NO_CRL_SIGN_LINE, [], []),
    ("by the intermediate, not indirect, an entry of another issuer", "inter", ["root"], "root", [],
     [(OTHER, OTHER_CA)], 0, None, [], [NOT_COMPLETE.format(crl="{crl}", why=NOT_INDIRECT)]),
    ("by the intermediate, not indirect, the signer's serial in an entry of CN=inter after another "
     "issuer's", "inter", ["root"], "root", [], [(OTHER, OTHER_CA), (SIGNER, "inter")], 0, None,
     [NOT_STAMPED], [NOT_COMPLETE.format(crl="{crl}", why=NOT_INDIRECT)]),
    ("by the intermediate, issued a day ahead of the clock", "inter", ["root"], "root", [], [], DAY,
     None, [], [NOT_COMPLETE.format(crl="{crl}", why=AHEAD_CLOCK), AHEAD_NOTE]),
    ("by the intermediate, issued a day ahead of the clock, revoking the signer", "inter", ["root"],
     "root", [], [(SIGNER, None)], DAY, None, [NOT_STAMPED],
     [NOT_COMPLETE.format(crl="{crl}", why=AHEAD_CLOCK), AHEAD_NOTE]),
    ("by the intermediate, issued a minute ahead, within two clocks' skew", "inter", ["root"], "root",
     [], [], 60, None, [], []),
]


def bundle(folder, names, path):
    with open(path, "w") as f:
        f.write("".join(open(os.path.join(folder, f"{name}.crt")).read() for name in names))
    return signatures.load_trust_file(path, "CA file")


def clock_named(line):
    """The line with the date that it gives as this machine's clock
    marked <clock>: a test asserts no time of its own run."""
    return re.sub(r"(this machine's clock, )[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC", r"\1<clock>",
                  line)


@pytest.mark.parametrize("what, key, ca, tsa_ca, extra, entries, ahead, problem, refusals, notes",
                         WHOSE_CRL, ids=[case[0] for case in WHOSE_CRL])
def test_whose_crl_counts(chain, tmp_path, what, key, ca, tsa_ca, extra, entries, ahead, problem,
                          refusals, notes):
    """A CRL of the intermediate's name counts for the signer only when
    signed by a CA on its path to --ca, or one whose path validates to the
    same root (RFC 5280 6.3.3 (f)), with cRLSign; only when marked
    indirect may it hold entries of other issuers (5.3.3), and one issued
    ahead of the clock says of no certificate that it is not revoked."""
    folder, made, crl_of = chain
    issued = int(time.time()) + ahead
    serial = made["signer"].parsed.serial_number
    crl = issued_crl(folder, str(tmp_path / "issued.crl"), key,
                     [(serial if one == SIGNER else one, issuer) for one, issuer in entries],
                     False, (issued, issued + 30 * DAY))
    trusts = (bundle(folder, ca, str(tmp_path / "ca.pem")), trust_file(folder, tsa_ca))
    carried = [made[name].parsed for name in ["signer", "inter", *extra, "root"]]
    dates = {"R": utc(issued - 60), "I": utc(issued), "crl": crl.name, "name": "signer"}
    try:
        revocation.check_crls([crl, crl_of["root"]], *trusts, carried)
        got = None
    except ValueError as error:
        got = str(error)
    assert got == (problem and problem.format(**dates))
    if problem:
        return
    got, found = verify.check_revocation(COPY, [("arith_table.exe", made["signer"], None)], None,
                                         [crl, crl_of["root"]], carried, trusts)
    assert got == [line.format(**dates) for line in refusals]
    assert [clock_named(finding.text) for finding in found] == [line.format(**dates) for line in notes]
