#!/usr/bin/python3
"""Authenticode signatures of the Windows executables, and the signature
of the .buildinfo, made and checked with osslsigncode and openssl.

A Signer (scripts/release --sign) reads the key's password once, from the
file that RELEASE_SIGNING_PASSWORD_FILE names or else from the terminal,
and checks the key and its certificate before anything is built; bad
input gets one line and exit status 2.  The password stays in memory and
reaches openssl and osslsigncode through a pipe, never a command line.
It signs each .exe with SHA-256, its FileDescription as the signature's
description and, as its signing time, SOURCE_DATE_EPOCH or the
certificate's notBefore, whichever is later; RELEASE_SIGNING_URL adds a
URL to the signatures, RELEASE_TIMESTAMP_URL an RFC 3161
countersignature.  It then signs the .buildinfo (BUILDINFO.p7s, a
detached CMS signature).

    signing.py sign KEY.p12 BIN_DIR              (by hand, as the tests do)
    signing.py sign-buildinfo KEY.p12 BUILDINFO

An RSA key makes the same signature of the same bytes each time; an ECDSA
key would not, and so a signed release could not be made again bit for
bit: it is refused.  The rest of this file is what `release --verify`
uses to check a signed copy: it takes each signature out of the copy and
attaches it to the executable that it rebuilt.
"""

import calendar
import getpass
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zipfile


class BadKey(Exception):
    pass


class TimestampFailed(Exception):
    pass


# The system's CA certificates, which are trusted for timestamps unless
# --tsa-ca names a file.
SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"
# szOID_RFC3161_counterSign, the unsigned attribute in which an
# Authenticode signature carries an RFC 3161 timestamp (osslsigncode -ts).
RFC3161_COUNTERSIGNATURE = bytes.fromhex("060a2b060104018237030301")


def with_secret(secret, command):
    """Runs command(fd), with `secret` readable from the pipe fd."""
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, secret)  # a password fits in a pipe's buffer
        os.close(write_end)
        return subprocess.run(command(read_end), pass_fds=(read_end,), capture_output=True,
                              text=True, stdin=subprocess.DEVNULL)
    finally:
        os.close(read_end)


def openssl(*arguments, input_text=None):
    return subprocess.run(["openssl", *arguments], input=input_text, capture_output=True,
                          text=True)


def certificate_identity(pem):
    """(SHA-256 fingerprint in upper-case hex, subject) of a certificate."""
    found = openssl("x509", "-noout", "-fingerprint", "-sha256", "-subject", "-nameopt", "RFC2253",
                    input_text=pem).stdout
    fingerprint = re.search(r"Fingerprint=([0-9A-F:]+)", found).group(1).replace(":", "")
    subject = re.search(r"^subject=(.*)$", found, re.M).group(1).strip()
    return fingerprint, subject


def password():
    path = os.environ.get("RELEASE_SIGNING_PASSWORD_FILE")
    if path:
        try:
            with open(path, "rb") as f:
                return f.read().split(b"\n", 1)[0].rstrip(b"\r")
        except OSError as error:
            raise BadKey(f"cannot read the password file {path}: {error.strerror}")
    try:
        with open("/dev/tty"):
            pass
    except OSError:
        raise BadKey("no password: set RELEASE_SIGNING_PASSWORD_FILE, or run this on a terminal")
    try:
        return getpass.getpass("Password of the signing key: ").encode()
    except EOFError:
        raise BadKey("no password was given")


def check_pkcs12_form(key):
    """A PKCS#12 file's outer form, which needs no password: a DER
    SEQUENCE of version 3 and a PKCS#7 content."""
    try:
        with open(key, "rb"):
            pass
    except OSError as error:
        raise BadKey(f"cannot read the signing key {key}: {error.strerror}")
    parsed = openssl("asn1parse", "-inform", "DER", "-in", key)
    fields = [re.sub(r"^.*?(prim|cons):", "", line).split() for line in parsed.stdout.splitlines()[:4]]
    if parsed.returncode != 0 or [field[:2] for field in fields] != [
            ["SEQUENCE"], ["INTEGER", ":03"], ["SEQUENCE"], ["OBJECT", ":pkcs7-data"]]:
        raise BadKey(f"the signing key {key} is not a PKCS#12 file that openssl can read")


