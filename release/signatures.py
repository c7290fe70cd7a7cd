"""Reading and checking signatures: the Authenticode signature of each
Windows executable, the detached CMS signature of the .buildinfo, and the
RFC 3161 timestamps of both.

Facts are read from the structures (Debian's python3-asn1crypto,
imported where it is used, so that `release --help` runs before it is
installed): the signer's
certificate by the issuer and serial number that the signer info names,
the digests that a signature signs, each timestamp's time and authority
from its TSTInfo.  openssl and osslsigncode judge what needs
cryptography, by their exit status alone: a signature over its content,
a chain to the CA file at a given time, a timestamp over its signature.
So the verdicts mean the same with osslsigncode 2.5 and 2.9.  Each check
returns what it found (a problem, or None); nothing here prints.
"""

import binascii
import calendar
import collections
import datetime
import functools
import hashlib
import os
import re
import stat
import struct
import subprocess
import tempfile

from .der import as_read


# The system's CA certificates, trusted for signers and timestamps unless
# --ca or --tsa-ca names a file.
SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"
SYSTEM_CAS_NAME = "the system CA certificates"
# szOID_RFC3161_counterSign: the unsigned attribute in which an
# Authenticode signature carries its RFC 3161 timestamp.
RFC3161_COUNTERSIGNATURE = "1.3.6.1.4.1.311.3.3.1"
# szOID_NESTED_SIGNATURE: a further signature inside the first one's
# unsigned attributes.
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"

Identity = collections.namedtuple("Identity", "fingerprint subject")
Identity.__doc__ = "Who a certificate is: its SHA-256 fingerprint (upper-case hex) and subject."
# The longest subject that a .buildinfo may record, in RFC 2253 form, which
# writes each byte of a non-ASCII name as \XX: a real one is a few hundred
# characters, a Japanese company's five names about 430.
MAX_SUBJECT = 8192
Timestamp = collections.namedtuple("Timestamp", "time authority certificate")
Timestamp.__doc__ = ("What a timestamp vouches for: its time (epoch seconds), the TSA's subject "
                     "and the TSA's Certificate")
TrustFile = collections.namedtuple("TrustFile", "name path certificate")
TrustFile.__doc__ = ("A CA file as the user named it, the absolute path of a PEM form of it "
                     "for the tools, and, for a DER file, its Certificate")


class Unreadable(Exception):
    """A structure that cannot be read as what it should be."""


class TooCostly(Unreadable):
    """A signature past the bounds of any real one, refused unread: its
    text says which bound (\"is 2000000 bytes, more than ...\")."""


# A real signature (the signer's certificate, its chain, a timestamp's
# with its own) carries fewer than ten certificates in a few KiB.
MAX_SIGNATURE = 1 << 20
MAX_CERTIFICATES = 64


def openssl(*arguments, input_text=None):
    return subprocess.run(["openssl", *arguments], input=input_text, capture_output=True,
                          text=True, errors="replace")


def date_text(epoch):
    """Every date that the tools print: ISO 8601 in UTC, 2027-01-01 16:48:07 UTC.
    glibc's %Y does not pad a year before 1000 (`1-12-31`), so the year is
    written here, in four digits."""
    moment = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    return f"{moment.year:04d}-" + moment.strftime("%m-%d %H:%M:%S UTC")


def epoch_of(moment):
    return calendar.timegm(moment.utctimetuple())


# --- certificates --------------------------------------------------------------

class Certificate:
    """A certificate, read from its DER bytes."""

    def __init__(self, der):
        from asn1crypto import pem as pem_armor, x509  # Debian's python3-asn1crypto
        self.der = bytes(der)
        self.parsed = x509.Certificate.load(self.der)
        validity = self.parsed["tbs_certificate"]["validity"]
        self.not_before = epoch_of(validity["not_before"].native)
        self.not_after = epoch_of(validity["not_after"].native)
        self.pem = pem_armor.armor("CERTIFICATE", self.der).decode()
        subject = openssl("x509", "-noout", "-subject", "-nameopt", "RFC2253",
                          input_text=self.pem).stdout.strip()
        self.identity = Identity(hashlib.sha256(self.der).hexdigest().upper(),
                                 subject.partition("=")[2].strip())

    def __eq__(self, other):
        return isinstance(other, Certificate) and self.der == other.der

    def __hash__(self):
        return hash(self.der)

    def not_valid_at(self, epoch):
        """Why it is not valid at `epoch`, as (the state, its date), or None."""
        if self.not_before > epoch:
            return "is not yet valid", date_text(self.not_before)
        if self.not_after < epoch:
            return "has expired", date_text(self.not_after)
        return None


