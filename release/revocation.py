"""Revocation, judged as Authenticode judges it: against the CRLs that the
user gives (`release --verify --crl FILE`), never fetched.

A signature whose certificate was revoked holds only if a timestamp shows
that it was made before the revocation: revoked with no timestamp, or on
or before the stamped time, it is refused; revoked after it, it still
holds, and the verdict says so, in one line for each certificate.  The
same for a timestamp authority's certificate, at the time of its own
timestamp.  A CRL entry's invalidity date (RFC 5280: since when the key
is known or suspected to be compromised), where it is earlier than the
revocation's own date, is the time of revocation.  A CRL is read from its
structure (PEM or DER); openssl checks, by its exit status, that a CA in
the CA file or the TSA CA file (or the system's) signed it, or a CA that
the signatures carry (an intermediate) which chains to one of them, each
with cRLSign where its certificate has a key usage.  The CAs above a
certificate, on the path that OpenSSL validates up to the trusted CA,
are judged as it is.  A CRL holds for a certificate as RFC 5280 (6.3.3)
has it: when a CA on that path signed it, the trusted CA at its end
among them (a trust file's other CAs count for nothing here, so the TSA
CA file's never vouches for the signer's path), or a CA whose own path
validates to the same trusted CA, each path as it validates when the
certificate is judged;
the CRL's dates are never set against that CA certificate's (a CA
renewed with the same key, or a root cross-signed later, has signed
CRLs before its certificate began).  An entry is of the CRL's issuer
unless a certificateIssuer names another, for it and the entries after
it (5.3.3).  Only a complete CRL (not_complete) says that a certificate
is not revoked; a revocation listed in any CRL from its issuer that
holds for it refuses, also in a CRL issued later than the clock, which
is not complete.
"""

import collections
import datetime
import os
import subprocess
import tempfile

from . import openssl_path
from .der import as_read
from . import signatures
from .signatures import date_text, epoch_of

Revocation = collections.namedtuple("Revocation", "time reason invalid")
Revocation.__doc__ = ("A CRL entry: when it was revoked, why (or None), and its invalidity date "
                      "(or None), in epoch seconds")
Held = collections.namedtuple("Held", "certificate revocation what kind stamped")
Held.__doc__ = ("A signature or a timestamp (`kind`), `what` naming it, stamped at `stamped`, "
                "before its certificate was revoked")
Crl = collections.namedtuple("Crl", "name issuer next_update revoked this_update path delta point "
                                    "unhandled")
Crl.__doc__ = ("A CRL: the file's name as given, its issuer (a Name), when it is to be "
               "replaced (epoch seconds, or None), its Entries, when it was issued "
               "(epoch seconds), the file's absolute path, whether it is a delta CRL, its "
               "issuing distribution point (or None), and the names of its critical "
               "extensions that are not handled here")
# The CRL extensions read here: a CRL number and a key identifier only
# name the CRL; a delta CRL indicator and an issuing distribution point
# limit what it covers (not_complete).
HANDLED = {"crl_number", "authority_key_identifier", "delta_crl_indicator",
           "issuing_distribution_point"}


class UnreadableEntry(ValueError):
    """A CRL lists a serial in an entry that cannot be read: that
    certificate may be revoked, and when is not known."""