def signing_certificate(key, secret):
    """The PEM certificate of the key in a PKCS#12 file, checked for what
    a reproducible code signature needs."""
    found = with_secret(secret, lambda fd: ["openssl", "pkcs12", "-in", key, "-nokeys", "-clcerts",
                                            "-passin", f"fd:{fd}"])
    if found.returncode != 0:
        if "invalid password" in found.stderr:
            raise BadKey(f"wrong password for the signing key {key}")
        raise BadKey(f"the signing key {key} is not a PKCS#12 file that openssl can read")
    begin = found.stdout.find("-----BEGIN CERTIFICATE-----")
    pem = found.stdout[begin:] if begin >= 0 else ""
    if not pem:
        raise BadKey(f"the signing key {key} holds no certificate")
    text = openssl("x509", "-noout", "-text", input_text=pem).stdout
    subject = certificate_identity(pem)[1]
    usage = re.search(r"X509v3 Extended Key Usage:.*\n\s*(.*)", text)
    if not usage or "Code Signing" not in usage.group(1):
        raise BadKey(f"the certificate {subject} is not for code signing "
                     "(its extended key usage lacks codeSigning)")
    state = not_valid_now(pem)
    if state and state[0] == "has expired":
        raise BadKey(f"the certificate {subject} expired on {state[1]}")
    if state:
        raise BadKey(f"the certificate {subject} is not yet valid: it starts on {state[1]}")
    algorithm = re.search(r"Public Key Algorithm: (\S+)", text).group(1)
    if algorithm != "rsaEncryption":
        raise BadKey(f"the signing key is {'ECDSA' if algorithm == 'id-ecPublicKey' else algorithm},"
                     " whose signatures differ from one signing to the next, so the release could"
                     " not be made again bit for bit: use an RSA key")
    return pem


def timestamp_reply(url, path):
    """The RFC 3161 reply, as DER, of the timestamp server at `url` for
    the file at `path`."""
    with tempfile.TemporaryDirectory() as folder:
        query = os.path.join(folder, "query")
        openssl("ts", "-query", "-data", path, "-sha256", "-cert", "-out", query)
        with open(query, "rb") as f:
            request = urllib.request.Request(url, data=f.read(),
                                             headers={"Content-Type": "application/timestamp-query"})
        try:
            with urllib.request.urlopen(request, timeout=60) as response:
                reply = response.read()
        except urllib.error.HTTPError as error:
            raise TimestampFailed(f"the timestamp server {url} answered HTTP {error.code} "
                                  f"({error.reason}), not a timestamp")
        except (urllib.error.URLError, OSError, ValueError) as error:
            reason = getattr(error, "reason", error)
            raise TimestampFailed(f"the timestamp server {url} cannot be reached: {reason}")
        answer = os.path.join(folder, "reply")
        with open(answer, "wb") as f:
            f.write(reply)
        shown = openssl("ts", "-reply", "-in", answer, "-text")
        if shown.returncode != 0 or "Status: Granted." not in shown.stdout:
            raise TimestampFailed(f"the timestamp server {url} answered with something other than "
                                  "a timestamp")
    return reply


def stamped_time(reply):
    """The time that an RFC 3161 reply file vouches for, in seconds since
    the epoch, or None when it cannot be read as one."""
    shown = openssl("ts", "-reply", "-in", reply, "-text").stdout
    found = re.search(r"^Time stamp: (\w+ +\d+ [\d:]+)(?:\.\d+)? (\d+) GMT$", shown, re.M)
    if not found:
        return None
    return calendar.timegm(time.strptime(f"{found.group(1)} {found.group(2)}", "%b %d %H:%M:%S %Y"))


def date_text(epoch):
    return time.strftime("%b %d %H:%M:%S %Y GMT", time.gmtime(epoch))


def file_description(path):
    import pefile  # Debian's python3-pefile
    pe = pefile.PE(path)
    for info in (entry for group in getattr(pe, "FileInfo", []) for entry in group):
        for table in getattr(info, "StringTable", []):
            if b"FileDescription" in table.entries:
                return table.entries[b"FileDescription"].decode()
    raise BadKey(f"{path} has no FileDescription")