def certificate_from_pem(text):
    begin = text.find("-----BEGIN CERTIFICATE-----")
    if begin < 0:
        return None
    from asn1crypto import pem as pem_armor
    _, _, der = pem_armor.unarmor(text[begin:].encode())
    return Certificate(der)


# The most that a file named on the command line may hold: the system's
# CA certificates are about 200 KiB, a public CA's CRL a few MiB.
TRUST_FILE_LIMIT = 16 << 20
CRL_FILE_LIMIT = 64 << 20


def read_given(path, what, limit=TRUST_FILE_LIMIT):
    """The bytes of a file that the user names on the command line (a CA
    file, a CRL), which must not be a FIFO (the tools that read it after
    would block on it), nor hold more than `limit` bytes; ValueError
    naming it otherwise."""
    if os.path.isdir(path):
        raise ValueError(f"the {what} {path} is a folder, not a file")
    try:
        with os.fdopen(os.open(path, os.O_RDONLY | os.O_NONBLOCK), "rb") as f:
            found = os.fstat(f.fileno())
            if stat.S_ISFIFO(found.st_mode):
                raise ValueError(f"the {what} {path} is a FIFO, not a file")
            if found.st_size > limit:
                raise ValueError(f"the {what} {path} is {found.st_size} bytes, more than the "
                                 f"{limit} that a {what} may be")
            data = f.read(limit + 1)
    except OSError as error:
        raise ValueError(f"cannot read the {what} {path}: {error.strerror}")
    if len(data) > limit:  # a device, or a file that grew
        raise ValueError(f"the {what} {path} holds more than the {limit} bytes that a {what} "
                         "may be")
    return data


PEM_BLOCK = re.compile(rb"-----BEGIN ([A-Z0-9 ]+)-----([A-Za-z0-9+/=\s]*)-----END \1-----")


def pem_blocks(data):
    """(label, DER) of each PEM block in `data`, in order, with None for
    the DER where its base64 cannot be read or it has no end line."""
    blocks = []
    for begin in re.finditer(rb"-----BEGIN ", data):
        block = PEM_BLOCK.match(data, begin.start())
        try:
            # Only base64's letters and white space are matched, which the
            # decoder skips: no copy of a large block is made to strip it.
            der = binascii.a2b_base64(memoryview(data)[block.start(2):block.end(2)])
        except (AttributeError, binascii.Error):
            blocks.append((block and block.group(1).decode(), None))
            continue
        blocks.append((block.group(1).decode(), der))
    return blocks


def unreadable_block(blocks, label, noun, readable):
    """Why one of the PEM blocks is not a `label` (a `noun`) that
    `readable(der)` can read, as "its PEM block 2 ...", or None."""
    for number, (found, der) in enumerate(blocks, 1):
        if found and found != label:
            return f"its PEM block {number} is a {found}, not a {noun}"
        if der is None or not readable(der):
            return f"its PEM block {number} holds no {noun} that can be read"
    return None


def readable_certificate(der):
    from asn1crypto import x509
    try:
        x509.Certificate.load(der, strict=True).native
    except Exception:
        return False
    return True


def load_trust_file(path, what):
    """A CA file in PEM or DER form as a TrustFile: a PEM file as it is, a
    DER one with its certificate, to be placed as PEM (place_trust_file);
    ValueError naming the file when it is neither, or when any of its PEM
    blocks holds no certificate that can be read (the tools would stop
    at it, and the chain, not the file, would be blamed)."""
    data = read_given(path, what)
    if b"-----BEGIN CERTIFICATE-----" in data:
        problem = unreadable_block(pem_blocks(data), "CERTIFICATE", "certificate",
                                   readable_certificate)
        if problem:
            raise ValueError(f"the {what} {path}: {problem}")
        if openssl("x509", "-in", path, "-noout").returncode != 0:
            raise ValueError(f"the {what} {path} holds no certificate in PEM form that openssl "
                             "can read")
        return TrustFile(path, os.path.abspath(path), None)
    try:
        certificate = Certificate(data)
    except Exception:
        raise ValueError(f"the {what} {path} holds no certificate in PEM form, nor one in DER form")
    if openssl("x509", "-inform", "DER", "-in", path, "-noout").returncode != 0:
        raise ValueError(f"the {what} {path} holds no certificate in DER form that openssl can read")
    return TrustFile(path, None, certificate)