class Entries:
    """A CRL's entries, {serial number: Revocation} by get() and [], each
    found by reading the serial alone of every entry, in its DER: a CRL
    of a million entries is never converted whole.  `issuer`: the CRL's
    (a Name), whose entries are those before any certificateIssuer."""

    def __init__(self, body, issuer=None):
        from . import der
        self.body, self.issuer, self.found, self.unhandled = body, issuer, {}, set()
        self.issuers = {}  # {an entry's start: the GeneralNames (DER) of its certificateIssuer}
        for tag, begin, start, end in der.elements(body):  # each entry: a SEQUENCE, its serial first
            if tag != 0x30 or der.header(body, start, end)[0] != 0x02:
                raise der.Malformed("an entry that is not one")
            unhandled, named = entry_extensions(body, start, end)
            self.unhandled |= unhandled
            if named is not None:
                self.issuers[begin] = named

    def get(self, serial, issuer=None):
        """The Revocation of the serial of `issuer`'s certificates (a Name;
        None: the CRL's issuer), or None."""
        key = (serial, None if issuer is None else as_read(issuer))
        if key not in self.found:
            self.found[key] = self.lookup(serial, issuer)
        return self.found[key]

    def __getitem__(self, serial):
        revoked = self.get(serial)
        if revoked is None:
            raise KeyError(serial)
        return revoked

    def lookup(self, serial, issuer):
        """The serial's Revocation: of its entries of that issuer (a CRL
        may list a serial twice), one that revokes rather than one that
        undoes a hold.  A certificateIssuer holds for its entry and those
        after it, until the next."""
        from . import der
        body = self.body
        found, named = [], None
        for _, begin, start, end in der.elements(body):
            named = self.issuers.get(begin, named)
            _, number, after = der.header(body, start, end)
            if int.from_bytes(body[number:after], "big", signed=True) == serial \
                    and self.names(named, issuer, serial):
                found.append(entry_revocation(body[begin:end], serial))
        found.sort(key=lambda revoked: revoked.reason == "remove from crl")
        return found[0] if found else None

    def names(self, named, issuer, serial):
        """Whether the entries' issuer, `named` (GeneralNames in DER, or None
        for the CRL's own), is `issuer` (None: the CRL's own).  Unknown
        names match: the entry may be the certificate's."""
        wanted = issuer if issuer is not None else self.issuer
        if named is None:
            return issuer is None or self.issuer is None or issuer == self.issuer
        from asn1crypto import x509
        try:
            names = x509.GeneralNames.load(named)
            directories = [one.chosen for one in names if one.name == "directory_name"]
        except (ValueError, TypeError, KeyError, AttributeError):
            raise UnreadableEntry(f"the certificate issuer that its entry for the serial {serial} "
                                  "falls under cannot be read") from None
        return wanted is None or wanted in directories


def entry_revocation(data, serial):
    """The Revocation that a CRL entry's DER gives; UnreadableEntry when
    it cannot be read (only the entries of the serials looked up are read
    whole)."""
    from asn1crypto import crl
    try:
        entry = crl.RevokedCertificate.load(data)
        reason, invalid = entry.crl_reason_value, entry.invalidity_date_value
        return Revocation(epoch_of(entry["revocation_date"].native),
                          reason.native.replace("_", " ") if reason else None,
                          epoch_of(invalid.native) if invalid else None)
    except (ValueError, TypeError, KeyError, AttributeError):
        raise UnreadableEntry(f"its entry for the serial {serial} cannot be read") from None


# The extensions of a CRL entry that are read here (RFC 5280 5.3): the
# reason, the invalidity date, and the certificate issuer of an indirect
# CRL (which never counts as complete); their OIDs' DER contents.
CERTIFICATE_ISSUER = bytes.fromhex("551d1d")
HANDLED_ENTRY = {bytes.fromhex("551d15"), bytes.fromhex("551d18"), CERTIFICATE_ISSUER}


def entry_extensions(body, start, end):
    """(the OIDs, dotted, of the critical extensions of the entry between
    `start` and `end` that are not read here; the contents of its
    certificateIssuer, or None): by its headers alone, as a CRL may hold
    a million entries (5.3: a CRL with such an extension is not to be
    used)."""
    from . import der
    parts = list(der.elements(body, start, end))
    if len(parts) < 3 or parts[2][0] != 0x30:
        return set(), None
    found, named = set(), None
    for _, _, at, stop in der.elements(body, parts[2][2], parts[2][3]):
        fields = list(der.elements(body, at, stop))
        oid = body[fields[0][2]:fields[0][3]] if fields and fields[0][0] == 0x06 else b""
        critical = (len(fields) == 3 and fields[1][0] == 0x01
                    and body[fields[1][2]:fields[1][3]] not in (b"", b"\x00"))
        if critical and oid not in HANDLED_ENTRY:
            found.add(dotted(oid))
        if oid == CERTIFICATE_ISSUER and fields[-1][0] == 0x04:
            named = body[fields[-1][2]:fields[-1][3]]
    return found, named


def dotted(oid):
    from asn1crypto import core
    try:
        return core.ObjectIdentifier.load(bytes([0x06, len(oid)]) + oid).dotted
    except Exception:
        return oid.hex()