class Signer:
    """A signing key and its certificate, checked for what a reproducible
    code signature needs before anything is built: the password is read
    once (from RELEASE_SIGNING_PASSWORD_FILE, or the terminal) and kept in
    memory for every signature of the release."""

    def __init__(self, key):
        self.key = key
        check_pkcs12_form(key)
        self.secret = password()
        self.pem = signing_certificate(key, self.secret)
        self.identity = certificate_identity(self.pem)
        self.timestamp_url = os.environ.get("RELEASE_TIMESTAMP_URL")
        if self.timestamp_url:
            # The server answers before anything is built.
            with tempfile.NamedTemporaryFile() as probe:
                timestamp_reply(self.timestamp_url, probe.name)
        else:
            print(f"note: without a timestamp server, the release's signatures stop verifying when "
                  f"the certificate of {self.identity[1]} expires, on {date_text(not_after(self.pem))};"
                  " to keep them verifiable after that, set RELEASE_TIMESTAMP_URL to an RFC 3161"
                  " timestamp server", flush=True)

    def signing_time(self):
        """SOURCE_DATE_EPOCH, or the certificate's notBefore if that is
        later: a signature is never dated before its certificate."""
        return max(int(os.environ["SOURCE_DATE_EPOCH"]), not_before(self.pem))

    def sign_executables(self, folder):
        """Signs each .exe in the folder in place; the signer's (SHA-256
        fingerprint, subject)."""
        options = ["-h", "sha256", "-time", str(self.signing_time())]
        if os.environ.get("RELEASE_SIGNING_URL"):
            options += ["-i", os.environ["RELEASE_SIGNING_URL"]]
        if self.timestamp_url:
            options += ["-ts", self.timestamp_url]
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".exe"):
                continue
            path = os.path.join(folder, name)
            unsigned = path + ".unsigned"
            os.replace(path, unsigned)
            done = with_secret(self.secret, lambda fd: [
                "osslsigncode", "sign", "-pkcs12", self.key, "-readpass", f"/dev/fd/{fd}", *options,
                "-n", file_description(unsigned), "-in", unsigned, "-out", path])
            if done.returncode != 0:
                os.replace(unsigned, path)
                last = (done.stderr or done.stdout).strip().splitlines()[-1:]
                stamp = f" with a timestamp from {self.timestamp_url}" if self.timestamp_url else ""
                sys.exit(f"release --sign: osslsigncode could not sign {name}{stamp}: {''.join(last)}")
            os.remove(unsigned)
            problem = signature_problem(path, pkcs7_of(path) or b"")[0]
            if problem:
                sys.exit(f"release --sign: {name} came out wrong: {problem}")
        print(f"signed by {self.identity[1]} (SHA-256 {self.identity[0]})")
        return self.identity

    # A detached CMS signature over the .buildinfo, made with the same key.
    # The .buildinfo holds the SHA-256 of every release file, so this one
    # signature covers the packages, the checksums and the SBOM.  It carries
    # no signed attributes (no signing time), so that, with an RSA key, two
    # signings give the same bytes.
    def sign_buildinfo(self, buildinfo):
        chain = with_secret(self.secret, lambda fd: [
            "openssl", "pkcs12", "-in", self.key, "-nokeys", "-cacerts", "-passin", f"fd:{fd}"]).stdout
        with tempfile.TemporaryDirectory() as folder:
            signer, others = os.path.join(folder, "signer.pem"), os.path.join(folder, "chain.pem")
            with open(signer, "w") as f:
                f.write(self.pem)
            with open(others, "w") as f:
                f.write(chain)
            done = with_secret(self.secret, lambda fd: [
                "openssl", "cms", "-sign", "-binary", "-noattr", "-md", "sha256", "-in", buildinfo,
                "-signer", signer, "-inkey", self.key, "-keyform", "P12", "-passin", f"fd:{fd}",
                *(["-certfile", others] if "BEGIN CERTIFICATE" in chain else []),
                "-outform", "DER", "-out", buildinfo + ".p7s"])
        if done.returncode != 0:
            sys.exit(f"release --sign: openssl could not sign {os.path.basename(buildinfo)}: "
                     f"{''.join(done.stderr.strip().splitlines()[-1:])}")
        # The signature's own timestamp, in a file beside it: an RFC 3161
        # reply over the .p7s.
        if self.timestamp_url:
            reply = timestamp_reply(self.timestamp_url, buildinfo + ".p7s")
            with open(buildinfo + ".p7s.tsr", "wb") as f:
                f.write(reply)


# --- checking the .buildinfo's signature ----------------------------------------