def place_trust_file(trust, folder):
    """The TrustFile with a PEM file that the tools can read, written
    into `folder` when the user's is DER."""
    if trust is None or trust.path:
        return trust
    path = os.path.join(folder, f"trust-{len(os.listdir(folder))}.pem")
    with open(path, "w") as f:
        f.write(trust.certificate.pem)
    return trust._replace(path=path)


def trust_name(trust, default=SYSTEM_CAS_NAME):
    return trust.name if trust else default


def trust_path(trust):
    return trust.path if trust else SYSTEM_CAS


# What a refusal for trust asks of a user who gave no CA file of that kind.
ASK_CA = "the CA that the publisher names with --ca"
ASK_TSA_CA = "the timestamp authority's CA with --tsa-ca"


def does_not_chain(subject, trust, reason=None):
    return (f"untrusted signer: {subject} does not chain to {trust_name(trust)}"
            + (f" (openssl: {reason})" if reason else "")
            + (f"; give {ASK_CA}" if trust is None else ""))


def openssl_reason(stderr):
    for line in stderr.splitlines():
        if "Verify error:" in line:
            return line.split("Verify error:", 1)[1].strip()
    return None


NO_TIMESTAMP = "this signature carries no timestamp"


# How far a stamped time may be ahead of this machine's clock and count as
# the two clocks' skew: 5 minutes, the tolerance that Kerberos, and so a
# Windows domain, allows by default.  More, and the timestamp vouches for
# a time that has not come.
CLOCK_SKEW = 300


def stamped_ahead(stamp, now=None):
    """Why the stamped time is later than this machine's clock (`now`, or
    the clock's time), past the skew that two clocks may have; None when
    it is not.  Judged at that time, a certificate not yet valid now would
    hold, and a revocation from now to then would not be known."""
    now = datetime.datetime.now().timestamp() if now is None else now
    if stamp.time <= now + CLOCK_SKEW:
        return None
    return (f"its timestamp is stamped {date_text(stamp.time)}, later than this machine's clock, "
            f"{date_text(now)}: the timestamp authority's clock or this machine's is wrong, and "
            "nothing is judged at a time that has not come")


def invalid_when_signed(certificate, stamp, no_stamp=NO_TIMESTAMP):
    """Why the certificate did not vouch for a signature made at its
    timestamp's time, or now without one (`no_stamp` says why there is
    none); None when it was valid."""
    state = certificate.not_valid_at(stamp.time if stamp else datetime.datetime.now().timestamp())
    if not state:
        return None
    subject = certificate.identity.subject
    if stamp:
        was = "had expired" if state[0] == "has expired" else "was not yet valid"
        return (f"the certificate of {subject} {was} at the stamped time, {date_text(stamp.time)} "
                f"(it is valid from {date_text(certificate.not_before)} to "
                f"{date_text(certificate.not_after)})")
    if state[0] == "has expired":
        return (f"the certificate of {subject} expired on {state[1]}, and {no_stamp}, so nothing "
                "vouches that it was made while the certificate was valid")
    return f"the certificate of {subject} is not yet valid: it starts on {state[1]}"


# --- signed data -----------------------------------------------------------------

def signed_data(der):
    """The SignedData of a PKCS#7 / CMS ContentInfo; TooCostly past the
    bounds, Unreadable otherwise.  Each signature is parsed once."""
    if len(der) > MAX_SIGNATURE:
        raise TooCostly(f"is {len(der)} bytes, more than the {MAX_SIGNATURE} that a signature may be")
    return parsed_signed_data(bytes(der))


def certificate_count(data, most):
    """How many certificates a SignedData carries, counted from their
    headers up to `most` + 1."""
    from . import der as headers
    body = data["certificates"].contents or b""
    count = 0
    for _ in headers.elements(body):
        count += 1
        if count > most:
            break
    return count