def load(path):
    """The Crl in a file, PEM or DER; ValueError naming the file otherwise,
    or naming the PEM block that holds no CRL that can be read, or a
    second one."""
    from asn1crypto import pem  # Debian's python3-asn1crypto
    data = signatures.read_given(path, "CRL file", signatures.CRL_FILE_LIMIT)
    if not pem.detect(data):
        return parsed(path, data)
    blocks = signatures.pem_blocks(data)
    del data
    crls = []
    problem = signatures.unreadable_block(blocks, "X509 CRL", "CRL",
                                          lambda der: readable(path, der, crls))
    if problem:
        raise ValueError(f"the CRL file {path}: {problem}")
    if len(crls) > 1:
        raise ValueError(f"the CRL file {path}: its PEM block 2 is a second CRL; give each CRL "
                         "with a --crl of its own")
    return crls[0]


def readable(path, data, crls):
    """Whether `data` is a CRL in DER, which is then added to `crls`."""
    try:
        crls.append(parsed(path, data))
    except ValueError:
        return False
    return True


def parsed(path, data):
    """The Crl in DER `data`; ValueError naming the file otherwise."""
    from asn1crypto import crl
    try:
        whole = crl.CertificateList.load(data)
        tbs = whole["tbs_cert_list"]
        later, _ = tbs["next_update"].native, tbs["issuer"].native
        point = whole.issuing_distribution_point_value
        point and point.native  # read here, so that a fault shows as a CRL that cannot be read
        entries = Entries(tbs["revoked_certificates"].contents or b"", tbs["issuer"])
        return Crl(path, tbs["issuer"], epoch_of(later) if later else None, entries,
                   epoch_of(tbs["this_update"].native), os.path.abspath(path),
                   whole.delta_crl_indicator_value is not None, point,
                   sorted(whole.critical_extensions - HANDLED)
                   + [f"{oid} of an entry" for oid in sorted(entries.unhandled)])
    except Exception:
        raise ValueError(f"the CRL file {path} holds no CRL in PEM or DER form")


def signed_by(crl, ca_path):
    """Whether a CA in the PEM file `ca_path` signed the CRL, as openssl
    checks it.  OpenSSL 3.0's `crl` exits with 0 on a signature that does
    not verify, and says `verify failure`, so its `verify OK` decides."""
    with open(crl.path, "rb") as f:
        form = "PEM" if b"-----BEGIN" in f.read(signatures.CRL_FILE_LIMIT) else "DER"
    done = subprocess.run(["openssl", "crl", "-inform", form, "-in", crl.path, "-noout",
                           "-CAfile", ca_path], capture_output=True, text=True, errors="replace")
    return done.returncode == 0 and "verify OK" in done.stderr.splitlines()


def path(certificate, carried, trust, moment):
    """The Certificates of the CAs above `certificate` on the path that
    OpenSSL validates at `moment`, through those that the signatures
    carry (asn1crypto certificates), to a CA in the trust file `trust`,
    nearest first, that CA last (it is trusted as it is, and only signs
    CRLs on the path); None when no path validates."""
    untrusted = list(dict.fromkeys(as_read(one) for one in carried))
    found = openssl_path.validated_path(certificate.der, untrusted, signatures.trust_path(trust),
                                        moment)
    return None if found is None else [signatures.Certificate(der) for der in found[1:]]


def write_pem(path, certificates):
    from asn1crypto import pem
    with open(path, "wb") as f:
        f.write(b"".join(pem.armor("CERTIFICATE", as_read(one)) for one in certificates))


def chains_to(path, pool, trusts):
    """Whether the certificate in the PEM file `path` chains, through
    those in `pool`, to a CA in a trust file, as openssl checks it, at any
    time: when its CRLs hold is judged with each certificate (counted)."""
    return any(subprocess.run(["openssl", "verify", "-CAfile", signatures.trust_path(trust),
                               "-untrusted", pool, "-no_check_time", path],
                              capture_output=True).returncode == 0 for trust in trusts)


Signers = collections.namedtuple("Signers", "trusted carried barred")
Signers.__doc__ = ("The certificates (asn1crypto) of a CRL issuer's name whose key signed the "
                   "CRL: those of the trust files, those that the signatures carry (CAs), and "
                   "those of either whose key usage lacks cRLSign, which count for nothing")


def may_sign_crls(certificate):
    """Whether the certificate's key usage, where it has one, allows
    cRLSign (RFC 5280 6.3.3 (f); OpenSSL: X509_V_ERR_KEYUSAGE_NO_CRL_SIGN)."""
    usage = certificate.key_usage_value
    return usage is None or "crl_sign" in usage.native