def buildinfo_signer(buildinfo, signature, ca, tsa_ca=None):
    """(why the detached signature does not hold for the .buildinfo, or
    None; its signer's (SHA-256 fingerprint, subject), or None): it must be
    over the file's bytes and chain to the CA file `ca`, or else to the
    system's CA certificates, at the time that its timestamp (SIGNATURE.tsr,
    when there is one) vouches for, or else now."""
    trust = ca or "the system CA certificates"
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "signer.pem")
        # First the signature over the bytes alone, then the chain.  The
        # certificate is for code signing, which no S/MIME purpose accepts:
        # any purpose, with the chain still checked.
        verify = ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", signature,
                  "-content", buildinfo, "-signer", out, "-out", os.devnull]
        done = subprocess.run([*verify, "-noverify"], capture_output=True, text=True)
        if done.returncode != 0:
            if "content verify error" in done.stderr or "verification failure" in done.stderr:
                return ("its signature is not over this .buildinfo: the .buildinfo was changed, "
                        "or the signature belongs to another release"), None
            return "its signature is not a CMS signature that openssl can read", None
        with open(out) as f:
            pem = f.read()
        identity = certificate_identity(pem)
        stamped = None
        if os.path.exists(signature + ".tsr"):
            problem, stamped = timestamp_problem(signature, tsa_ca)
            if problem:
                return problem, identity
        at = ["-attime", str(stamped)] if stamped else []
        done = subprocess.run([*verify, "-purpose", "any", *at, *(["-CAfile", ca] if ca else [])],
                              capture_output=True, text=True)
        if done.returncode != 0:
            invalid = invalid_when_signed(identity[1], pem, stamped)
            if invalid:
                return invalid, identity
            reason = re.search(r"Verify error:\s*(.*)", done.stderr)
            return (f"untrusted signer: {identity[1]} does not chain to {trust}"
                    + (f" (openssl: {reason.group(1).strip()})" if reason else "")), identity
    return None, identity


def timestamp_problem(signature, tsa_ca):
    """(why the timestamp SIGNATURE.tsr does not vouch for the signature,
    or None; the time that it vouches for)."""
    reply = signature + ".tsr"
    name = os.path.basename(reply)
    stamped = stamped_time(reply)
    if stamped is None:
        return f"its timestamp {name} is not an RFC 3161 timestamp that openssl can read", None
    done = openssl("ts", "-verify", "-data", signature, "-in", reply, "-CAfile", tsa_ca or SYSTEM_CAS,
                   "-attime", str(stamped))
    if done.returncode == 0:
        return None, stamped
    if "imprint mismatch" in done.stderr:
        return (f"its timestamp {name} is not over its signature: it belongs to another "
                "signature"), stamped
    reason = re.search(r"Verify error:\s*(.*)", done.stderr)
    return (f"its timestamp {name} does not chain to a timestamp authority in "
            f"{tsa_ca or SYSTEM_CAS}" + (f" (openssl: {reason.group(1).strip()})" if reason else "")
            ), stamped


# --- checking signed executables --------------------------------------------
#
# What is read here does not depend on osslsigncode's version: the
# signature comes from the executable's certificate table, its signer and
# digest algorithms from the PKCS#7 itself, and the code's digest is
# computed here.  osslsigncode's verify is judged by its exit status
# alone.  Only attach-signature takes what the same version's
# extract-signature writes (Debian 12's 2.5 writes the WIN_CERTIFICATE
# header before the PKCS#7, 2.9 the bare PKCS#7), so those two always
# come from the osslsigncode installed.

def pkcs7_of(path):
    """The PKCS#7 signature in the executable's certificate table, as DER,
    or None when it has none."""
    import pefile  # Debian's python3-pefile
    try:
        pe = pefile.PE(path, fast_load=True)
    except pefile.PEFormatError:
        return None
    table = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    entry = pe.__data__[table.VirtualAddress:table.VirtualAddress + table.Size]
    pe.close()
    if not table.VirtualAddress or len(entry) < 10:
        return None
    length, _, kind = struct.unpack_from("<IHH", entry)
    der = entry[8:length]
    if kind != 2 or der[:1] != b"\x30":  # WIN_CERT_TYPE_PKCS_SIGNED_DATA, a SEQUENCE
        return None
    size = der[1]
    if size & 0x80:  # the long form: the length's own length, then the length
        count = size & 0x7F
        size = 2 + count + int.from_bytes(der[2:2 + count], "big")
    else:
        size += 2
    return bytes(der[:size])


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


def signs_code(path, der):
    """Whether the signature `der` signs the code of the executable at `path`."""
    return b"\x04\x20" + code_digest(path) in der