@functools.lru_cache(maxsize=32)
def parsed_signed_data(der):
    try:
        from asn1crypto import cms
        info = cms.ContentInfo.load(der)
        if info["content_type"].native != "signed_data":
            raise Unreadable("not signed data")
        data = info["content"]
        if certificate_count(data, MAX_CERTIFICATES) > MAX_CERTIFICATES:
            raise TooCostly(f"holds more than {MAX_CERTIFICATES} certificates, the most that a "
                            "signature may carry")
        # Reads the fields that are read later, so that a fault shows here;
        # the content is read by whoever knows its type.
        data["digest_algorithms"].native
        for choice in data["certificates"] or []:
            if choice.name == "certificate":
                tbs = choice.chosen["tbs_certificate"]
                tbs["serial_number"].native, tbs["issuer"].native, tbs["validity"].native
        for info in data["signer_infos"]:
            for field in ("sid", "digest_algorithm", "signature"):
                info[field].native
        return data
    except Unreadable:
        raise
    except Exception as error:
        raise Unreadable(str(error))


def signer_certificate(data):
    """The certificate of the one signer of a SignedData, found by the
    issuer and serial number that its signer info names; None if absent."""
    infos = data["signer_infos"]
    if len(infos) != 1 or infos[0]["sid"].name != "issuer_and_serial_number":
        return None
    wanted = infos[0]["sid"].chosen
    for choice in data["certificates"] or []:
        if choice.name != "certificate":
            continue
        tbs = choice.chosen["tbs_certificate"]
        if (tbs["serial_number"].native == wanted["serial_number"].native
                and tbs["issuer"] == wanted["issuer"]):
            try:
                return Certificate(as_read(choice.chosen))
            except Exception as error:
                raise Unreadable(f"its signer's certificate cannot be read: {error}")
    return None


def carried(der):
    """The certificates that a SignedData carries, and those of the RFC
    3161 token in its signer info, as asn1crypto certificates; Unreadable
    when it is none."""
    data = signed_data(der)
    found = [choice.chosen for choice in data["certificates"] or [] if choice.name == "certificate"]
    infos = data["signer_infos"]
    try:
        token = countersignature(infos[0]) if len(infos) == 1 else None
    except ValueError:
        token = None  # its timestamp is refused as such
    return found + (carried(token) if token else [])


def stamp_of_token(token):
    """The Timestamp of an RFC 3161 token (a SignedData ContentInfo);
    Unreadable when its time or its authority cannot be read."""
    from asn1crypto import tsp
    data = signed_data(token)
    content = data["encap_content_info"]
    if content["content_type"].native != "tst_info":
        raise Unreadable("not a timestamp token")
    try:
        info = content["content"].parsed
        if not isinstance(info, tsp.TSTInfo):
            raise Unreadable("not a TSTInfo")
        moment = epoch_of(info["gen_time"].native)
    except Unreadable:
        raise
    except Exception as error:
        raise Unreadable(str(error))
    authority = signer_certificate(data)
    if authority is None:
        raise Unreadable("it names no authority's certificate that it carries")
    return Timestamp(moment, authority.identity.subject, authority)


def token_of_reply(path):
    """The token of an RFC 3161 reply file, as DER; Unreadable if it is none."""
    try:
        with open(path, "rb") as f:
            from asn1crypto import tsp
            reply = tsp.TimeStampResp.load(f.read(1 << 24))
        if reply["status"]["status"].native != "granted":
            raise Unreadable("not granted")
        return as_read(reply["time_stamp_token"])
    except (Unreadable, OSError):
        raise
    except Exception as error:
        raise Unreadable(str(error))


def chains_to_system(certificate, der, at):
    """Whether the certificate chains to the system's CAs at `at`,
    through the certificates that the signature `der` carries."""
    from asn1crypto import pem as pem_armor
    with tempfile.TemporaryDirectory() as folder:
        carried_path, path = os.path.join(folder, "carried"), os.path.join(folder, "certificate")
        with open(carried_path, "wb") as f:
            f.write(b"".join(pem_armor.armor("CERTIFICATE", as_read(one)) for one in carried(der)))
        with open(path, "w") as f:
            f.write(certificate.pem)
        done = openssl("verify", "-purpose", "any", "-attime", str(at), "-CAfile", SYSTEM_CAS,
                       "-untrusted", carried_path, path)
    return done.returncode == 0