def trusted_cas(trusts):
    """The certificates (asn1crypto) of the trust files."""
    from asn1crypto import x509
    found = []
    for path in dict.fromkeys(signatures.trust_path(trust) for trust in trusts):
        with open(path, "rb") as f:
            blocks = signatures.pem_blocks(f.read())
        found += [x509.Certificate.load(der) for label, der in blocks
                  if label == "CERTIFICATE" and der]
    return found


def signers(crls, carried, trusts):
    """The Signers of each CRL: each certificate of its issuer's name,
    in a trust file or carried by the signatures (a CA), tried alone, as
    OpenSSL's `crl` tries only the first of a name."""
    trusted = trusted_cas(trusts) if crls else []
    found = []
    with tempfile.TemporaryDirectory() as folder:
        for crl in crls:
            named = {"trusted": {as_read(one): one for one in trusted if one.subject == crl.issuer},
                     "carried": {as_read(one): one for one in carried
                                 if one.ca and one.subject == crl.issuer}}
            signed = {kind: [] for kind in ("trusted", "carried", "barred")}
            for kind, cas in named.items():
                for number, one in enumerate(cas.values()):
                    path = os.path.join(folder, f"{kind}-{number}.pem")
                    write_pem(path, [one])
                    if signed_by(crl, path):
                        signed[kind if may_sign_crls(one) else "barred"].append(one)
            found.append(Signers(**signed))
    return found


def unusable(crl, found, trusts, carried):
    """Why no CA of a trust file, nor one that the signatures carry and
    that chains to one, may have signed the CRL (its Signers); None when
    one did."""
    names = " or ".join(signatures.trust_name(trust) for trust in trusts)
    if found.trusted:
        return None
    with tempfile.TemporaryDirectory() as folder:
        pool = os.path.join(folder, "carried.pem")
        write_pem(pool, [one for one in carried if one.ca])
        for number, one in enumerate(found.carried):
            path = os.path.join(folder, f"ca-{number}.pem")
            write_pem(path, [one])
            if chains_to(path, pool, trusts):
                return None
    if found.carried:
        subject = signatures.Certificate(as_read(found.carried[0])).identity.subject
        return (f"the CRL {crl.name} is signed by {subject}, a CA that the copy's signatures "
                f"carry, which does not chain to {names}")
    if found.barred:
        subject = signatures.Certificate(as_read(found.barred[0])).identity.subject
        return (f"the CRL {crl.name} is signed by {subject}, whose key usage lacks cRLSign: "
                "that key may sign no CRL")
    return (f"the CRL {crl.name} is not signed by a CA in {names}, nor by a CA that the copy's "
            "signatures carry")


def check_crls(crls, ca, tsa_ca, carried=()):
    """ValueError, naming the file, for a CRL that neither a trusted CA
    nor a CA that the signatures carry (asn1crypto certificates) and that
    chains to a trusted one signed, each with cRLSign where it has a key
    usage."""
    trusts = [ca] + ([tsa_ca] if tsa_ca != ca else [])
    for crl, found in zip(crls, signers(crls, carried, trusts)):
        problem = unusable(crl, found, trusts, carried)
        if problem:
            raise ValueError(problem)


def counted(crls, signed, certificate, above, carried, trust, moment):
    """The CRLs from the certificate's issuer that hold for it when it is
    judged, at `moment` against the trust file `trust` (RFC 5280 6.3.3):
    signed by one of `above` (the CAs above it on the path that OpenSSL
    validates then, the trusted CA last), or by a CA that the signatures
    carry whose own path validates then to the same trusted CA: a CA of
    a trust file counts only on that path, so neither --tsa-ca's CA nor a
    second root of --ca vouches for the signer's path.  Never judged by
    the CRL's dates against that CA certificate's.  With no such path
    (`above` None), each CRL from its issuer.  `signed`: signers()."""
    ders = {one.der for one in above or []}
    mine = of(certificate, crls)
    return [crl for crl, found in zip(crls, signed)
            if crl in mine and (above is None or any(
                as_read(one) in ders for one in found.trusted + found.carried) or any(
                same_anchor(as_read(one), certificate, carried, trust, moment)
                for one in found.carried))]