def signature_facts(der):
    """(digest algorithms, signer's certificate as PEM or None) of a PKCS#7
    signature, from openssl's reading of it."""
    printed = subprocess.run(["openssl", "pkcs7", "-inform", "DER", "-print"], input=der,
                             capture_output=True).stdout.decode(errors="replace")
    algorithms = set(re.findall(r"digest_alg(?:orithm)?s?:\s*algorithm: (\S+)", printed))
    issued = re.search(r"issuer_and_serial:\s*issuer: (.*?)\n\s*serial: (?:0x)?([0-9A-Fa-f]+)",
                       printed)
    certificates = subprocess.run(["openssl", "pkcs7", "-inform", "DER", "-print_certs"],
                                  input=der, capture_output=True).stdout.decode(errors="replace")
    for pem in re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----",
                          certificates, re.S):
        serial = openssl("x509", "-noout", "-serial", input_text=pem).stdout
        if issued and serial.strip().partition("=")[2].lstrip("0").upper() == \
                issued.group(2).lstrip("0").upper():
            return algorithms, pem
    return algorithms, None


def certificate_date(pem, which):
    """A certificate's -startdate or -enddate, in seconds since the epoch."""
    date = openssl("x509", "-noout", which, input_text=pem).stdout.partition("=")[2].strip()
    return calendar.timegm(time.strptime(date, "%b %d %H:%M:%S %Y GMT"))


def not_before(pem):
    return certificate_date(pem, "-startdate")


def not_after(pem):
    return certificate_date(pem, "-enddate")


def not_valid_at(pem, epoch):
    """Why a certificate is not valid at the time `epoch`, as (the state,
    its date), or None when it is."""
    if not_before(pem) > epoch:
        return "is not yet valid", date_text(not_before(pem))
    if not_after(pem) < epoch:
        return "has expired", date_text(not_after(pem))
    return None


def not_valid_now(pem):
    return not_valid_at(pem, time.time())


def invalid_when_signed(subject, pem, stamped):
    """Why the certificate did not vouch for a signature made at the time
    `stamped` (its timestamp's), or at the present time without one; None
    when it was valid."""
    state = not_valid_at(pem, stamped or time.time())
    if not state:
        return None
    if stamped:
        was = "had expired" if state[0] == "has expired" else "was not yet valid"
        return f"the certificate of {subject} {was} at the stamped time, {date_text(stamped)}"
    if state[0] == "has expired":
        return (f"the certificate of {subject} expired on {state[1]}, and this signature carries no "
                "timestamp, so nothing vouches that it was made while the certificate was valid")
    return f"the certificate of {subject} is not yet valid: it starts on {state[1]}"


def signature_problem(path, der):
    """(problem or None, (fingerprint, subject) or None) of an executable
    with the PKCS#7 signature `der`: a signer that can be read, SHA-256
    throughout, and the code hashing to the signed digest."""
    algorithms, pem = signature_facts(der)
    if not pem:
        return "its signature names no signer's certificate that can be read", None
    signer = certificate_identity(pem)
    if algorithms != {"sha256"}:
        return (f"it is signed with {', '.join(sorted(algorithms)) or 'an unknown digest'}, not "
                "SHA-256 alone, which Windows requires of code signatures"), signer
    if not signs_code(path, der):
        return "its code does not hash to the digest that its signature signs", signer
    return None, signer


def check_signed(path, ca, der, tsa_ca=None):
    """As signature_problem, and osslsigncode's verify passing too: the
    certificate valid and chaining to the CA file `ca`, or else to the
    system's CA certificates, at the time that the signature's timestamp
    vouches for, or else now.  A timestamp must chain to `tsa_ca`, or else
    to the system's CA certificates."""
    problem, signer = signature_problem(path, der)
    if problem:
        return problem, signer
    command = ["osslsigncode", "verify", "-in", path, "-TSA-CAfile", tsa_ca or SYSTEM_CAS,
               *(["-CAfile", ca] if ca else [])]
    done = subprocess.run(command, capture_output=True, text=True, errors="replace")
    shown = done.stdout + done.stderr
    stamped = None
    if RFC3161_COUNTERSIGNATURE in der:
        # osslsigncode passes a signature whose timestamp fails when the
        # certificate is valid now: the timestamp is judged here.
        if "Timestamp Server Signature verification: ok" not in shown:
            return (f"its timestamp does not verify: it does not chain to a timestamp authority in "
                    f"{tsa_ca or SYSTEM_CAS}, or it is not over this signature"), signer
        found = re.search(r"(?:Timestamp time|The signature is timestamped): (\w+ +\d+ [\d:]+ \d+) GMT",
                          shown)
        stamped = found and calendar.timegm(time.strptime(found.group(1), "%b %d %H:%M:%S %Y"))
    if done.returncode != 0:
        invalid = invalid_when_signed(signer[1], signature_facts(der)[1], stamped)
        if invalid:
            return invalid, signer
        return (f"untrusted signer: {signer[1]} does not chain to "
                f"{ca or 'the system CA certificates'}"), signer
    return None, signer


