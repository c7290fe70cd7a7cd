"""A path is taken as the bytes that name it, UTF-8 or not: each file
option of scripts/release given a path under a folder whose name holds
the byte 0xff gets the verdict that it gets under a folder of a plain
name, word for word, with the path printed escaped (\\udcff), never an
error in release itself (exit 70).  The copy is small and made here: a
.buildinfo that lists one file, signed by a signer of a small CA
(tests/small_signed.py), the CA's CRL, and a rebuilder's link of it, so
that --attestations gives a verdict with no rebuild.  --sign's key goes
through release.signing's own Signer, which --sign uses.  Seconds, no
build.
"""

import datetime
import hashlib
import json
import os
import shutil
import subprocess
import types

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from in_toto.models.link import Link
from in_toto.models.metadata import Metablock
from securesystemslib import keys as sslib_keys

import small_signed
from release import attestations
from release import verify

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "console_programs-1.0.0.buildinfo"
NOTES = b"notes\n"
PLAIN, BYTES = "plain", os.fsdecode(b"a\xffb")  # the two folders' names
SHOWN = "a\\udcffb"  # the second, as every line prints it


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def signed_buildinfo(folder, notes):
    """The .buildinfo of a copy that holds notes.txt, naming this
    checkout's HEAD and the signer of tests/small_signed.py, and its
    detached signature, NAME.p7s."""
    head = subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD"], capture_output=True,
                          text=True, check=True).stdout.strip()
    with open(os.path.join(folder, "signer.crt"), "rb") as f:
        signer = x509.load_pem_x509_certificate(f.read())
    fingerprint = signer.fingerprint(hashes.SHA256()).hex().upper()
    text = "".join([
        "Format: 1.0\n", "Source: console_programs\n", "Version: 1.0.0\n",
        f"Source-Commit: {head}\n", "Checksums-Sha256:\n",
        f" {sha256(notes)} {len(notes)} notes.txt\n",
        f"Authenticode-Signer: {fingerprint} CN=signer\n",
        "Build-Origin: Debian GNU/Linux 12 (bookworm)\n", "Build-Architecture: amd64\n",
        "Installed-Build-Depends:\n", " cmake (= 3.25.1-1)\n",
        "Environment:\n", ' SOURCE_DATE_EPOCH="1700000000"\n'])
    copy = os.path.join(folder, "copy")
    os.mkdir(copy)
    with open(os.path.join(copy, NAME), "w") as f:
        f.write(text)
    with open(os.path.join(copy, "notes.txt"), "wb") as f:
        f.write(NOTES)
    small_signed.run("openssl", "cms", "-sign", "-binary", "-noattr", "-md", "sha256", "-in", NAME,
                     "-signer", "../signer.crt", "-inkey", "../signer.key", "-outform", "DER",
                     "-out", f"{NAME}.p7s", cwd=copy)
    return fingerprint