def same_anchor(ca, certificate, carried, trust, moment):
    """Whether the CA certificate `ca` (DER) and the certificate each
    have a path that OpenSSL validates at `moment`, to one trusted CA."""
    untrusted = list(dict.fromkeys(as_read(one) for one in carried))
    found = [openssl_path.validated_path(der, untrusted, signatures.trust_path(trust), moment)
             for der in (ca, certificate.der)]
    return None not in found and found[0][-1] == found[1][-1]


def of(certificate, crls):
    """The CRLs from the certificate's issuer."""
    issuer = certificate.parsed["tbs_certificate"]["issuer"]
    return [crl for crl in crls if crl.issuer == issuer]


def not_complete(crl, certificate, now=None):
    """Why the CRL does not say that the certificate is not revoked, or
    None: a critical extension not handled here (RFC 5280 5.2: such a CRL
    is not to be used), a delta CRL (5.2.4), an issuing distribution
    point that leaves the certificate out (5.2.5), entries of other
    issuers in a CRL not marked indirect (5.3.3), or an issue date later
    than this machine's clock (`now`), past the skew of two clocks:
    OpenSSL's CRL_NOT_YET_VALID."""
    name = f"the CRL {crl.name}"
    if crl.unhandled:
        return f"{name} has a critical extension that is not handled here ({', '.join(crl.unhandled)})"
    if crl.delta:
        return f"{name} is a delta CRL, which lists only what changed since a complete one"
    if issued_ahead(crl, now):
        return f"{name} is issued later than this machine's clock"
    if crl.revoked.issuers and not (crl.point and crl.point["indirect_crl"].native):
        return (f"{name} is not marked indirect, yet its entries name other issuers "
                "(certificateIssuer), which only an indirect CRL may")
    return crl.point and left_out(name, crl.point, certificate)


def issued_ahead(crl, now=None):
    """Whether the CRL's thisUpdate is later than the clock (`now`, or the
    clock's time) by more than the skew that two clocks may have."""
    now = datetime.datetime.now().timestamp() if now is None else now
    return crl.this_update > now + signatures.CLOCK_SKEW


def left_out(name, point, certificate):
    """Why an issuing distribution point leaves the certificate out, or None."""
    ca = certificate.parsed.ca
    if point["only_contains_user_certs"].native and ca:
        return f"{name} covers only end-entity certificates, and this is a CA's"
    if point["only_contains_ca_certs"].native and not ca:
        return f"{name} covers only CA certificates, and this is an end entity's"
    if point["only_contains_attribute_certs"].native:
        return f"{name} covers only attribute certificates"
    if point["indirect_crl"].native:
        return f"{name} is an indirect CRL, which may list other CAs' certificates"
    if point["only_some_reasons"].native is not None:
        reasons = ", ".join(sorted(point["only_some_reasons"].native)).replace("_", " ")
        return f"{name} lists only some reasons for revocation ({reasons})"
    wanted = point["distribution_point"]
    if wanted.native is not None and not names_point(certificate, wanted):
        return f"{name} covers only the certificates that name its distribution point"
    return None


def names_point(certificate, wanted):
    """Whether the certificate names the distribution point `wanted` among
    its CRL distribution points (by a full name in common)."""
    if wanted.name != "full_name":
        return False
    names = {as_read(one) for one in wanted.chosen}
    for point in certificate.parsed.crl_distribution_points_value or []:
        given = point["distribution_point"]
        if given.native is not None and given.name == "full_name" \
                and names & {as_read(one) for one in given.chosen}:
            return True
    return False


def since(revoked):
    """The time from which a revocation refuses what was signed: the
    invalidity date where it is earlier than the revocation, else the
    revocation's own."""
    if revoked.invalid is not None and revoked.invalid < revoked.time:
        return revoked.invalid
    return revoked.time


def described(revoked):
    """'revoked on DATE (REASON)', and the invalidity date where it decides."""
    when = f"revoked on {date_text(revoked.time)}" + (f" ({revoked.reason})" if revoked.reason else "")
    if since(revoked) != revoked.time:
        when += f", invalid since {date_text(revoked.invalid)}"
    return when