def token_problem(token, data_path, tsa_trust, stamp, signer_trusted=lambda: True):
    """Why the token is not a timestamp over the file at data_path from
    an authority in tsa_trust, at its time, as a predicate ("is not over
    its signature: ..."); None when it is.  When neither the authority
    nor the signer (`signer_trusted`, asked only then) is trusted, it
    asks for both CAs in one line."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "token")
        with open(path, "wb") as f:
            f.write(token)
        done = openssl("ts", "-verify", "-token_in", "-in", path, "-data", data_path,
                       "-CAfile", trust_path(tsa_trust), "-attime", str(stamp.time))
    if done.returncode == 0:
        return None
    if "imprint mismatch" in done.stderr:
        return "is not over its signature: it belongs to another signature"
    reason = openssl_reason(done.stderr)
    asked = ""
    if tsa_trust is None:
        asked = f"; give {ASK_TSA_CA}" if signer_trusted() else f"; give {ASK_CA} and {ASK_TSA_CA}"
    return (f"does not chain to a timestamp authority in {trust_name(tsa_trust, SYSTEM_CAS)}"
            + (f" (openssl: {reason})" if reason else "") + asked)


# --- the .buildinfo's signature --------------------------------------------------

STRONG_DIGESTS = {"sha256", "sha384", "sha512"}


def not_for_code_signing(certificate):
    """Why the signer's certificate may not sign code, or None."""
    usage = certificate.parsed.extended_key_usage_value
    if not usage or "code_signing" not in usage.native:
        return (f"its signer's certificate, {certificate.identity.subject}, is not for code signing "
                "(its extended key usage lacks codeSigning)")
    return None


def code_signing_problem(data, certificate):
    """Why a detached signature (a SignedData, by `certificate`) falls
    short of what the executables' signatures are held to, or None: a
    certificate for code signing, and SHA-256 or a stronger digest."""
    problem = not_for_code_signing(certificate)
    if problem:
        return problem + ", as the executables' must be"
    digests = {algorithm["algorithm"].native for algorithm in data["digest_algorithms"]}
    digests |= {info["digest_algorithm"]["algorithm"].native for info in data["signer_infos"]}
    if not digests or digests - STRONG_DIGESTS:
        return (f"its signature is made with {', '.join(sorted(digests)) or 'no digest'}, "
                "not SHA-256 or a stronger digest")
    return None


def buildinfo_signature(buildinfo, signature, reply, ca, tsa_ca, no_stamp=NO_TIMESTAMP):
    """(problem or None, signer's Certificate or None, Timestamp or None)
    of the detached signature of the .buildinfo: over its bytes, made by a
    certificate that chains to `ca` at the time that the reply file
    `reply` (None when there is none) vouches for, or else now."""
    name = os.path.basename(reply or signature + ".tsr")
    verify = ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", signature,
              "-content", buildinfo, "-out", os.devnull]
    try:
        with open(signature, "rb") as f:
            signed = f.read(1 << 24)
        data = signed_data(signed)
        certificate = signer_certificate(data)
    except TooCostly as error:
        return f"its signature {error}", None, None
    except Unreadable:
        data = certificate = None
    done = subprocess.run([*verify, "-noverify"], capture_output=True, text=True, errors="replace")
    if done.returncode != 0 or certificate is None:
        if "content verify error" in done.stderr or "verification failure" in done.stderr:
            return ("its signature is not over this .buildinfo: the .buildinfo was changed, "
                    "or the signature belongs to another release"), certificate, None
        return "its signature is not a CMS signature that openssl can read", None, None
    problem = code_signing_problem(data, certificate)
    if problem:
        return problem, certificate, None
    stamp = None
    if reply:
        try:
            token = token_of_reply(reply)
            stamp = stamp_of_token(token)
        except Unreadable:
            return (f"its timestamp {name} is not an RFC 3161 timestamp whose time and "
                    "authority can be read"), certificate, None
        problem = stamped_ahead(stamp)
        if problem:
            return problem, certificate, stamp
        problem = token_problem(token, signature, tsa_ca, stamp, lambda: ca is not None or
                                chains_to_system(certificate, signed, stamp.time))
        if problem:
            return f"its timestamp {name} {problem}", certificate, stamp
    at = ["-attime", str(stamp.time)] if stamp else []
    done = subprocess.run([*verify, "-purpose", "any", *at, *(["-CAfile", ca.path] if ca else [])],
                          capture_output=True, text=True, errors="replace")
    if done.returncode != 0:
        return (invalid_when_signed(certificate, stamp, no_stamp)
                or does_not_chain(certificate.identity.subject, ca, openssl_reason(done.stderr))), \
            certificate, stamp
    return None, certificate, stamp


# --- signed executables ---------------------------------------------------------

