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

    python3 -m release.signing sign KEY.p12 BIN_DIR    (by hand, as the tests do)
    python3 -m release.signing sign-buildinfo KEY.p12 BUILDINFO

An RSA key makes the same signature of the same bytes each time; an ECDSA
key would not, and so a signed release could not be made again bit for
bit: it is refused.  Checking signatures is signatures.py's.  Errors
raise: BadKey for bad input, TimestampFailed and SigningFailed for a release
that fails; errors.py gives each its exit status (2, 1).
"""

import errno
import getpass
import os
import re
import select
import stat
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from . import errors
from . import signatures
from . import untrusted
from .signatures import date_text, openssl


class BadKey(errors.BadInput):
    """The key, its certificate, its password or a setting is not what
    signing needs: bad input."""
    where = "--sign"


class TimestampFailed(errors.Failure):
    """The timestamp server did not give a timestamp."""
    where = "--sign"


class SigningFailed(errors.Failure):
    """A signing step failed."""
    where = "--sign"


def with_secret(secret, command):
    """Runs command(fd), with `secret` readable from the pipe fd."""
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, secret)  # a password fits in a pipe's buffer
        os.close(write_end)
        return subprocess.run(command(read_end), pass_fds=(read_end,), capture_output=True,
                              text=True, errors="replace", stdin=subprocess.DEVNULL)
    finally:
        os.close(read_end)


# How long a password file that is no regular file (a FIFO, <(...)) may
# give nothing before a line says what the release waits for; and the
# longest first line read as a password, which fits in any pipe's buffer
# (a page), where with_secret writes it before its reader starts.
QUIET_WAIT = 2
PASSWORD_LIMIT = 4096


def first_line(f, path):
    """The first line of the open password file `f`: at once from a
    regular file; from a FIFO or a device once it gives one, with a line
    on standard error if it gives nothing for QUIET_WAIT seconds (a FIFO
    that nothing writes to yet would otherwise wait unseen).  A line
    longer than PASSWORD_LIMIT (a device without end) is bad input."""
    if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
        if not select.select([f], [], [], QUIET_WAIT)[0]:
            print(f"release --sign: waiting for the password from {path} "
                  "(RELEASE_SIGNING_PASSWORD_FILE), which has given nothing yet", file=sys.stderr,
                  flush=True)
            select.select([f], [], [])
        os.set_blocking(f.fileno(), True)
    line = f.readline(PASSWORD_LIMIT + 1).split(b"\n", 1)[0].rstrip(b"\r")
    if len(line) > PASSWORD_LIMIT:
        raise BadKey(f"the password file {path} begins with a line of more than {PASSWORD_LIMIT} "
                     "bytes, which is no password")
    return line


def password():
    path = os.environ.get("RELEASE_SIGNING_PASSWORD_FILE")
    if path:
        try:
            # Opened without waiting for a FIFO's writer, then waited on.
            with os.fdopen(os.open(path, os.O_RDONLY | os.O_NONBLOCK), "rb") as f:
                return first_line(f, path)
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
        # Opened without waiting on a FIFO, and only a regular file read:
        # openssl would block on a FIFO, or read a device without end.
        with os.fdopen(os.open(key, os.O_RDONLY | os.O_NONBLOCK), "rb") as f:
            mode = os.fstat(f.fileno()).st_mode
    except OSError as error:
        raise BadKey(f"cannot read the signing key {key}: {error.strerror}")
    if stat.S_ISDIR(mode):
        raise BadKey(f"cannot read the signing key {key}: {os.strerror(errno.EISDIR)}")
    if not stat.S_ISREG(mode):
        raise BadKey(f"the signing key {key} is {untrusted.kind(mode)}, not a regular file")
    parsed = openssl("asn1parse", "-inform", "DER", "-in", key)
    fields = [re.sub(r"^.*?(prim|cons):", "", line).split() for line in parsed.stdout.splitlines()[:4]]
    if parsed.returncode != 0 or [field[:2] for field in fields] != [
            ["SEQUENCE"], ["INTEGER", ":03"], ["SEQUENCE"], ["OBJECT", ":pkcs7-data"]]:
        raise BadKey(f"the signing key {key} is not a PKCS#12 file that openssl can read")


def check_chain_size(key, secret):
    """Every certificate of the PKCS#12 file goes into each signature,
    which --verify refuses past signatures.MAX_CERTIFICATES."""
    found = with_secret(secret, lambda fd: ["openssl", "pkcs12", "-in", key, "-nokeys",
                                            "-passin", f"fd:{fd}"])
    count = found.stdout.count("-----BEGIN CERTIFICATE-----")
    if count > signatures.MAX_CERTIFICATES:
        raise BadKey(f"the signing key {key} holds {count} certificates, more than the "
                     f"{signatures.MAX_CERTIFICATES} that a signature may carry")


def signing_certificate(key, secret):
    """The Certificate of the key in a PKCS#12 file, checked for what a
    reproducible code signature needs."""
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
    certificate = signatures.certificate_from_pem(pem)
    subject = certificate.identity.subject
    if len(subject) > signatures.MAX_SUBJECT:
        raise BadKey(f"the certificate's subject is {len(subject)} characters long, more than the "
                     f"{signatures.MAX_SUBJECT} that a .buildinfo may hold")
    usage = certificate.parsed.extended_key_usage_value
    if not usage or "code_signing" not in usage.native:
        raise BadKey(f"the certificate {subject} is not for code signing "
                     "(its extended key usage lacks codeSigning)")
    state = certificate.not_valid_at(time.time())
    if state and state[0] == "has expired":
        raise BadKey(f"the certificate {subject} expired on {state[1]}")
    if state:
        raise BadKey(f"the certificate {subject} is not yet valid: it starts on {state[1]}")
    algorithm = certificate.parsed.public_key.algorithm
    if algorithm != "rsa":
        raise BadKey(f"the signing key is {'ECDSA' if algorithm == 'ec' else algorithm.upper()},"
                     " whose signatures differ from one signing to the next, so the release could"
                     " not be made again bit for bit: use an RSA key")
    return certificate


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
        try:
            signatures.stamp_of_token(signatures.token_of_reply(answer))
        except signatures.Unreadable:
            raise TimestampFailed(f"the timestamp server {url} answered with something other than "
                                  "a timestamp")
    return reply


def check_timestamp_url(url):
    """The timestamp server's URL must be http:// or https:// with a host."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise BadKey(f"RELEASE_TIMESTAMP_URL is {url!r}, which is not an http:// or https:// URL "
                     "of a timestamp server")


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
        self.timestamp_url = os.environ.get("RELEASE_TIMESTAMP_URL")
        if self.timestamp_url is not None:
            check_timestamp_url(self.timestamp_url)
        check_pkcs12_form(key)
        self.secret = password()
        self.certificate = signing_certificate(key, self.secret)
        check_chain_size(key, self.secret)
        self.identity = self.certificate.identity
        if self.timestamp_url:
            # The server answers before anything is built.
            with tempfile.NamedTemporaryFile() as probe:
                timestamp_reply(self.timestamp_url, probe.name)
        else:
            print(f"note: without a timestamp server, the release's signatures stop verifying when "
                  f"the certificate of {self.identity.subject} expires, on "
                  f"{date_text(self.certificate.not_after)};"
                  " to keep them verifiable after that, set RELEASE_TIMESTAMP_URL to an RFC 3161"
                  " timestamp server", flush=True)

    def made_wrong(self, path):
        """What is wrong with the signature just made of the executable at
        `path`: one that does not sign its code, or a timestamp made when
        the certificate was not valid, or later than this clock (a server
        whose clock is off)."""
        der = signatures.pkcs7_of(path) or b""
        problem = signatures.signature_problem(path, der)[0]
        if problem or not self.timestamp_url:
            return problem
        try:
            stamp = signatures.stamp_of_signature(der)
        except signatures.Unreadable:
            return f"its timestamp from {self.timestamp_url} cannot be read"
        if stamp is None:
            return f"it carries no timestamp from {self.timestamp_url}"
        return (signatures.stamped_ahead(stamp)
                or signatures.invalid_when_signed(self.certificate, stamp))

    def signing_time(self, epoch):
        """The release's time, or the certificate's notBefore if that is
        later: a signature is never dated before its certificate."""
        return max(epoch, self.certificate.not_before)

    def sign_executables(self, folder, epoch):
        """Signs each .exe in the folder in place, dated at the release's
        time `epoch` (or the certificate's start); the signer's Identity."""
        options = ["-h", "sha256", "-time", str(self.signing_time(epoch))]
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
                raise SigningFailed(f"osslsigncode could not sign {name}{stamp}: {''.join(last)}")
            os.remove(unsigned)
            problem = self.made_wrong(path)
            if problem:
                raise SigningFailed(f"{name} came out wrong: {problem}")
        print(f"signed by {self.identity.subject} (SHA-256 {self.identity.fingerprint})")
        return self.identity

    # A detached CMS signature over the .buildinfo, made with the same key.
    # The .buildinfo holds the SHA-256 of every release file, so this one
    # signature covers the packages, the checksums and the SBOM.  It carries
    # no signed attributes (no signing time), so that, with an RSA key, two
    # signings give the same bytes.  The Timestamp of the .buildinfo's
    # signature, or None without a timestamp server.
    def sign_buildinfo(self, buildinfo):
        chain = with_secret(self.secret, lambda fd: [
            "openssl", "pkcs12", "-in", self.key, "-nokeys", "-cacerts", "-passin", f"fd:{fd}"]).stdout
        with tempfile.TemporaryDirectory() as folder:
            signer, others = os.path.join(folder, "signer.pem"), os.path.join(folder, "chain.pem")
            with open(signer, "w") as f:
                f.write(self.certificate.pem)
            with open(others, "w") as f:
                f.write(chain)
            done = with_secret(self.secret, lambda fd: [
                "openssl", "cms", "-sign", "-binary", "-noattr", "-md", "sha256", "-in", buildinfo,
                "-signer", signer, "-inkey", self.key, "-keyform", "P12", "-passin", f"fd:{fd}",
                *(["-certfile", others] if "BEGIN CERTIFICATE" in chain else []),
                "-outform", "DER", "-out", buildinfo + ".p7s"])
        if done.returncode != 0:
            raise SigningFailed(f"openssl could not sign {os.path.basename(buildinfo)}: "
                         f"{''.join(done.stderr.strip().splitlines()[-1:])}")
        # The signature's own timestamp, in a file beside it: an RFC 3161
        # reply over the .p7s.
        if self.timestamp_url:
            reply = timestamp_reply(self.timestamp_url, buildinfo + ".p7s")
            with open(buildinfo + ".p7s.tsr", "wb") as f:
                f.write(reply)
            stamp = signatures.stamp_of_token(signatures.token_of_reply(buildinfo + ".p7s.tsr"))
            invalid = (signatures.stamped_ahead(stamp)
                       or signatures.invalid_when_signed(self.certificate, stamp))
            if invalid:
                raise SigningFailed(f"{os.path.basename(buildinfo)}.p7s.tsr came out wrong: {invalid}")
            return stamp
        return None


def main():
    """Signs by hand, as the tests do to make copies of a release."""
    usage = "usage: python3 -m release.signing sign KEY.p12 BIN_DIR | sign-buildinfo KEY.p12 BUILDINFO"
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(usage)
        return 0
    if len(sys.argv) != 4 or sys.argv[1] not in ("sign", "sign-buildinfo"):
        print(usage, file=sys.stderr)
        return 2
    command, key, path = sys.argv[1:]
    try:
        signer = Signer(key)
        if command == "sign":
            signer.sign_executables(path, int(os.environ["SOURCE_DATE_EPOCH"]))
        else:
            signer.sign_buildinfo(path)
    except (KeyboardInterrupt, Exception) as error:
        status = errors.status(error)
        if status == errors.UNEXPECTED:
            print(errors.unexpected(error, "release --sign", "signing.py"), file=sys.stderr)
        else:
            print(f"release --sign: {errors.text(error) if status != 130 else 'interrupted'}",
                  file=sys.stderr)
        return status
    return 0


if __name__ == "__main__":
    sys.exit(main())