def judged(certificate, stamp, crls, what, kind="signature"):
    """(refusal or None, Held or None) for a signature or a timestamp
    (`kind`) by `certificate` made at the time of `stamp` (None: no
    timestamp), `what` naming it ("the signature", "the timestamp"),
    against the CRLs from its issuer."""
    serial = certificate.parsed["tbs_certificate"]["serial_number"].native
    subject = certificate.identity.subject
    for crl in of(certificate, crls):
        try:
            revoked = crl.revoked.get(serial, certificate.parsed["tbs_certificate"]["issuer"])
        except UnreadableEntry as error:
            return (f"the CRL {crl.name} lists the certificate of {subject}, but {error}, so it "
                    "may be revoked"), None
        if not revoked or revoked.reason == "remove from crl" and crl.delta:  # a hold undone
            continue
        if revoked.reason == "remove from crl":
            return (f"the CRL {crl.name} lists the certificate of {subject} with the reason "
                    "removeFromCRL, which only a delta CRL may give, so it may be revoked"), None
        when = described(revoked)
        if stamp is None:
            return (f"the certificate of {subject} was {when}, and {what} carries no timestamp, so "
                    "nothing shows that it was made before that"), None
        if since(revoked) <= stamp.time:
            return (f"the certificate of {subject} was {when}, on or before the stamped time of "
                    f"{what}, {date_text(stamp.time)}"), None
        return None, Held(certificate, revoked, what, kind, stamp.time)
    return None, None


def held_lines(held):
    """One line for each certificate revoked after the stamped times of
    the signatures (or timestamps) that it made, which it still holds."""
    groups = collections.defaultdict(list)
    for one in held:
        groups[(one.certificate, one.kind)].append(one)
    lines = []
    for (certificate, kind), members in groups.items():
        subject, first = certificate.identity.subject, members[0]
        when = described(first.revocation)
        if len(members) == 1:
            lines.append(f"the certificate of {subject} was {when}, after the stamped time of "
                         f"{first.what}, {date_text(first.stamped)}, which it still holds by")
        else:
            latest = max(one.stamped for one in members)
            lines.append(f"the certificate of {subject} was {when}; it still holds {len(members)} "
                         f"{kind}s, each stamped before that, the latest on {date_text(latest)}")
    return lines


NOT_COUNTED = ("is signed by no CA on the path that OpenSSL validates from the certificate to its "
               "trusted CA, nor by a CA whose path OpenSSL validates to the same trusted CA, when the "
               "certificate is judged")


def unchecked(certificates, crls, timestamped, counted=None, now=None):
    """The lines for certificates whose revocation no CRL given covers,
    for CRLs past their next update, and for CRLs issued later than the
    clock (`now`, or the clock's time); `timestamped`: whether any
    signature carries a timestamp, whose authority's CRL is then asked for;
    `counted`: {certificate: the CRLs that hold for it} (None: all)."""
    now = datetime.datetime.now().timestamp() if now is None else now
    lines = []
    if not crls:
        wanted = ("CRLs of the signer's CA and of the timestamp authority's" if timestamped
                  else "CRL of the signer's CA")
        return [f"revocation was not checked: give the {wanted} with --crl FILE (each CA publishes "
                "its CRL at the URL that its certificates name)"]
    for certificate in certificates:
        holding = crls if counted is None else counted.get(certificate, crls)
        reasons = [not_complete(crl, certificate, now) if crl in holding else
                   f"the CRL {crl.name} {NOT_COUNTED}" for crl in of(certificate, crls)]
        subject = certificate.identity.subject
        if not reasons:
            lines.append(f"revocation of {subject} was not checked: no --crl from its issuer")
        elif all(reasons):
            lines.append(f"revocation of {subject} was not checked: no complete --crl from its "
                         f"issuer ({'; '.join(reasons)})")
    for crl in crls:
        if crl.next_update and crl.next_update < now:
            lines.append(f"the CRL {crl.name} was to be replaced on {date_text(crl.next_update)}: "
                         "a newer one may revoke more")
        if issued_ahead(crl, now):
            lines.append(f"the CRL {crl.name} is issued on {date_text(crl.this_update)}, later "
                         f"than this machine's clock, {date_text(now)}: the CA's clock or this "
                         "machine's is wrong, and it says of no certificate that it is not revoked")
    return lines


def pathless(paths):
    """A line for each certificate that OpenSSL found on no path to its
    trust file, {(Certificate, moment, trust): None}, whose CAs were then
    not checked."""
    return list(dict.fromkeys(
        f"revocation of the CAs above {certificate.identity.subject} was not checked: OpenSSL "
        f"validates no path from it to {signatures.trust_name(trust)} at {date_text(moment)}"
        for (certificate, moment, trust), found in paths.items() if found is None))
