"""The .buildinfo's signature is held to the executables' rules: its
signer's certificate is for code signing, and its digest SHA-256 or
stronger.  Each case signs a small file with openssl, in a folder of its
own, by a certificate from a CA made here (the CA and each kind of
signer made once for all the cases), and reads the verdict of
signatures.buildinfo_signature on it.  Seconds, no build.
"""

import subprocess

import pytest

from release import signatures

SUBJECT = "CN=signer"
NOT_FOR_CODE = (f"its signer's certificate, {SUBJECT}, is not for code signing (its extended key "
                "usage lacks codeSigning), as the executables' must be")

# (the signer's extended key usage or None, the digest, the problem)
CASES = [
    ("codeSigning", "sha256", None),
    ("codeSigning", "sha384", None),
    ("codeSigning", "sha512", None),
    ("critical,codeSigning,serverAuth", "sha256", None),
    ("serverAuth", "sha256", NOT_FOR_CODE),
    ("serverAuth,clientAuth,emailProtection", "sha256", NOT_FOR_CODE),
    ("anyExtendedKeyUsage", "sha256", NOT_FOR_CODE),
    (None, "sha256", NOT_FOR_CODE),
    ("codeSigning", "sha1", "its signature is made with sha1, not SHA-256 or a stronger digest"),
    ("codeSigning", "md5", "its signature is made with md5, not SHA-256 or a stronger digest"),
    ("codeSigning", "sha224", "its signature is made with sha224, not SHA-256 or a stronger digest"),
]


def run(*command):
    subprocess.run(command, check=True, capture_output=True)


def make_ca(folder):
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=ca",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
        "-keyout", f"{folder}/ca.key", "-out", f"{folder}/ca.crt")


def make_signer(folder, ca_folder, usage):
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/" + SUBJECT,
        "-keyout", f"{folder}/signer.key", "-out", f"{folder}/signer.csr")
    with open(f"{folder}/signer.ext", "w") as f:
        f.write("keyUsage=critical,digitalSignature\n")
        if usage:
            f.write(f"extendedKeyUsage={usage}\n")
    run("openssl", "x509", "-req", "-in", f"{folder}/signer.csr", "-CA", f"{ca_folder}/ca.crt",
        "-CAkey", f"{ca_folder}/ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", f"{folder}/signer.ext", "-out", f"{folder}/signer.crt")


@pytest.fixture(scope="module")
def ca_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("ca")
    make_ca(folder)
    return folder


@pytest.fixture(scope="module")
def signer_folder(ca_folder, tmp_path_factory):
    """The folder of a signer's certificate and key for an extended key
    usage, each usage's made once."""
    made = {}

    def folder_for(usage):
        if usage not in made:
            made[usage] = tmp_path_factory.mktemp("signer")
            make_signer(made[usage], ca_folder, usage)
        return made[usage]
    return folder_for


def described(case):
    usage, digest, _ = case
    return f"signed with {digest} by a certificate for {usage or 'no stated use'}"


@pytest.mark.parametrize("usage, digest, expected", CASES, ids=map(described, CASES))
def test_a_buildinfo_signature(tmp_path, ca_folder, signer_folder, usage, digest, expected):
    ca = signatures.load_trust_file(f"{ca_folder}/ca.crt", "CA file")
    signer = signer_folder(usage)
    buildinfo = f"{tmp_path}/console_programs-1.0.0.buildinfo"
    with open(buildinfo, "w") as f:
        f.write("Format: 1.0\n")
    run("openssl", "cms", "-sign", "-binary", "-outform", "DER", "-md", digest,
        "-signer", f"{signer}/signer.crt", "-inkey", f"{signer}/signer.key",
        "-in", buildinfo, "-out", buildinfo + ".p7s")
    problem, _, _ = signatures.buildinfo_signature(buildinfo, buildinfo + ".p7s", None, ca, None)
    assert problem == expected