def extract_signature(path, out):
    """Writes the signature of the executable at `path` to `out` in the
    form that this osslsigncode attaches."""
    done = subprocess.run(["osslsigncode", "extract-signature", "-in", path, "-out", out],
                          capture_output=True, text=True)
    return done.returncode == 0 and os.path.exists(out)


def attach(signature_file, path, out):
    """`path` with the signature attached, at `out`.  osslsigncode then
    verifies it against the system's CAs, whose verdict is not wanted
    here: only the file counts."""
    subprocess.run(["osslsigncode", "attach-signature", "-sigin", signature_file, "-in", path,
                    "-out", out], capture_output=True)
    return os.path.exists(out)


def copy_signature_problems(package, signer, ca, tree, tsa_ca=None):
    """Checks the executables in the copy's ZIP: in a signed release each
    must carry a signature that verifies, by `signer`, (its SHA-256
    fingerprint, who that is); in an unsigned one (no signer), none may be
    signed.  Returns the problems and {executable: its signature file}."""
    problems, signatures = [], {}
    try:
        with zipfile.ZipFile(package) as archive:
            members = {os.path.basename(info.filename): archive.read(info)
                       for info in archive.infolist() if info.filename.endswith(".exe")}
    except (zipfile.BadZipFile, OSError) as error:
        # Its bytes then differ from the rebuild's, which names it anyway.
        return ([f"cannot be read as a ZIP: {error}"] if signer else []), {}
    for name, data in members.items():
        path = os.path.join(tree, name)
        with open(path, "wb") as f:
            f.write(data)
        der = pkcs7_of(path)
        if der is None:
            if signer:
                problems.append(f"{name}: unsigned, in a signed release")
            continue
        if not signer:
            problems.append(f"{name}: signed, but the .buildinfo names no signer")
            continue
        problem, identity = check_signed(path, ca, der, tsa_ca)
        signature = path + ".signature"
        if problem:
            problems.append(f"{name}: {problem}")
        elif identity[0] != signer[0]:
            problems.append(f"{name}: signed by {identity[1]} (SHA-256 {identity[0]}), not by "
                            f"{signer[1]}")
        elif not extract_signature(path, signature):
            problems.append(f"{name}: osslsigncode cannot take its signature out")
        else:
            signatures[name] = signature
    return problems, signatures


def attach_and_repackage(source, signatures, run_build):
    """Attaches the copy's signatures to the rebuilt executables and
    packages them again, as scripts/release packages signed ones, with
    `run_build` (which runs a command in the rebuilt tree, where it was
    built); returns the problems."""
    problems = []
    build = os.path.join(source, "build/windows")
    for name, signature in sorted(signatures.items()):
        rebuilt = os.path.join(build, "bin", name)
        attached = rebuilt + ".signed"
        if not os.path.exists(rebuilt) or not attach(signature, rebuilt, attached):
            problems.append(f"{name}: the rebuild has no such executable")
            continue
        der = pkcs7_of(attached)
        if der is None or not signs_code(attached, der):
            problems.append(f"{name}: its code differs from the rebuild")
        os.replace(attached, rebuilt)
    for old in os.listdir(build):
        if old.endswith(".sha256"):
            os.remove(os.path.join(build, old))
    run_build(["cpack", "--preset", "windows"])
    for made in os.listdir(build):
        if made.endswith((".zip", ".zip.sha256")):
            shutil.copy(os.path.join(build, made), os.path.join(source, "build/release", made))
    return problems


def main():
    """Signs by hand, as the tests do to make copies of a release."""
    usage = "usage: signing.py sign KEY.p12 BIN_DIR | sign-buildinfo KEY.p12 BUILDINFO"
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(usage)
        return 0
    if len(sys.argv) != 4 or sys.argv[1] not in ("sign", "sign-buildinfo"):
        print(usage, file=sys.stderr)
        return 2
    command, key, path = sys.argv[1:]
    try:
        signer = Signer(key)
    except BadKey as error:
        print(f"release --sign: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("release --sign: interrupted", file=sys.stderr)
        return 130
    if command == "sign":
        signer.sign_executables(path)
    else:
        signer.sign_buildinfo(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