def ca_files(folder):
    """ca.der beside ca.crt, ca.crl, the CA's CRL, revoking nothing, and
    unread.pem, the CA's PEM that openssl cannot read."""
    small_signed.run("openssl", "x509", "-in", "ca.crt", "-outform", "DER", "-out", "ca.der",
                     cwd=folder)
    with open(os.path.join(folder, "ca.crt"), "rb") as f:
        ca = x509.load_pem_x509_certificate(f.read())
    with open(os.path.join(folder, "ca.key"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    crl = (x509.CertificateRevocationListBuilder().issuer_name(ca.subject)
           .last_update(ca.not_valid_before)
           .next_update(ca.not_valid_before + datetime.timedelta(days=7))
           .sign(key, hashes.SHA256()))
    with open(os.path.join(folder, "ca.crl"), "wb") as f:
        f.write(crl.public_bytes(serialization.Encoding.PEM))
    # A PEM block that does not begin its line, which openssl does not
    # read, and names the file in its error.
    with open(os.path.join(folder, "ca.crt"), "rb") as f, \
            open(os.path.join(folder, "unread.pem"), "wb") as out:
        out.write(b"x" + f.read())


def rebuilder_files(folder):
    """The rebuilder's key as in-toto-keygen writes it (rebuilder, and
    rebuilder.pub), and its link of the copy in links/."""
    key = sslib_keys.generate_ed25519_key()
    for name, keyval in (("rebuilder", key["keyval"]),
                         ("rebuilder.pub", {"public": key["keyval"]["public"]})):
        with open(os.path.join(folder, name), "w") as f:
            json.dump(sslib_keys.format_keyval_to_metadata(key["keytype"], key["scheme"], keyval,
                                                           private="private" in keyval), f)
    copy = os.path.join(folder, "copy")

    def digest(name):
        with open(os.path.join(copy, name), "rb") as f:
            return {"sha256": sha256(f.read())}
    link = Metablock(signed=Link(name="rebuild", materials={NAME: digest(NAME)},
                                 products={name: digest(name) for name in ("notes.txt", NAME + ".p7s")}))
    link.sign(key)
    os.mkdir(os.path.join(folder, "links"))
    link.dump(os.path.join(folder, "links", "rebuild.link"))


@pytest.fixture(scope="module")
def made(cas_copy, tmp_path_factory):
    """(the folder that holds the two folders, PLAIN and BYTES, each with
    the same files, the signer's fingerprint)."""
    ca_files(cas_copy)
    fingerprint = signed_buildinfo(cas_copy, NOTES)
    rebuilder_files(cas_copy)
    changed = os.path.join(cas_copy, "changed")
    shutil.copytree(os.path.join(cas_copy, "copy"), changed)
    with open(os.path.join(changed, "notes.txt"), "ab") as f:
        f.write(b"changed\n")
    top = str(tmp_path_factory.mktemp("paths"))
    for name in (PLAIN, BYTES):
        shutil.copytree(cas_copy, os.path.join(top, name))
    return top, fingerprint


ATTESTED = "attested: 1 of 1 pinned rebuilder ("
SIGNED = "--verify {d}/copy --signer {pin} --attestations {d}/links --rebuilder {d}/rebuilder.pub"
# (case, the command line, {d} the folder, the exit status, the start of a line that it prints)
CASES = [
    ("--ca, --crl, the DIR of --verify, --attestations, --rebuilder",
     f"{SIGNED} --ca {{d}}/ca.crt --crl {{d}}/ca.crl", 0, ATTESTED),
    ("--ca in DER, --tsa-ca in PEM, --crl", f"{SIGNED} --ca {{d}}/ca.der --tsa-ca {{d}}/ca.crt "
                                            "--crl {d}/ca.crl", 0, ATTESTED),
    ("--tsa-ca in DER, no --crl", f"{SIGNED} --ca {{d}}/ca.crt --tsa-ca {{d}}/ca.der", 0, ATTESTED),
    ("--crl of a file that is no CRL", f"{SIGNED} --ca {{d}}/ca.crt --crl {{d}}/copy/notes.txt", 2,
     "release --verify: argument --crl: the CRL file {d}/copy/notes.txt holds no CRL in PEM or DER "
     "form"),
    ("--ca of a file that is no certificate", f"{SIGNED} --ca {{d}}/copy/notes.txt", 2,
     "release --verify: argument --ca: the CA file {d}/copy/notes.txt holds no certificate in PEM "
     "form, nor one in DER form"),
    ("--ca of a PEM that openssl cannot read", f"{SIGNED} --ca {{d}}/unread.pem", 2,
     "release --verify: argument --ca: the CA file {d}/unread.pem holds no certificate in PEM form "
     "that openssl can read"),
    ("--ca of another CA", f"{SIGNED} --ca {{d}}/other.crt", 1,
     "not counted: the links in {d}/links: the signatures above do not hold"),
    ("--rebuilder of a file that is no key", "--verify {d}/copy --attestations {d}/links "
                                             "--rebuilder {d}/copy/notes.txt", 2,
     "release --verify: argument --rebuilder: {d}/copy/notes.txt holds no in-toto public key (RSA "
     "in PEM, ed25519 or ecdsa as in-toto-keygen writes them)"),
    ("the DIR of --verify without a .buildinfo", "--verify {d}/links --attestations {d}/links "
                                                 "--rebuilder {d}/rebuilder.pub", 2,
     "release --verify: no .buildinfo in {d}/links"),
    ("--attest, and a changed copy", "--verify {d}/changed --attest {d}/rebuilder", 1,
     "not attested: the copy is not identical to its rebuild, so no link is written"),
]


def release(arguments, cwd):
    """(exit status, standard output and error, as bytes) of scripts/release."""
    done = subprocess.run(["/usr/bin/python3", "-m", "release", *arguments], cwd=cwd,
                          capture_output=True, env=dict(os.environ, PYTHONPATH=ROOT))
    return done.returncode, done.stdout + done.stderr


@pytest.mark.parametrize("command, status, expected", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_a_path_not_utf8_gets_the_verdict_of_a_plain_one(made, command, status, expected):
    top, fingerprint = made
    got = {}
    for name in (PLAIN, BYTES):
        folder = os.path.join(top, name)
        got[name] = release([word.format(d=folder, pin=fingerprint) for word in command.split()],
                            folder)
    plain = os.fsencode(os.path.join(top, PLAIN))
    shown = os.fsencode(os.path.join(top, SHOWN))
    assert got[BYTES] == (got[PLAIN][0], got[PLAIN][1].replace(plain, shown))
    assert got[PLAIN][0] == status
    assert any(line.startswith(expected.format(d=os.path.join(top, PLAIN)))
               for line in got[PLAIN][1].decode().splitlines())


@pytest.mark.parametrize("password, status, expected", [
    ("test password", 0, None),
    ("wrong", 2, "release --sign: wrong password for the signing key {d}/signer.p12"),
], ids=["the right password", "a wrong password"])
def test_a_signing_key_not_utf8(made, password, status, expected):
    """--sign's key, read by signing.Signer (as the tests sign by hand),
    signs the .buildinfo, in a folder not UTF-8 as in a plain one."""
    top, _ = made
    got = {}
    for name in (PLAIN, BYTES):
        folder = os.path.join(top, name)
        with open(os.path.join(folder, "given"), "w") as f:
            f.write(password + "\n")
        shutil.copy(os.path.join(folder, "copy", NAME), os.path.join(folder, "signed.buildinfo"))
        done = subprocess.run(["/usr/bin/python3", "-m", "release.signing", "sign-buildinfo",
                               os.path.join(folder, "signer.p12"), os.path.join(folder, "signed.buildinfo")],
                              cwd=ROOT, capture_output=True,
                              env=dict(os.environ, PYTHONPATH=ROOT,
                                       RELEASE_SIGNING_PASSWORD_FILE=os.path.join(folder, "given")))
        got[name] = done.returncode, done.stderr
    plain = os.fsencode(os.path.join(top, PLAIN))
    assert got[BYTES] == (got[PLAIN][0], got[PLAIN][1].replace(plain, os.fsencode(os.path.join(top, SHOWN))))
    assert got[PLAIN][0] == status
    if expected:
        assert got[PLAIN][1].decode() == expected.format(d=os.path.join(top, PLAIN)) + "\n"


def test_an_identical_copy_in_a_folder_not_utf8_is_attested(tmp_path):
    """--attest's link names the copy's folder in the command of its
    byproducts, JSON text: a name not UTF-8 as the shell word that reads
    back as its bytes; the link is written into a folder not UTF-8."""
    folder = os.path.join(str(tmp_path), BYTES)
    copy = os.path.join(folder, BYTES)
    os.makedirs(copy)
    for name, data in ((NAME, b"Source: console_programs\n"), ("notes.txt", NOTES)):
        with open(os.path.join(copy, name), "wb") as f:
            f.write(data)
    key = sslib_keys.generate_ed25519_key()
    with open(os.path.join(folder, "rebuilder"), "w") as f:
        json.dump(sslib_keys.format_keyval_to_metadata("ed25519", "ed25519", key["keyval"],
                                                       private=True), f)
    found = verify.Copy(copy, copy, NAME, os.path.join(copy, NAME),
                        types.SimpleNamespace(commit="0" * 40, depends={}), ["notes.txt"], None,
                        None, None)
    attester = attestations.Attester(attestations.private_key(os.path.join(folder, "rebuilder")),
                                     folder)
    written = attestations.attest(found, attester, False, {})
    assert os.path.dirname(written) == folder
    with open(written, "rb") as f:
        command = json.loads(f.read().decode("utf-8"))["signed"]["byproducts"]["command"]
    assert command == "scripts/release --verify $'a\\377b'"
    done = subprocess.run(["bash", "-c", "printf '%s\\0' " + command], capture_output=True)
    assert done.stdout.split(b"\0")[:-1] == [b"scripts/release", b"--verify", b"a\xffb"]