def spc_indirect_data():
    """The type of what an Authenticode signature signs: the digest of
    the code (SpcIndirectDataContent)."""
    from asn1crypto import algos, core

    class SpcAttribute(core.Sequence):
        _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]

    class DigestInfo(core.Sequence):
        _fields = [("digest_algorithm", algos.DigestAlgorithm), ("digest", core.OctetString)]

    class SpcIndirectData(core.Sequence):
        _fields = [("data", SpcAttribute), ("message_digest", DigestInfo)]
    return SpcIndirectData


Authenticode = collections.namedtuple("Authenticode", "algorithms digest signer info")


def pkcs7_of(path):
    """The PKCS#7 signature in the executable's certificate table, as DER,
    or None when it has none or its entry cannot be read."""
    return certificate_entry(path)[0]


def certificate_entry(path):
    """(the PKCS#7 signature in the executable's certificate table, as
    DER, or None; why the table's entry cannot be read, or None).  The
    table's directory entry gives its file offset and size; each entry is
    a WIN_CERTIFICATE: its length (header included), revision and type."""
    import pefile  # Debian's python3-pefile
    try:
        pe = pefile.PE(path, fast_load=True)
    except pefile.PEFormatError:
        return None, None
    security = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
    directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    if len(directories) <= security:
        pe.close()
        return None, None
    table = directories[security]
    entry = pe.__data__[table.VirtualAddress:table.VirtualAddress + table.Size]
    pe.close()
    if not table.VirtualAddress or len(entry) < 10:
        return None, None
    length, revision, kind = struct.unpack_from("<IHH", entry)
    if kind != 2 or length < 10:  # WIN_CERT_TYPE_PKCS_SIGNED_DATA
        return None, None
    if length > len(entry):
        return None, (f"its certificate table is corrupt: its entry is {length} bytes long, but "
                      f"the table holds {len(entry)}")
    if revision != 0x0200:  # WIN_CERT_REVISION_2_0, the one that Authenticode writes
        return None, (f"its certificate table is corrupt: its entry has revision 0x{revision:04X}, "
                      "not 0x0200 (WIN_CERT_REVISION_2_0)")
    return bytes(entry[8:length]), None


def code_digest(path):
    """SHA-256 of the executable as Authenticode hashes it: all but its
    checksum, its certificate table's directory entry and the table."""
    import pefile
    pe = pefile.PE(path, fast_load=True)
    data = pe.__data__
    checksum = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    security = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
    table = pe.OPTIONAL_HEADER.DATA_DIRECTORY[security]
    entry = table.get_file_offset()
    end = table.VirtualAddress or len(data)
    digest = hashlib.sha256()
    for start, stop in ((0, checksum), (checksum + 4, entry), (entry + 8, end)):
        digest.update(data[start:stop])
    pe.close()
    return digest.digest()


@functools.lru_cache(maxsize=32)
def authenticode(der):
    """The Authenticode facts of a PKCS#7 signature (bytes), read once;
    Unreadable if it is none."""
    data = signed_data(der)
    try:
        content = data["encap_content_info"]["content"]
        indirect = content.parse(spc_indirect_data())
        indirect["message_digest"].native
    except Exception as error:
        raise Unreadable(f"it signs no code digest that can be read ({error})")
    infos = data["signer_infos"]
    algorithms = {algorithm["algorithm"].native for algorithm in data["digest_algorithms"]}
    algorithms |= {info["digest_algorithm"]["algorithm"].native for info in infos}
    algorithms.add(indirect["message_digest"]["digest_algorithm"]["algorithm"].native)
    return Authenticode(algorithms, indirect["message_digest"]["digest"].native,
                        signer_certificate(data), infos[0] if len(infos) == 1 else None)


def countersignature(info):
    """The RFC 3161 token that a signer info carries, as DER, or None."""
    for attribute in info["unsigned_attrs"] or []:
        if attribute["type"].dotted == RFC3161_COUNTERSIGNATURE:
            return as_read(attribute["values"][0])
    return None


def nested_signatures(der):
    """The nested signatures that an Authenticode signature carries, as DER."""
    info = authenticode(der).info
    return [as_read(value) for attribute in info["unsigned_attrs"] or []
            if attribute["type"].dotted == NESTED_SIGNATURE for value in attribute["values"]]


def signature_problem(path, der):
    """(problem or None, signer's Certificate or None) of an executable
    with the PKCS#7 signature `der`: one signer whose certificate it
    carries, SHA-256 throughout, and the code hashing to the signed digest."""
    try:
        facts = authenticode(der)
    except TooCostly as error:
        return f"its signature {error}", None
    except Unreadable:
        return "its signature is not an Authenticode signature that can be read", None
    if facts.signer is None or facts.info is None:
        return "its signature names no signer's certificate that can be read", None
    if facts.algorithms != {"sha256"}:
        return (f"it is signed with {', '.join(sorted(facts.algorithms))}, not SHA-256 alone, "
                "which Windows requires of code signatures"), facts.signer
    if facts.digest != code_digest(path):
        return "its code does not hash to the digest that its signature signs", facts.signer
    return None, facts.signer


def stamp_of_signature(der):
    """The Timestamp of an executable's signature, or None when it carries
    none; Unreadable when it cannot be read."""
    token = countersignature(authenticode(der).info)
    return stamp_of_token(token) if token else None


def executable_timestamp(der, tsa_ca, ca_trusted=lambda at: True):
    """(problem or None, Timestamp or None) of the countersignature in an
    executable's signature, checked over the signature that it stamps;
    `ca_trusted(at)` says whether its signer chains at that time."""
    info = authenticode(der).info
    token = countersignature(info)
    if token is None:
        return None, None
    try:
        stamp = stamp_of_token(token)
    except TooCostly as error:
        return f"its timestamp {error}", None
    except Unreadable:
        return "its timestamp is not an RFC 3161 timestamp whose time and authority can be read", None
    problem = stamped_ahead(stamp)
    if problem:
        return problem, stamp
    with tempfile.NamedTemporaryFile() as stamped:
        stamped.write(info["signature"].native)
        stamped.flush()
        problem = token_problem(token, stamped.name, tsa_ca, stamp, lambda: ca_trusted(stamp.time))
    if problem:
        return f"its timestamp does not verify: it {problem}", stamp
    return None, stamp


def check_executable(path, der, ca, tsa_ca):
    """(problem or None, signer's Certificate or None, Timestamp or None):
    as signature_problem, with the timestamp over the signature, and
    osslsigncode's verify passing: the certificate chaining to `ca` at the
    stamped time, or else now."""
    problem, certificate = signature_problem(path, der)
    problem = problem or not_for_code_signing(certificate)
    if problem:
        return problem, certificate, None
    problem, stamp = executable_timestamp(
        der, tsa_ca, lambda at: ca is not None or chains_to_system(certificate, der, at))
    if problem:
        return problem, certificate, stamp
    command = ["osslsigncode", "verify", "-in", path, "-TSA-CAfile", trust_path(tsa_ca),
               *(["-CAfile", ca.path] if ca else []), *offline()]
    done = subprocess.run(command, capture_output=True, text=True, errors="replace")
    if done.returncode != 0:
        return (invalid_when_signed(certificate, stamp)
                or does_not_chain(certificate.identity.subject, ca)), certificate, stamp
    return None, certificate, stamp


def offline():
    """What keeps osslsigncode's verify from fetching the CRLs that a
    certificate names: 2.9's -ignore-crl (2.5, Debian 12's, fetches none
    and has no such option).  Revocation is judged against the CRLs that
    the user gives, by revocation.py."""
    if not hasattr(offline, "options"):
        shown = subprocess.run(["osslsigncode", "--help"], capture_output=True, text=True,
                               errors="replace")
        offline.options = ["-ignore-crl"] if "-ignore-crl" in shown.stdout + shown.stderr else []
    return offline.options


def extract_signature(path, out):
    """Writes the signature of the executable at `path` to `out` in the
    form that this osslsigncode attaches (2.5 writes the WIN_CERTIFICATE
    header first, 2.9 the bare PKCS#7: both come from the one installed)."""
    done = subprocess.run(["osslsigncode", "extract-signature", "-in", path, "-out", out],
                          capture_output=True, text=True, errors="replace")
    return done.returncode == 0 and os.path.exists(out)


def attach(signature_file, path, out):
    """`path` with the signature attached, at `out`.  osslsigncode then
    verifies it against the system's CAs, whose verdict is not wanted
    here: only the file counts."""
    subprocess.run(["osslsigncode", "attach-signature", "-sigin", signature_file, "-in", path,
                    "-out", out], capture_output=True)
    return os.path.exists(out)
